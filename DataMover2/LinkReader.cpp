/*
 * Walks the tags of a chunk's metadata file and hands out the link records found among them. Open
 * places the file at the first tag header; from there a header read is followed by reading or
 * skipping that tag's data, and only the second step moves the position record m_CurOffset. That
 * record pairs the place in the metadata file with the matching archive file offset, which is what
 * Seek is asked for. A failed step goes through Failed, which keeps the error number and marks the
 * position as lost, so that the next Seek moves the file again instead of relying on the record.
 */
#include "DataMover2/LinkReader.h"

#include "DataMover2/CounterRun.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The closing NUL belongs to the magic: all eight bytes are compared, both here in the probe and
// in each tag header.
const char kTagMagic[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', '\0'};

// The metadata file is opened read-only. The file-system library's own read-only open
// flag is the same bit as the platform's O_DIRECTORY here, so the platform's flags are
// given; cloud storage adds its read-only flag for index-like files.
constexpr int kMetaOpenFlags = O_RDONLY | O_LARGEFILE;
// The open flags never create a file, so no permission bits are needed.
constexpr int kMetaOpenMode = 0;

// Fixed numbers of the seek's trace and failure lines, so that a log names the path a
// seek took.
constexpr int kLineDirectSeek = 1031;
constexpr int kLineDirectSeekFailed = 1036;
constexpr int kLineIndexSeek = 1063;
constexpr int kLineIndexSeekFailed = 1068;
constexpr int kLineRewindFailed = 1089;

}  // namespace

CLinkReader::CLinkReader(CFSInitParams params, EvDebug* log, bool checkCrc)
    : CLinkReader(nullptr, std::move(params), log, checkCrc) {}

// The members only get their empty state here; no file is opened. m_pDataMover has to be set
// before InitCommon runs, because the choice of the counter group depends on it.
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
      m_bPositionLost(false),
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
    // The counters go before the root that may hold their group.
    m_pReadCtr = CPtr<CAvgRateCounter>();
    m_pSeekCtr = CPtr<CAvgRateCounter>();
    m_pSeekReadCtr = CPtr<CAvgRateCounter>();
    m_pGetOffsetCtr = CPtr<CAvgRateCounter>();
    m_pCtrGroup = CPtr<CCounterGroup>();
    // Null when the group came from the mover, in which case the delete does nothing and the
    // mover's counters are left alone.
    delete m_pCountersRoot;
    m_pCountersRoot = nullptr;
}

// A null `log` selects the reader's own log object, so m_pLog can be used without a check. The job
// id is set before the counters because a stand-alone group is named by it.
void CLinkReader::InitCommon(const CFSInitParams& params, EvDebug* log, bool checkCrc) {
    m_pLog = log != nullptr ? log : &m_OwnLog;
    m_llJobId = params.llJobId;
    m_bCheckCrc = checkCrc;
    m_iLastMMError = 0;
    m_bStopAtEof = false;
    m_StartOffset = SLookAheadOffset::kUnset;
    m_EndOffset = SLookAheadOffset::kUnset;
    m_bCloud = params.iType == CFSInitParams::FS_TYPE_CLOUD;

    const std::string sep = CCounterGroup::s_Separator;
    const std::string leaf = "LinkReader" + sep + "MPId " + std::to_string(params.iMountPathID);
    if (m_pDataMover != nullptr && m_pDataMover->m_pCtrGroup) {
        m_pCtrGroup = m_pDataMover->m_pCtrGroup->CreateGroup("LookAhead" + sep + leaf);
    } else {
        // Without a mover (or before the mover made its counters) the reader keeps a
        // group of its own, named by the job.
        m_pCountersRoot = new CCounters();
        m_pCtrGroup = m_pCountersRoot->Root()->CreateGroup(std::to_string(static_cast<long long>(m_llJobId)) + sep +
                                                           leaf);
    }
    // Without a group the four counters stay empty.
    if (m_pCtrGroup) {
        m_pReadCtr = m_pCtrGroup->CreateAvgRateCounter("MdRead");
        m_pSeekCtr = m_pCtrGroup->CreateAvgRateCounter("MdSeek");
        m_pSeekReadCtr = m_pCtrGroup->CreateAvgRateCounter("MdSeekRead");
        m_pGetOffsetCtr = m_pCtrGroup->CreateAvgRateCounter("MdGetOffset");
    }
}

void CLinkReader::Log(int above, const char* format, ...) {
    // A line is written only when the debug level is greater than `above`: lines given 0 need
    // level 1 or more, the seek traces given 2 need level 3. At level 0 failures leave no line
    // either, and m_iLastMMError is then what tells the cause.
    if (!(g_nLookAheadDebugLvl > above)) return;
    va_list ap;
    va_start(ap, format);
    m_pLog->vdebug(1, m_llJobId, nullptr, format, ap);
    va_end(ap);
}

// File errors are converted to the media manager's numbers first, so m_iLastMMError holds a single
// kind of number whichever step failed.
int CLinkReader::FileFailed(const CKoError& err) { return Failed(MMS2BaseError::ConvertToMMError(err)); }

// Returns -1 so that a failing step can record its error and leave in one statement. Methods
// further up the call chain then return plain -1, which keeps the first error number in place.
int CLinkReader::Failed(int mmError) {
    m_iLastMMError = mmError;
    // The file may stand anywhere inside the tag the step failed on, while the position
    // record still names the tag's start.
    m_bPositionLost = true;
    return -1;
}

// Reads the header last taken in by ReadTagHeader, whose fields are in network order; it means
// nothing before that call has succeeded.
uint32_t CLinkReader::CurTagDataSize() const { return TagDataSizeNBO(&m_TagHdr); }

uint32_t CLinkReader::CurTagType() const { return TlNetToHost32(m_TagHdr.buf_type); }

// Serves log lines only: a failing Tell gives -1 and neither replaces the error being reported nor
// marks the position as lost.
long long CLinkReader::FilePositionForLog(const char* tag) {
    unsigned long long pos = 0;
    CKoError err = m_MetaFile.Tell(pos);
    if (err.IsError()) {
        Log(0, "%s: Cannot get current offset within metadata file [%s]. Error [%s].", tag, m_sPath.c_str(),
            err.AsString().c_str());
        return -1;
    }
    return static_cast<long long>(pos);
}

// ---------------------------------------------------------------------------------
// Open and close

int CLinkReader::Open(const std::string& path, uint64_t startOffset, uint64_t endOffset) {
    static const char* const kTag = "CLinkReader::Open";
    m_sPath = path;
    m_StartOffset = startOffset;
    m_EndOffset = endOffset;
    Close();
    // Offsets of an earlier file mean nothing in this one: until the file stands at its
    // first tag header the position is unknown.
    m_CurOffset.Reset();

    int flags = kMetaOpenFlags;
    if (m_bCloud) flags |= FSOPEN_CLOUD_READ_META;
    CKoError err = m_MetaFile.Open(path.c_str(), flags, kMetaOpenMode);
    if (err.IsError()) {
        Log(0, "%s: Cannot open metadata file [%s] for reading, error=%s", kTag, path.c_str(), err.AsString().c_str());
        return FileFailed(err);
    }
    if (m_bRequireFile) {
        // Held on the descriptor actually read, not on the name.
        CFileInterface* file = m_MetaFile.GetFileInterface();
        struct stat st;
        // A file without a descriptor cannot prove which file it is and is refused like one with
        // another device or inode. The check comes before anything is read.
        if (file == nullptr || file->GetFD() < 0 || ::fstat(file->GetFD(), &st) != 0 ||
            static_cast<uint64_t>(st.st_dev) != m_ullRequiredDevice ||
            static_cast<uint64_t>(st.st_ino) != m_ullRequiredInode) {
            m_MetaFile.Close();
            Log(0, "%s: [%s] is not the metadata file the restore has open and held against the site's record", kTag,
                path.c_str());
            return FileFailed(FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ESTALE,
                                                      "[%s] is not the metadata file the restore has open",
                                                      path.c_str()));
        }
    }

    // A header size already known is used again without looking for the magic. If this file's
    // first tag stood elsewhere, the next ReadTagHeader would report it as a wrong magic.
    if (m_uChunkHdrSize != 0) {
        err = m_MetaFile.Seek(m_uChunkHdrSize, 0, nullptr);
        if (err.IsError()) {
            Log(0, "%s: Failed to seek to offset [%08X] within the metadata file, error=%s", kTag, m_uChunkHdrSize,
                err.AsString().c_str());
            return FileFailed(err);
        }
    } else if (ProbeChunkHeader() != 0) {
        return -1;
    }
    // The first tag header ties the two counts together: metadata offset m_uChunkHdrSize
    // corresponds to archive file offset m_StartOffset. Later steps advance both from this pair,
    // so a wrong start offset would shift each position after it.
    m_CurOffset = SLookAheadOffset(m_uChunkHdrSize, m_StartOffset, SLookAheadOffset::kUnset);
    m_bPositionLost = false;
    return 0;
}

// The chunk header's size is not known in advance, so the sizes from kFirstProbeSize to
// kLastProbeSize are tried, doubling each time, until a tag magic stands right behind one.
// m_uChunkHdrSize is set only on success, so after a failure the next Open probes again.
int CLinkReader::ProbeChunkHeader() {
    static const char* const kTag = "CLinkReader::Open";
    for (uint32_t size = kFirstProbeSize; size <= kLastProbeSize; size *= 2) {
        CKoError err = m_MetaFile.Seek(size, 0, nullptr);
        if (err.IsError()) {
            Log(0, "%s: Failed to seek to offset [%08X] within the metadata file, error=%s", kTag, size,
                err.AsString().c_str());
            return FileFailed(err);
        }
        char magic[sizeof kTagMagic];
        unsigned int got = 0;
        err = m_MetaFile.Read(magic, sizeof magic, &got);
        if (err.IsError()) {
            Log(0, "%s: Failed to read tag header from offset [%08X], error=%s", kTag, size, err.AsString().c_str());
            return FileFailed(err);
        }
        // A short read is no error here; it counts as no match and the next size is tried.
        if (got == sizeof magic && std::memcmp(magic, kTagMagic, sizeof magic) == 0) {
            // The magic just read belongs to the tag header, which ReadTagHeader reads whole. The
            // offset -8 passes through the unsigned parameter as 2^64 - 8, relative to the current
            // place.
            err = m_MetaFile.Seek(static_cast<unsigned long long>(-static_cast<long long>(sizeof magic)), 1, nullptr);
            if (err.IsError()) {
                Log(0, "%s: Failed to seek back 8 bytes, error=%s", kTag, err.AsString().c_str());
                return FileFailed(err);
            }
            m_uChunkHdrSize = size;
            return 0;
        }
    }
    Log(0, "%s: Cannot find the 1st tag header.", kTag);
    return Failed(LINK_READER_ERR_DAMAGED);
}

int CLinkReader::Close() {
    // The validity check lets Close be called with no file open, as Open does the first time. The
    // position record is not reset here; Open does that itself.
    if (m_MetaFile.IsValid()) m_MetaFile.Close();
    return 0;
}

// ---------------------------------------------------------------------------------
// Tags

int CLinkReader::ReadTagHeader() {
    static const char* const kTag = "CLinkReader::ReadTagHeader";
    unsigned int got = 0;
    CAvgRateCounterRun run(m_pReadCtr.get());
    CKoError err = m_MetaFile.Read(&m_TagHdr, sizeof m_TagHdr, &got);
    run.Stop(got);
    if (err.IsError()) {
        Log(0, "%s: Cannot read tag header from the metadata file [%s], error=%s", kTag, m_sPath.c_str(),
            err.AsString().c_str());
        return FileFailed(err);
    }
    // No bytes at all means that the file ended exactly between two tags, which is a normal end
    // and leaves the position valid. A partial header, below, is damage.
    if (got == 0) return 1;
    if (got < sizeof m_TagHdr) {
        Log(0, "%s: Incomplete chunk metadata. Expected [%zd] bytes, Read [%u] bytes", kTag,
            static_cast<ssize_t>(sizeof m_TagHdr), got);
        return Failed(LINK_READER_ERR_DAMAGED);
    }
    if (std::memcmp(m_TagHdr.magic, kTagMagic, sizeof kTagMagic) != 0) {
        // The magic shown as text: at most its own eight bytes.
        char shown[sizeof kTagMagic + 1] = {};
        std::memcpy(shown, m_TagHdr.magic, sizeof kTagMagic);
        Log(0, "%s: Error while checking the tag magic. '%s'", kTag, shown);
        return Failed(LINK_READER_ERR_TAG_MAGIC);
    }
    return 0;
}

// Call it right after ReadTagHeader has found a link tag, with the file standing at the tag's
// data.
int CLinkReader::ReadLinkData() {
    static const char* const kTag = "ReadLinkData";
    const uint32_t n = CurTagDataSize();
    // The size check below would refuse such a tag with the same error number; this one gives an
    // oversized tag its own log line.
    if (n > kMaxTagDataSize) {
        const long long pos = FilePositionForLog(kTag);
        Log(0, "%s: Tag data size [%lu] exceeding  64k in metadata file [%s] at offset [%lld].", kTag,
            static_cast<unsigned long>(n), m_sPath.c_str(), pos);
        return Failed(LINK_READER_ERR_DAMAGED);
    }
    // A link tag carries exactly one link record. Any other size is damage: a longer one
    // would run past the record, a shorter one would leave part of the last link in it.
    if (n != sizeof m_CurLink) {
        const long long pos = FilePositionForLog(kTag);
        Log(0, "%s: Link data size [%lu] is not [%zu] bytes in metadata file [%s] at offset [%lld].", kTag,
            static_cast<unsigned long>(n), sizeof m_CurLink, m_sPath.c_str(), pos);
        return Failed(LINK_READER_ERR_DAMAGED);
    }
    // The record takes only a whole link that passed its checks: after a failure it
    // still holds the last good one.
    SILinkHdr link;
    unsigned int got = 0;
    CAvgRateCounterRun run(m_pReadCtr.get());
    CKoError err = m_MetaFile.Read(&link, n, &got);
    run.Stop(got);
    if (err.IsError()) {
        Log(0, "%s: Cannot read link header from the metadata file [%s], error=%s", kTag, m_sPath.c_str(),
            err.AsString().c_str());
        return FileFailed(err);
    }
    if (got < n) {
        Log(0, "%s: Cannot read the link header from the metadata file [%s]. Expected [%d] Read [%d] bytes.", kTag,
            m_sPath.c_str(), static_cast<int>(n), static_cast<int>(got));
        return Failed(LINK_READER_ERR_DAMAGED);
    }
    // The check needs the header and the data together, so it runs after the whole record is read
    // and before it replaces m_CurLink.
    if (m_bCheckCrc && CalcAndCheckCrc32(&m_TagHdr, &link, false) != 0) {
        const long long pos = FilePositionForLog(kTag);
        Log(0, "%s: CRC mismatch in metadata file [%s] at offset [%lld].", kTag, m_sPath.c_str(), pos);
        return Failed(LINK_READER_ERR_LINK_CRC);
    }
    m_CurLink = link;
    // A link stands for data kept elsewhere, so the two offsets part here. If the link's physical
    // size is 65536, the archive file offset grows by 65536, while the metadata offset grows only
    // by the small record and its tag header.
    if (m_CurOffset.IsAfSet()) m_CurOffset.AfOffset += GetLinkedDataPhysicalSizeNBO(&m_CurLink);
    if (m_CurOffset.IsMdSet()) m_CurOffset.MdOffset += n + sizeof m_TagHdr;
    return 0;
}

// Moves past the data of the current tag and brings the position record up to date. A link tag is
// read in full rather than jumped over, because the step in archive file offset is found only
// inside the link. As a side effect m_CurLink then holds that link.
int CLinkReader::SkipTagData() {
    static const char* const kTag = "SkipTagHeader";
    if (CurTagType() == PL_DM_SI_LINK) {
        if (ReadLinkData() != 0) {
            Log(0, "%s: Cannot read link data in metadata file [%s], error=%s", kTag, m_sPath.c_str(),
                std::to_string(m_iLastMMError).c_str());
            return -1;
        }
        return 0;
    }
    const uint32_t n = CurTagDataSize();
    if (n > 0) {
        // Empty tags need no seek; their header alone still counts in the offsets below.
        CKoError err = m_MetaFile.Seek(n, 1, nullptr);
        if (err.IsError()) {
            Log(0, "%s: Cannot seek by size [%u] to skip tag data in metadata file [%s], error=%s", kTag, n,
                m_sPath.c_str(), err.AsString().c_str());
            return FileFailed(err);
        }
    }
    if (m_CurOffset.IsAfSet()) {
        // Taken before AfOffset moves on, so FsOffset names the start of the file header tag and
        // not its end.
        if (CurTagType() == PL_FS_HDR) m_CurOffset.FsOffset = m_CurOffset.AfOffset;
        // Other tags take the same room in both files: with 100 data bytes, both offsets grow by
        // 100 plus the size of the tag header.
        m_CurOffset.AfOffset += static_cast<uint64_t>(n) + sizeof m_TagHdr;
    }
    if (m_CurOffset.IsMdSet()) m_CurOffset.MdOffset += static_cast<uint64_t>(n) + sizeof m_TagHdr;
    return 0;
}

// Returns 0 with a link, 1 at the end of the metadata file, 2 at the end of one backed-up file
// when m_bStopAtEof is set, and -1 on failure; `link` is null except with 0. It points at
// m_CurLink, so the next link read, including one met during a Seek, overwrites what the caller
// sees.
int CLinkReader::GetNextLink(SILinkHdr*& link) {
    static const char* const kTag = "CLinkReader::GetNextLinkPO";
    link = nullptr;
    for (;;) {
        const int rc = ReadTagHeader();
        if (rc == 1) return 1;
        if (rc != 0) {
            Log(0, "%s: Cannot read tag header from the metadata file [%s], error [%d]", kTag, m_sPath.c_str(),
                m_iLastMMError);
            return -1;
        }
        const uint32_t type = CurTagType();
        if (type == PL_DM_SI_LINK) {
            if (ReadLinkData() != 0) {
                Log(0, "%s: Cannot read link data in metadata file [%s], error [%d]", kTag, m_sPath.c_str(),
                    m_iLastMMError);
                return -1;
            }
            link = &m_CurLink;
            return 0;
        }
        if (SkipTagData() != 0) {
            Log(0, "%s: Cannot skip tag data in metadata file [%s], error [%d]", kTag, m_sPath.c_str(), m_iLastMMError);
            return -1;
        }
        // Tested after the skip, so the file already stands behind the closing tag and the next
        // call goes on with the tag that follows.
        if (m_bStopAtEof && type == PL_FS_OPT_HDR_2) return 2;
    }
}

// Looks for the next tag magic from wherever the file stands, whatever bytes lie between, and
// leaves the file at the start of that tag. It returns 1 when the file ends first. m_CurOffset and
// m_bPositionLost are not touched, so after a failed step the loss mark stays set and the next
// Seek still repositions.
int CLinkReader::ScanForNextTagHdr() {
    static const char* const kTag = "CLinkReader::ScanForNextTagHdr";
    char window[sizeof kTagMagic] = {};
    size_t filled = 0;
    for (;;) {
        char byte = 0;
        unsigned int got = 0;
        CKoError err = m_MetaFile.Read(&byte, 1, &got);
        if (err.IsError()) {
            Log(0, "%s: Failed to read from metadata file [%s]. Err [%s].", kTag, m_sPath.c_str(),
                err.AsString().c_str());
            return FileFailed(err);
        }
        if (got == 0) {
            Log(2, "%s: Hit EOF while looking for next tag header in metadata file [%s].", kTag, m_sPath.c_str());
            return 1;
        }
        // The window slides by one byte, so a magic is found at any alignment. With two stray
        // bytes ahead of it, the match comes after the tenth byte read, and going back eight
        // leaves the file at the third.
        std::memmove(window, window + 1, sizeof window - 1);
        window[sizeof window - 1] = byte;
        if (filled < sizeof window) ++filled;
        if (filled == sizeof window && std::memcmp(window, kTagMagic, sizeof window) == 0) break;
    }
    CKoError err = m_MetaFile.Seek(static_cast<unsigned long long>(-static_cast<long long>(sizeof window)), 1, nullptr);
    if (err.IsError()) {
        Log(0, "%s: Failed to seek back 8 bytes, error=%s", kTag, err.AsString().c_str());
        return FileFailed(err);
    }
    unsigned long long pos = 0;
    err = m_MetaFile.Tell(pos);
    // A failing Tell is only logged: the file already stands at the tag, and the offset serves the
    // log line alone.
    if (err.IsError()) {
        Log(0, "%s: Failed to get current offset within metadata file [%s], error=%s", kTag, m_sPath.c_str(),
            err.AsString().c_str());
    }
    Log(0, "%s: Found next tag header within metadata file [%s] at offset [%lld], error=%s", kTag, m_sPath.c_str(),
        static_cast<long long>(pos), err.AsString().c_str());
    return 0;
}

// ---------------------------------------------------------------------------------
// Seek

int CLinkReader::Seek(const SLookAheadOffset& Offset) {
    static const char* const kTag = "Seek";
    // A caller that does not know where it wants to go has a fault of its own; the
    // scan below then finds nothing to stop at.
    tlassert(Offset.AfOffset != (uint64_t)-1);

    const bool cloudLaptop = m_pDataMover != nullptr && m_pDataMover->m_bCloudLaptopClient;
    if (!cloudLaptop) {
        // A position the chunk does not hold: the caller's error, named as such.
        if (!tlassert(m_EndOffset != 0)) return Failed(MM_ERR_INVALID_ARGUMENT);
        // The end is exclusive: for a chunk from 1000 to 5000, offsets 1000 and 4999 pass and 5000
        // is refused. A refusal also goes through Failed, so although the file has not moved, the
        // next Seek repositions it.
        if (!tlassert(Offset.AfOffset >= m_StartOffset && Offset.AfOffset < m_EndOffset))
            return Failed(MM_ERR_INVALID_ARGUMENT);
    }
    // After a failed step the record no longer tells where the file stands.
    if (!m_bPositionLost && Offset.AfOffset == m_CurOffset.AfOffset) return 0;

    if (Offset.IsMdSet()) {
        CAvgRateCounterRun run(m_pSeekCtr.get());
        CKoError err = m_MetaFile.Seek(Offset.MdOffset, 0, nullptr);
        run.Stop(0);
        if (err.IsError()) {
            Log(0, "%s: Failed to seek to metadata offset [%lld]. Line [%d], Err [%s]", kTag,
                static_cast<long long>(Offset.MdOffset), kLineDirectSeekFailed, err.AsString().c_str());
            return FileFailed(err);
        }
        Log(2, "%s: Linker reader SEEKED to offset [Af:%lld, Md:%lld, Fs:%lld]. Line=%d", kTag,
            static_cast<long long>(Offset.AfOffset), static_cast<long long>(Offset.MdOffset),
            static_cast<long long>(Offset.FsOffset), kLineDirectSeek);
        // The caller's offset is taken over whole, without reading the tag at that place. If it
        // did not point at a tag header, the next ReadTagHeader would fail on the magic.
        m_CurOffset = Offset;
        m_bPositionLost = false;
        return 0;
    }

    // A file-header position: the chunk metadata index knows where its tag stands. A
    // stand-alone reader has no index and scans.
    if (Offset.IsFsSet() && m_pDataMover != nullptr) {
        unsigned long long metaOffset = 0;
        CAvgRateCounterRun lookup(m_pGetOffsetCtr.get());
        const int rc = m_pDataMover->GetMetadataOffset(Offset.AfOffset, metaOffset);
        lookup.Stop(0);
        // A failed lookup is not a failed seek: nothing has moved yet, and the scan below still
        // finds the place.
        if (rc == 0) {
            CAvgRateCounterRun run(m_pSeekCtr.get());
            CKoError err = m_MetaFile.Seek(metaOffset, 0, nullptr);
            run.Stop(0);
            if (err.IsError()) {
                Log(0, "%s: Failed to seek to MD offset [%lld]. Line [%d], Err [%s]", kTag,
                    static_cast<long long>(metaOffset), kLineIndexSeekFailed, err.AsString().c_str());
                return FileFailed(err);
            }
            Log(2, "%s: Linker reader SEEKED to offset [Af:%lld, Md:%lld, Fs:%lld]. Line=%d", kTag,
                static_cast<long long>(Offset.AfOffset), static_cast<long long>(metaOffset),
                static_cast<long long>(Offset.FsOffset), kLineIndexSeek);
            m_CurOffset = SLookAheadOffset(metaOffset, Offset.FsOffset, Offset.FsOffset);
            m_bPositionLost = false;
            return 0;
        }
    }
    return ScanTo(Offset.AfOffset);
}

// Walks tag by tag until one starts exactly at `afOffset`. Tags can be followed only forwards,
// since each header tells just its own length.
int CLinkReader::ScanTo(uint64_t afOffset) {
    static const char* const kTag = "Seek";
    // Going back to the first tag is needed only when the position is unknown or already past the
    // target. Standing at 9000, a seek to 12000 continues from there, while a seek to 3000 starts
    // over.
    if (m_bPositionLost || (m_CurOffset.IsAfSet() && afOffset < m_CurOffset.AfOffset)) {
        CAvgRateCounterRun run(m_pSeekCtr.get());
        CKoError err = m_MetaFile.Seek(m_uChunkHdrSize, 0, nullptr);
        run.Stop(0);
        if (err.IsError()) {
            Log(0, "%s: Failed to seek to MD offset [%llx]. Line [%d], Err [%s]", kTag,
                static_cast<unsigned long long>(m_uChunkHdrSize), kLineRewindFailed, err.AsString().c_str());
            return FileFailed(err);
        }
        m_CurOffset = SLookAheadOffset(m_uChunkHdrSize, m_StartOffset, SLookAheadOffset::kUnset);
        m_bPositionLost = false;
    }
    CAvgRateCounterRun run(m_pSeekReadCtr.get());
    for (;;) {
        // Tested before a header is read, so a target at the current tag costs no read and the
        // file is left in front of its header.
        if (m_CurOffset.AfOffset == afOffset) return 0;
        // The offset grows from tag to tag, so once it has passed the target no later tag can
        // match. With tags starting at 1000 and 1600, a seek to 1300 steps from 1000 to 1600 and
        // fails here. An unset offset would not advance at all, so it ends the walk too.
        if (!m_CurOffset.IsAfSet() || m_CurOffset.AfOffset > afOffset) {
            Log(0, "%s: Failed to seek to Af offset [%lld]. Cur Af offset [%lld]", kTag, static_cast<long long>(afOffset),
                static_cast<long long>(m_CurOffset.AfOffset));
            // No tag of the metadata file starts at the wanted offset.
            return Failed(LINK_READER_ERR_DAMAGED);
        }
        const int rc = ReadTagHeader();
        if (rc != 0) {
            Log(0, "%s: Cannot read tag header from the metadata file [%s], error [%d]", kTag, m_sPath.c_str(),
                m_iLastMMError);
            // The metadata file ends before the offset that the chunk says it holds.
            return rc == 1 ? Failed(LINK_READER_ERR_DAMAGED) : -1;
        }
        // Links on the way are read in full, and their CRC is checked when m_bCheckCrc is set, so
        // a damaged link ahead of the target fails the seek.
        if (SkipTagData() != 0) {
            Log(0, "%s: Cannot skip tag data in metadata file [%s], error=%s", kTag, m_sPath.c_str(),
                std::to_string(m_iLastMMError).c_str());
            return -1;
        }
    }
}
