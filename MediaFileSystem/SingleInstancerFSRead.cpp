// SingleInstancer_FS: reading the chunk metadata file, data files and the non-deduplicated
// data file of a chunk open for reading.
//
// The deduplicating mover pulls a chunk's bytes through these calls: the metadata file
// through the buffered metadata reader (most reads are 96-byte tag headers, which the
// reader's buffer serves without a file operation each), the non-deduplicated data file
// and a data file that the mover names through their file objects. OpenDataFile and
// OpenDataFile2 open the data file of the older reference-header layout; the second one
// checks the container header and the data block signature at the object's offset, and
// keeps the file open while the same file is asked for again, so that successive
// objects of one file cost a seek and a 16-byte read each.
//
// Results follow the read side's convention: a byte count (or 0), -1 for a failure for
// which the chunk is to be marked bad, -2 for one that is the storage's or the process's.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <fcntl.h>
#include <strings.h>

#include <cstring>

#include "MediaFileSystem/SFileFormat.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/Clock.h"
#include "platform/util/KoFile.h"

namespace {

constexpr const char* kSrc = "MediaFileSystem/SingleInstancerFSRead.cpp";
// Data files are opened read-only; a file they create would be owner-readable only.
constexpr int kReadFlags = O_RDONLY | O_LARGEFILE;
constexpr int kReadMode = 0400;

// The read statistics that media_fs::Close reports: the clock starts with the first read
// of an archive file, and every read adds the bytes asked for (not those read).
void CountReadRequest(bool& started, int64_t& startTime, long long& bytes, long size) {
    if (!started) {
        startTime = vh::clk::NowMs();
        started = true;
        bytes = 0;
    }
    bytes += static_cast<long long>(size);
}

}  // namespace

long SingleInstancer_FS::ReadFromMedia(char* buffer, long size) { return ReadFromMetaData(buffer, size); }

long SingleInstancer_FS::ReadFromMetaData(char* buffer, long size) {
    static const char* const kTag = "SingleInstancer_FS::ReadFromMetaData";
    if (m_pMetaDataReader == nullptr || !m_pMetaDataReader->IsValid()) {
        TLlog(m_pLogDef, 1, "%s", GetErrorString());
        SetErrorString("ReadFromMetaData Failed as the Meta Data file is Not Open Yet");
        TLlog(m_pLogDef, 1, "ReadFromMetaData Failed as the Meta Data file is Not Open Yet ");
        return -1;
    }
    CountReadRequest(m_bReadClockStarted, m_startTime, m_llBytesRead, size);
    unsigned int read = 0;
    CKoError err = m_pMetaDataReader->Read(buffer, static_cast<unsigned int>(size), &read);
    if (!err.IsError()) return static_cast<long>(read);
    TLlog(m_pLogDef, 1, "%s: Cannot read from the data/metadata file. Input Size [%d], Actually read [%d], error=%s", kTag,
          static_cast<int>(size), static_cast<int>(read), err.AsString().c_str());
    return ReportReadFailure(err, "Cannot read from the media", m_sMetaDataFileName);
}

long SingleInstancer_FS::ReadFromDataFile(char* buffer, long size) {
    if (m_pFdDataFile == nullptr || !m_pFdDataFile->IsValid()) {
        TLlog(m_pLogDef, 1, "%s", GetErrorString());
        SetErrorString("ReadFromDataFile Failed as the Meta Data file is Not Open Yet");
        TLlog(m_pLogDef, 1, "ReadFromDataFile Failed as the Meta Data file is Not Open Yet ");
        return -1;
    }
    return ReadFromFile(1, buffer, size);
}

long SingleInstancer_FS::ReadFromNonSIFile(char* buffer, long size) {
    const bool open = m_pFdNonSIFile != nullptr && m_pFdNonSIFile->IsValid();
    if (!TlAssertCheck(open, "m_pFdNonSIFile->IsValid () == true", kSrc, __PRETTY_FUNCTION__, __LINE__)) return -1;
    return ReadFromFile(3, buffer, size);
}

long SingleInstancer_FS::ReadFromFile(int selector, char* buffer, long size) {
    static const char* const kTag = "SingleInstancer_FS::ReadFromFile";
    CountReadRequest(m_bReadClockStarted, m_startTime, m_llBytesRead, size);
    CFileInterface* file = selector == 1 ? m_pFdDataFile : selector == 2 ? m_pFdMetaDataFile : m_pFdNonSIFile;
    if (file == nullptr) {
        // An object made without file objects (job context only) has nothing to read.
        TLlog(m_pLogDef, 1, "%s: No file object to read from (selector %d)", kTag, selector);
        SetErrorString("No file object to read from");
        return -1;
    }
    unsigned int read = 0;
    CKoError err = file->Read(buffer, static_cast<unsigned int>(size), read);
    if (!err.IsError()) return static_cast<long>(read);
    TLlog(m_pLogDef, 1, "%s: Cannot read from the data/metadata file. Input Size [%d], Actually read [%d], error=%s", kTag,
          static_cast<int>(size), static_cast<int>(read), err.AsString().c_str());
    return ReportReadFailure(err, "Cannot read from the media", m_sMetaDataFileName);
}

bool SingleInstancer_FS::CanOpenDataFile(const char* tag, const char* path) {
    if (path == nullptr || m_pFdDataFile == nullptr) {
        TLlog(m_pLogDef, 1, "%s: No data file path or no data file object", tag);
        return false;
    }
    CKoFile::EnableLongNamespace(path);
    return true;
}

int SingleInstancer_FS::OpenCurrentDataFile(const char* tag, const std::string& path) {
    // The file object is about to hold another file, so the name of the container that
    // OpenDataFile2 last opened no longer describes it: a later OpenDataFile2 of that
    // name must open it again rather than read this file.
    m_sCurDataFileName.clear();
    CKoError err = m_pFdDataFile->Open(path.c_str(), kReadFlags, kReadMode, 0);
    if (!err.IsError()) return 0;
    TLlog(m_pLogDef, 1, "%s: Cannot open file [%s], error=%s", tag, path.c_str(), err.AsString().c_str());
    return ReportReadFailure(err, "Failed to open data file on media", path);
}

int SingleInstancer_FS::ReportReadFailure(const CKoError& err, const char* display, const std::string& path) {
    ConvertAndSetLastMMError(err);
    DisplayError(static_cast<unsigned long>(m_llLastMMError), 1, display);
    return ClassifyChunkFailure(path);
}

int SingleInstancer_FS::OpenDataFile(char* path) {
    static const char* const kTag = "SingleInstancer_FS::OpenDataFile";
    if (!CanOpenDataFile(kTag, path)) return -1;
    const std::string name(path);
    return RunUnderIdentity(kTag, true, name, [&]() -> int {
        const int rc = OpenCurrentDataFile(kTag, name);
        if (rc == 0) TLlog(m_pLogDef, 2, "SingleInstancer_FS Reader Opened DataFile [%s] file", name.c_str());
        return rc;
    });
}

int SingleInstancer_FS::OpenDataFile2(const char* path, unsigned long long objectOffset) {
    static const char* const kTag = "SingleInstancer_FS::OpenDataFile2";
    if (!CanOpenDataFile(kTag, path)) return -1;
    const std::string name(path);
    // A file whose header was not accepted is closed and its name forgotten, so that no
    // later call takes it for the file it last opened.
    auto dropNewFile = [&]() {
        m_pFdDataFile->Close();
        m_sCurDataFileName.clear();
    };
    auto failed = [&](const CKoError& err, const char* display) { return ReportReadFailure(err, display, name); };

    int rc = RunUnderIdentity(kTag, true, name, [&]() -> int {
        if (m_pFdDataFile->IsValid() && strcasecmp(m_sCurDataFileName.c_str(), name.c_str()) == 0) return 0;
        const int opened = OpenCurrentDataFile(kTag, name);
        if (opened != 0) return opened;
        SDataFileHeader header;
        unsigned int read = 0;
        CKoError err = m_pFdDataFile->Read(&header, sizeof header, read);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot read the header information from data file [%s], error=%s", kTag,
                  name.c_str(), err.AsString().c_str());
            dropNewFile();
            return failed(err, "Failed to read data file on media");
        }
        header.ConvertToHBO();
        // A file shorter than its header is no container, whatever its first bytes say.
        if (read < sizeof header || !header.HasMagic(SFILE_HEADER_MAGIC)) {
            char magic[sizeof header.szMagic + 1] = {};
            std::memcpy(magic, header.szMagic, sizeof header.szMagic);
            TLlog(m_pLogDef, 1, "%s: The data file [%s] contains invalid header [%s].", kTag, name.c_str(), magic);
            dropNewFile();
            return -1;
        }
        m_sCurDataFileName = name;
        return 0;
    });
    if (rc != 0) return rc;

    CKoError err = m_pFdDataFile->Seek(static_cast<int64_t>(objectOffset), 0);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot seek the position [%lld] within file [%s], error=%s", kTag,
              static_cast<long long>(objectOffset), name.c_str(), err.AsString().c_str());
        return failed(err, "Failed to seek within data file on media");
    }
    SDataHeader block;
    unsigned int read = 0;
    err = m_pFdDataFile->Read(&block, sizeof block, read);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot read the header into the data file, error=%s", kTag, err.AsString().c_str());
        return failed(err, "Failed to read header in data file");
    }
    // The header starts out holding the signature, so a read that came back short (an
    // offset at or near the end of the file) must not pass for a data block.
    if (read < sizeof block || !block.HasMagic()) {
        TLlog(m_pLogDef, 1, "%s: Cannot validate the signature in the data file.", kTag);
        return -1;
    }
    TLlog(m_pLogDef, 2, "SingleInstancer_FS Reader Opened DataFile [%s] file", name.c_str());
    return 0;
}

int SingleInstancer_FS::SetSeekOffset2(unsigned long long metaOffset, unsigned long long ulNonSIFileOffset) {
    static const char* const kTag = "SingleInstancer_FS::SetSeekOffset2";
    if (m_pMetaDataReader == nullptr) {
        TLlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu] within metadata file, error=%s", kTag, metaOffset,
              "no metadata reader");
        return -1;
    }
    CKoError err = m_pMetaDataReader->Seek(metaOffset, 0, nullptr);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu] within metadata file, error=%s", kTag, metaOffset,
              err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    if (m_pFdNonSIFile == nullptr || !m_pFdNonSIFile->IsValid()) {
        if (ulNonSIFileOffset == 0) return 0;
        // An offset into a file the chunk does not have: the caller's position is wrong,
        // and reading on from the metadata file alone would hand out the wrong bytes.
        TlAssertCheck(false, "ulNonSIFileOffset == 0", kSrc, __PRETTY_FUNCTION__, __LINE__);
        TLlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu] within nonsi data file, the chunk has none", kTag,
              ulNonSIFileOffset);
        SetErrorString("Cannot seek within the non-deduplicated data file: the chunk has none");
        return -1;
    }
    err = m_pFdNonSIFile->Seek(static_cast<int64_t>(ulNonSIFileOffset), 0);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu] within nonsi data file, error=%s", kTag,
              ulNonSIFileOffset, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    return 0;
}
