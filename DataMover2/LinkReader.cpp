#include "DataMover2/LinkReader.h"

#include "DataMover2/DataMoverSingleInstancer.h"

#include <cerrno>

CLinkReader::CLinkReader(CFSInitParams params, EvDebug* log, bool checkCrc)
    : m_CurLink(),
      m_TagHdr(),
      m_MetaFile(&params),
      m_pLog(nullptr),
      m_OwnLog(),
      m_CurOffset(),
      m_iLastMMError(0),
      m_pDataMover(nullptr),
      m_bStopAtEof(false),
      m_uChunkHdrSize(0),
      m_StartOffset(SLookAheadOffset::kUnset),
      m_EndOffset(SLookAheadOffset::kUnset),
      m_llJobId(0),
      m_pCountersRoot(nullptr),
      m_bCheckCrc(false),
      m_bCloud(false) {
    InitCommon(params, log, checkCrc);
}

CLinkReader::CLinkReader(DataMoverSingleInstancer* mover, CFSInitParams params, EvDebug* log, bool checkCrc)
    : m_CurLink(),
      m_TagHdr(),
      m_MetaFile(&params),
      m_pLog(nullptr),
      m_OwnLog(),
      m_CurOffset(),
      m_iLastMMError(0),
      m_pDataMover(mover),
      m_bStopAtEof(false),
      m_uChunkHdrSize(0),
      m_StartOffset(SLookAheadOffset::kUnset),
      m_EndOffset(SLookAheadOffset::kUnset),
      m_llJobId(0),
      m_pCountersRoot(nullptr),
      m_bCheckCrc(false),
      m_bCloud(false) {
    InitCommon(params, log, checkCrc);
}

CLinkReader::~CLinkReader() {
    m_MetaFile.Close();
    delete m_pCountersRoot;
    m_pCountersRoot = nullptr;
}

void CLinkReader::InitCommon(const CFSInitParams& params, EvDebug* log, bool checkCrc) {
    m_pLog = log != nullptr ? log : &m_OwnLog;
    m_llJobId = params.llJobId;
    m_bCheckCrc = checkCrc;
    m_iLastMMError = 0;
    m_bStopAtEof = false;
    m_StartOffset = SLookAheadOffset::kUnset;
    m_EndOffset = SLookAheadOffset::kUnset;
    m_bCloud = params.iType == CFSInitParams::FS_TYPE_CLOUD;
}

int CLinkReader::Open(const std::string&, uint64_t, uint64_t) {
    m_pLog->debugLvl(1, m_llJobId, "%s: not available", "CLinkReader::Open");
    m_iLastMMError = LINK_READER_ERR_DAMAGED;
    return -1;
}

int CLinkReader::Seek(const SLookAheadOffset&) {
    m_pLog->debugLvl(1, m_llJobId, "%s: not available", "Seek");
    return -1;
}

int CLinkReader::GetNextLink(SILinkHdr*& link) {
    link = nullptr;
    m_pLog->debugLvl(1, m_llJobId, "%s: not available", "CLinkReader::GetNextLinkPO");
    m_iLastMMError = LINK_READER_ERR_DAMAGED;
    return -1;
}

int CLinkReader::ReadTagHeader() {
    m_iLastMMError = LINK_READER_ERR_DAMAGED;
    return -1;
}

int CLinkReader::SkipTagData() {
    m_iLastMMError = LINK_READER_ERR_DAMAGED;
    return -1;
}

int CLinkReader::ReadLinkData() {
    m_iLastMMError = LINK_READER_ERR_DAMAGED;
    return -1;
}

int CLinkReader::ScanForNextTagHdr() {
    m_iLastMMError = LINK_READER_ERR_DAMAGED;
    return -1;
}

int CLinkReader::Close() {
    if (m_MetaFile.IsValid()) m_MetaFile.Close();
    return 0;
}
