// CSIFile: positioning in the open data file through its compaction map, the reads of
// tags and data, and the dump of the reader's state.
#include "MediaFileSystem/SIFile.h"

#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "include/TLlog.h"
#include "platform/base/TlAssert.h"
#include "platform/util/KoSleep.h"

#include <cerrno>

namespace {

// The reads use the same limits as the open: three attempts and 100 ms after each failed one,
// about 300 ms in the worst case.
constexpr int kGlusterAttempts = 3;
constexpr unsigned long kGlusterPauseMs = 100;

// A read's result word: the byte count, or the failure's -1 / -2 as unsigned.
unsigned int FailureWord(int rc) { return static_cast<unsigned int>(rc); }

// Logs where `reader` stands ("Current <what> file offset"), which a relative seek by
// nothing reports; false when it cannot tell.
bool LogPosition(_TlLogDef* logDef, CBufferedFileReader* reader, const char* what) {
    CKoFile::offset position = 0;
    CKoError err = reader->Seek(0, 1, &position);
    if (err.IsError()) {
        TLlog(logDef, 1, "Unable to get current %s file offset, error=%s", what, err.AsString().c_str());
        return false;
    }
    TLlog(logDef, 1, "Current %s file offset [%llu]", what, static_cast<unsigned long long>(position));
    return true;
}

}  // namespace

// Reads once, or up to three times on a gluster path while the error is EIO or EINVAL. The count
// is zeroed first, so a missing reader leaves 0 there and no stale value. gluster is set to true
// for such paths and otherwise left as the caller had it, and the loop goes by it, so callers
// start it at false.
CKoError CSIFile::ReadWithRetry(CBufferedFileReader* reader, char* buffer, unsigned int count, unsigned int* read,
                                bool& gluster) {
    if (read != nullptr) *read = 0;
    if (reader == nullptr) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No file reader");
    int attempts = 1;
    if (IsGlusterPath()) {
        attempts = kGlusterAttempts;
        gluster = true;
    }
    CKoError err;
    while (attempts-- > 0) {
        err = reader->Read(buffer, count, read);
        if (!err.IsError() || !gluster) break;
        if (!FXErrorUtil::IsErrNo(err, EIO) && !FXErrorUtil::IsErrNo(err, EINVAL)) break;
        KOSLEEP(kGlusterPauseMs);
    }
    return err;
}

// Moves the data reader to a logical offset, the one the data had before any compaction. The
// result tells apart a file that is not open (-2), an offset whose data was cut out
// (SFILE_ERR_NO_OFFSET) and a failed seek, which ChunkCheck turns into -1 or -2.
int CSIFile::Seek(unsigned long long logicalOffset) {
    static const char* const kTag = "CSIFile::Seek";
    // Stored before any check, so the messages of later reads show the offset last asked for, even
    // if the seek to it failed.
    m_ullLastSeekOffset = logicalOffset;
    if (m_pDataReader == nullptr || !m_pDataReader->IsValid()) {
        // A caller's slip, not damage of the chunk.
        TLlog(m_pLogDef, 1, "%s: Error: Cannot seek as the data file is not open.", kTag);
        return -2;
    }
    uint64_t physical = m_CompactionMap.GetPhysicalOffset(logicalOffset, false);
    // The last run of a map reaches to the end of the file: an offset that lands behind
    // it was cut out from the container's tail, as much a hole as one between two runs.
    if (!m_CompactionMap.Empty() && physical != CSFileCompactionMap::kNoOffset) {
        // In a file of 1000 bytes, an offset that translates to 999 is kept and one that
        // translates to 1000 becomes a hole. If the size cannot be read, the translated offset is
        // used as it is.
        uint64_t size = 0;
        CKoError err = m_pDataReader->GetFileInterface()->GetSize(size);
        if (!err.IsError() && physical >= size) physical = CSFileCompactionMap::kNoOffset;
    }
    if (physical == CSFileCompactionMap::kNoOffset) {
        TLlog(m_pLogDef, 1, "%s: Invalid logical offset [%llu] encountered. File [%s].", kTag, logicalOffset,
              m_pDataReader->GetFileInterface()->GetPath().c_str());
        m_CompactionMap.Dump(3, "Invalid logical offset");
        return SFILE_ERR_NO_OFFSET;
    }
    CKoError err = m_pDataReader->Seek(physical, 0, nullptr);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu] in data file [%s]. Logical offset [%llu]. Error=%s", kTag,
              static_cast<unsigned long long>(physical), m_sDataFileName.c_str(), logicalOffset,
              err.AsString().c_str());
        return ChunkCheck(kTag, err, m_sDataFileName);
    }
    return 0;
}

// Reads tags from where the layout keeps them: the metadata file for versions 0 and 1, the open
// container for version 2. The version is set by the open methods, so one of them must come first.
// The result is the byte count or a failure code as unsigned, where -1 is the largest unsigned
// value, so callers must test for failure before using it as a length.
unsigned int CSIFile::ReadMetaData(char* buffer, unsigned int count) {
    static const char* const kTag = "CSIFile::ReadMetaData";
    unsigned int got = 0;
    CKoError err;
    switch (m_uSIVersion) {
        case 0:
        case 1:
            if (m_pMetaDataReader == nullptr || !m_pMetaDataReader->IsValid()) {
                TLlog(m_pLogDef, 1, "%s: Error: Cannot read metadata as the metadata file is not open.", kTag);
                return FailureWord(-1);
            }
            err = m_pMetaDataReader->Read(buffer, count, &got);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1,
                      "%s: Error: Cannot read [%d] bytes from the metadata file, SysErr=%d, LastSeek=%llu, Err=%s (%s)",
                      kTag, static_cast<int>(count), 0, m_ullLastSeekOffset, err.AsString().c_str(),
                      m_sDataFileName.c_str());
                return FailureWord(ChunkCheck(kTag, err, m_sDataFileName));
            }
            break;
        // Tags and data of a container share one reader and one position, so each read here moves
        // the place where ReadData goes on, and the other way round.
        case 2: {
            if (m_pDataReader == nullptr || !m_pDataReader->IsValid()) {
                TLlog(m_pLogDef, 1, "%s: Error: Cannot read as the data is not valid.", kTag);
                return FailureWord(-1);
            }
            bool gluster = false;
            err = ReadWithRetry(m_pDataReader, buffer, count, &got, gluster);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1,
                      "%s: Cannot read [%d] bytes from the data file, SysErr=%d, LastSeek=%llu, Err=%s (%s)", kTag,
                      static_cast<int>(count), 0, m_ullLastSeekOffset, err.AsString().c_str(),
                      m_sDataFileName.c_str());
                return FailureWord(ChunkCheck(kTag, err, m_sChunkDirName));
            }
            break;
        }
        default:
            // The negated string literal is false, so the assertion fails with its text as the
            // message. The return below covers builds in which execution goes on.
            tlassert(!"Incorrect SI Version");
            return FailureWord(-1);
    }
    // Reaching the end of the file is logged but is no failure: the smaller count is returned, and
    // the caller has to compare it with what it asked for.
    if (got < count) {
        TLlog(m_pLogDef, 1,
              "%s: Error: [%s] [LastOffset - %llu], Sfile [%d], SIVer [%d], Read only [%d] bytes from metadata file. "
              "Wanted to read [%d]. Hit EOF",
              kTag, m_sDataFileName.c_str(), m_ullLastSeekOffset, static_cast<int>(m_uSFileNumber),
              static_cast<int>(m_uSIVersion), static_cast<int>(got), static_cast<int>(count));
    }
    return got;
}

// Reads on from the data reader's current position, whichever open method was used, and moves it
// forward. Consecutive calls therefore return consecutive bytes of the file; the compaction map is
// not consulted here, so crossing into another mapped run takes a new Seek.
unsigned int CSIFile::ReadData(char* buffer, unsigned int count) {
    static const char* const kTag = "CSIFile::ReadData";
    if (m_pDataReader == nullptr || !m_pDataReader->IsValid()) {
        TLlog(m_pLogDef, 1, "%s: Error: Cannot read data as the data file is not open.", kTag);
        return FailureWord(-1);
    }
    unsigned int got = 0;
    bool gluster = false;
    CKoError err = ReadWithRetry(m_pDataReader, buffer, count, &got, gluster);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot read [%d] bytes from metadata file, SysErr=%d, LastSeek=%llu, Err=%s (%s)",
              kTag, static_cast<int>(count), 0, m_ullLastSeekOffset, err.AsString().c_str(), m_sDataFileName.c_str());
        // The chunk is judged by its folder here, not by the single data file, in the same way as
        // for the tags of a container.
        return FailureWord(ChunkCheck(kTag, err, m_sChunkDirName));
    }
    if (got < count) {
        TLlog(m_pLogDef, 1, "%s: Error: Read only [%d] bytes from metadata file. Wanted to read [%d]. Hit EOF [%s - %llu]",
              kTag, static_cast<int>(got), static_cast<int>(count), m_sDataFileName.c_str(), m_ullLastSeekOffset);
    }
    return got;
}

// Logs the state without changing it: the position is found by a relative seek of zero, and
// readers without an open file are passed over. The map is dumped only when the data file's
// position could be read.
void CSIFile::ToString() {
    TLlog(m_pLogDef, 1, "Metadata file [%s].", m_sMetaDataFileName.c_str());
    if (m_pMetaDataReader != nullptr && m_pMetaDataReader->IsValid()) LogPosition(m_pLogDef, m_pMetaDataReader, "metadata");
    TLlog(m_pLogDef, 1, "Data file [%s]. Version [%d], SFile Number [%d], Last Seek Offset [%llu]",
          m_sDataFileName.c_str(), static_cast<int>(m_uSIVersion), static_cast<int>(m_uSFileNumber),
          m_ullLastSeekOffset);
    if (m_pDataReader != nullptr && m_pDataReader->IsValid() && LogPosition(m_pLogDef, m_pDataReader, "data")) {
        m_CompactionMap.Dump(3, "ToString");
    }
}
