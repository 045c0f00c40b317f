#pragma once
// A deduplicating mover whose inner state the dedup tests may read and set, over a
// store object that keeps in memory what the mover writes to the chunk metadata file
// and to the data file, and that a test can make write short.
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"

namespace vh {
namespace test {

class CaptureStore : public SingleInstancer_FS {
public:
    explicit CaptureStore(_JobContext* ctx) : SingleInstancer_FS(ctx) {}

    std::string metadata;            // what reached the chunk metadata file
    std::string data;                // what reached the data file (containers)
    std::vector<std::string> events; // "meta <n>", "data <n>", "close <mark>", in order
    long shortAfter = -1;            // writes from this many bytes on fail (-1: never)
    int closeResult = 0;

    int WriteToMetaData(const char* p, long n, int* endOfMedia) override { return take(metadata, "meta", p, n, endOfMedia); }
    int WriteToDataFile(const char* p, long n, int* endOfMedia) override { return take(data, "data", p, n, endOfMedia); }
    int CloseSpecific(long markType) override {
        events.push_back("close " + std::to_string(markType));
        return closeResult;
    }

private:
    int take(std::string& into, const char* what, const char* p, long n, int* endOfMedia) {
        if (endOfMedia != nullptr) *endOfMedia = 0;
        if (shortAfter >= 0 && static_cast<long>(metadata.size() + data.size()) + n > shortAfter) {
            MediaFSSetLastError(767);
            return -1;
        }
        into.append(p, static_cast<size_t>(n));
        events.push_back(std::string(what) + " " + std::to_string(n));
        return static_cast<int>(n);
    }
};

class DedupMoverProbe : public DataMoverSingleInstancer {
public:
    explicit DedupMoverProbe(bool cloud = false) : DataMoverSingleInstancer(true, cloud) {
        m_eMode = DM_MODE_WRITE;
        m_BlkQ.vBlocks.resize(4);
        for (size_t i = 0; i < m_BlkQ.vBlocks.size(); ++i) m_BlkQ.vBlocks[i].Index = static_cast<int32_t>(i);
    }
    ~DedupMoverProbe() override {
        m_pCurBlk = nullptr;
        m_pSIFS = nullptr;
    }

    using DataMoverSingleInstancer::m_BlkQ;
    using DataMoverSingleInstancer::m_BytesInMetadataBuf;
    using DataMoverSingleInstancer::m_bIsSIData;
    using DataMoverSingleInstancer::m_bMarkInaccessibleDataBad;
    using DataMoverSingleInstancer::m_CommitPrimaryList;
    using DataMoverSingleInstancer::m_iCurArchFileId;
    using DataMoverSingleInstancer::m_pCurBlk;
    using DataMoverSingleInstancer::m_pSIFS;
    using DataMoverSingleInstancer::m_uCurEngineId;
    using DataMoverSingleInstancer::m_uMaxDedupBlkSize;
    using DataMoverSingleInstancer::m_uMinDedupBlkSize;
    using DataMoverSingleInstancer::m_ullDedupLogicalBytes;
    using DataMoverSingleInstancer::m_uSigsSinceCommit;
    using DataMoverBase::m_bCrc32OnMedia;
    using DataMoverBase::m_chunkInfo;
    using DataMoverBase::m_eMode;
    using DataMoverBase::m_pSIDBClient;

    // Makes slot 0 the current block of `type` with room for `maxSize` bytes.
    SDataBlock& CurrentBlock(int type, uint32_t maxSize) {
        SDataBlock& b = m_BlkQ.vBlocks[0];
        b.Type = type;
        b.State = DATA_BLOCK_STATE_NONE;
        b.BytesUsed = 0;
        b.MaxSize = maxSize;
        b.InitSize = maxSize;
        b.Buffer.Allocate(0);
        m_pCurBlk = &b;
        return b;
    }

    // What the mover reported as bad, one entry per call: the chunk ids.
    std::vector<std::vector<long long>> badChunkReports;
    int StoreBadChunkInfoInDB(std::vector<int>*, std::vector<long long>* chunkIds, std::vector<long long>*) override {
        badChunkReports.push_back(chunkIds != nullptr ? *chunkIds : std::vector<long long>());
        return 0;
    }
};

}  // namespace test
}  // namespace vh
