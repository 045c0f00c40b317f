// CSIFile: binding to a chunk, the three open operations, the open with its retries and
// the repair of an interrupted compaction, and the status check of a container.
#include "MediaFileSystem/SIFile.h"

#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "MediaFileSystem/SFileFormat.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/TLlog.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/base/TlException.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/util/KoFile.h"
#include "platform/util/KoSleep.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

// This has to be a macro: the function name and line number it records are then those of the place
// that raises the error, which a helper function could not supply.
#define CSIFILE_LOC FXCodeLocation("../MediaFileSystem/SIFileOpen", __PRETTY_FUNCTION__, __LINE__)

namespace {

// Every file of a chunk is opened read-only, for the owner's read permission.
constexpr int kReadFlags = O_RDONLY | O_LARGEFILE;
constexpr int kReadMode = S_IRUSR;
constexpr int kLibraryOpenRead = 0x10000;
const char kGlusterPrefix[] = "/qv/glus";
// The open of a file below the gluster prefix gets up to three attempts with 100 ms after each
// failed one, so a file that stays unavailable holds the caller for about 300 ms before the error
// goes on.
constexpr int kGlusterAttempts = 3;
constexpr unsigned long kGlusterPauseMs = 100;

// The sizes a chunk header may fill in front of the first tag header of the metadata file.
const unsigned long long kMetaBlockSizes[] = {32768, 65536, 131072, 262144, 524288};
// The seven characters and their terminating zero fill the eight bytes exactly, so the comparison
// in OpenDataFile_5 covers the zero byte on disk as well.
const char kTagHeaderMagic[8] = "TAGHD01";

// Where the reference header of the older layout keeps what the reader uses.
enum : size_t {
    // These are byte positions in a record read raw from the metadata file, so they must match the
    // disk layout and not that of a compiled struct. The name field covers bytes 96 to 223, the
    // data offset 232 to 239 and the primary mark 292 to 295, all within the 496 bytes that are
    // read.
    kRefHdrSize = 496,
    kRefHdrNameAt = 96,
    kRefHdrNameSize = 128,
    kRefHdrDataOffsetAt = 232,
    kRefHdrIsPrimaryAt = 292,
};

// Builds the value byte by byte, most significant first, which works on any host byte order and at
// any alignment. Seven zero bytes followed by 0x05 give 5; with 0x01 0x00 as the last two bytes
// the result is 256.
uint64_t Big64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted by 24
// as a plain int would run into the sign bit.
uint32_t Big32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The data file name of a reference header, when it is one file name of the chunk folder:
// terminated within its field, not empty, no folder separator and no way up or out. A
// name read from media is never trusted to lead anywhere else.
bool DataFileNameFromRefHdr(const unsigned char* field, std::string& name) {
    // The search for the terminator stops at the field's 128 bytes, so a name that fills the field
    // without a zero is refused instead of being read on into the fields behind it.
    const void* end = std::memchr(field, '\0', kRefHdrNameSize);
    if (end == nullptr) return false;
    name.assign(reinterpret_cast<const char*>(field), static_cast<const unsigned char*>(end) - field);
    // The test for two dots looks anywhere in the name, so "a..b" is refused along with "..". A
    // single dot inside a name, as in "a.b", passes.
    if (name.empty() || name == "." || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return false;
    }
    return true;
}

// False (logged) before Init made the two file readers.
bool Bound(CBufferedFileReader* metaData, CBufferedFileReader* data, _TlLogDef* logDef, const char* tag) {
    // The open methods call this before they touch either reader and return -2 when it fails, the
    // code for a failure that does not condemn the chunk.
    if (metaData != nullptr && data != nullptr) return true;
    TLlog(logDef, 1, "%s: The reader is not bound to a chunk.", tag);
    return false;
}

}  // namespace

// The readers stay null until Init makes them, and the all-ones volume and chunk ids stand for
// "not bound". Init's shortcut tests the pointers as well as the ids, so a fresh object cannot
// pass for a bound one.
CSIFile::CSIFile(_TlLogDef* logDef)
    : m_pMetaDataReader(nullptr),
      m_pDataReader(nullptr),
      m_hUserToken(0),
      m_uVolumeId(~0u),
      m_ullChunkId(~0ull),
      m_pLogDef(logDef),
      m_ullMetaBlockSize(0),
      m_uSIVersion(0),
      m_uSFileNumber(0),
      m_ullLastSeekOffset(0),
      m_bFlag(false),
      // The log definition carries no job id of its own here; the map logs under 0.
      m_CompactionMap(nullptr, 0) {}

CSIFile::~CSIFile() { DeInit(); }

// Binds the object to one chunk: it stores the parameters, builds the folder and metadata names,
// and makes the readers if they are missing. No file is opened here; that is left to the
// OpenDataFile methods. When the same volume and chunk are already bound, the call returns before
// looking at params or flag, so changed values of these are not taken over.
int CSIFile::Init(CFSInitParams* params, unsigned long long chunkId, unsigned int volumeId, bool flag) {
    // Bound already (and not undone by DeInit since): nothing changes.
    if (volumeId == m_uVolumeId && chunkId == m_ullChunkId && m_pMetaDataReader != nullptr && m_pDataReader != nullptr) {
        return 0;
    }
    if (params == nullptr) return -1;
    // The readers are thrown away only when both mount path ids are set and differ, and the
    // storage kind calls for it. Going from id 3 to id 7 with the same type, neither cloud nor
    // subtype 4, keeps the reader objects; a different type replaces them. An id of 0 on either
    // side skips the whole test.
    if (params->iMountPathID != 0 && m_InitParams.iMountPathID != 0 && params->iMountPathID != m_InitParams.iMountPathID) {
        // File objects are made for one kind of storage: another kind needs new ones.
        if (params->iType != m_InitParams.iType || params->iType == CFSInitParams::FS_TYPE_CLOUD ||
            params->iSubType == 4) {
            DeInit();
        }
    }
    // A metadata file left open belongs to the chunk it was opened for; reading on in it
    // after binding to another chunk would hand out that chunk's tags.
    if (m_pMetaDataReader != nullptr) m_pMetaDataReader->Close();
    // The parameters must be stored before the readers are made further down, since both readers
    // are constructed from this member and not from the caller's struct.
    m_InitParams = *params;
    m_hUserToken = static_cast<unsigned long long>(params->user.hToken);
    m_ullChunkId = chunkId;
    m_uVolumeId = volumeId;
    m_bFlag = flag;
    // A data file of the previous chunk may still be open in a reader that was kept. Clearing the
    // number keeps OpenDataFile_4 from reusing that file when the new chunk has a container with
    // the same number.
    m_uSFileNumber = 0;

    m_sWorkingChunkDirName = convertSlashes(params->host.sPath.c_str());
    m_sWorkingChunkDirName = CKoPath::Append(m_sWorkingChunkDirName, SingleInstancer_FS::GetVolumeDirName(volumeId));
    m_sWorkingChunkDirName = CKoPath::Append(m_sWorkingChunkDirName, SingleInstancer_FS::GetChunkDirName(chunkId));
    m_sChunkDirName = m_sWorkingChunkDirName;
    m_sMetaDataFileName = CKoPath::Append(m_sChunkDirName, SingleInstancer_FS::GetChunkMetadataName(chunkId));

    if (m_pMetaDataReader == nullptr) m_pMetaDataReader = new CBufferedFileReader(&m_InitParams);
    if (m_pDataReader == nullptr) m_pDataReader = new CBufferedFileReader(&m_InitParams);
    return 0;
}

// Releases both readers, which this object owns. The data file is closed first, while its reader
// still exists, and the pointers are nulled so that a second call, such as the destructor's after
// an explicit one, finds nothing to delete. The ids stay as they are; the null pointers are what
// makes the next Init bind again.
int CSIFile::DeInit() {
    CloseDataFile();
    if (m_pMetaDataReader != nullptr) {
        m_pMetaDataReader->Close();
        delete m_pMetaDataReader;
        m_pMetaDataReader = nullptr;
    }
    delete m_pDataReader;
    m_pDataReader = nullptr;
    return 0;
}

// The map is dropped together with the file because it describes the offsets of that one file;
// kept, it would translate offsets of the next file wrongly. The container number is left alone
// here, which is why OpenDataFile_4 also checks that the reader is valid before it reuses a file.
int CSIFile::CloseDataFile() {
    if (m_pDataReader != nullptr && m_pDataReader->IsValid()) m_pDataReader->Close();
    m_CompactionMap.Reset();
    m_sDataFileName.clear();
    return 0;
}

// The length leaves out the terminating zero, so this is a test for a leading "/qv/glus": a folder
// below "/qv/gluster1" matches too. Before Init the folder name is empty and the answer is false.
bool CSIFile::IsGlusterPath() const {
    return m_sChunkDirName.compare(0, sizeof kGlusterPrefix - 1, kGlusterPrefix) == 0;
}

// Turns a caller's flags into those for a data file. Zero becomes the read-only set, and the
// library's own read bit is removed and replaced by it while the other bits are kept. Flags
// without that bit go through as given. Cloud storage adds its direct-read flag in each case.
int CSIFile::DataOpenFlags(int flags) const {
    // Callers may still name the read-only open by the file library's own value; here
    // that bit would ask for a folder.
    if (flags == 0 || (flags & kLibraryOpenRead) != 0) flags = (flags & ~kLibraryOpenRead) | kReadFlags;
    if (m_InitParams.IsFSTypeCloud()) flags |= FSOPEN_CLOUD_READ_DIRECT;
    return flags;
}

// Sorts a failure into the two codes callers act on: -1 when the error counts as a reason to mark
// the chunk bad, -2 when it does not. The error is also kept in m_LastError. The path is part of
// the decision, so it matters which one a caller hands in. A copy of the parameters is passed
// because the check takes a pointer it could write through.
int CSIFile::ChunkCheck(const char* tag, const CKoError& err, const std::string& path) {
    m_LastError = err;
    const int mmError = MMS2BaseError::ConvertToMMError(err);
    CFSInitParams params = m_InitParams;
    if (IsMarkChunkBadMMError(mmError, &params, path, nullptr)) return -1;
    TLlog(m_pLogDef, 1, "%s: IsMarkChunkBadMMError returned FALSE for Err =[%d], Path =[%s].", tag, mmError,
          path.c_str());
    return -2;
}

// Runs an open or check and turns a TlException into -2, so an exception by itself does not count
// against the chunk. The body must set the flag right after its CImpersonator is constructed,
// since the flag is how the handler tells a failed change of identity from a failure in the work
// itself. Other exception types pass through.
template <class Body>
int CSIFile::Guarded(const char* tag, Body body) {
    bool identityTaken = false;
    try {
        return body(identityTaken);
    } catch (const TlException& e) {
        // By the time the handler runs, unwinding has destroyed the body's impersonator, so the
        // logging and the error set here happen under the original identity.
        if (!identityTaken) {
            TLlog(m_pLogDef, 1, "%s: Caught exception in impersonation", tag);
            m_LastError = FXErrorUtil::ErrorErrNo(CSIFILE_LOC, 1326, "User impersonation failure");
        } else {
            TLlog(m_pLogDef, 1, "%s: Exception thrown. %s", tag, e.getMessage());
            // An exception without a positive errno is stored as EIO, so that m_LastError does not
            // end up holding a failure with error number zero.
            m_LastError = FXErrorUtil::ErrorErrNo(CSIFILE_LOC, e.getErrno() > 0 ? e.getErrno() : EIO,
                                                  "Exception: %s", e.getMessage());
        }
        return -2;
    }
}

// Opens a file in up to three stages: the plain open, repeated for EBADF on gluster paths; then,
// if recover is set, the repair of an interrupted compaction; then one last open. Data files are
// opened with recover set and the metadata file without it. callerHoldsLock is handed on to the
// repair and has no effect when no repair is run.
CKoError CSIFile::OpenWithRetry(CBufferedFileReader* reader, const std::string& path, int flags, int mode,
                                bool recover, bool callerHoldsLock) {
    static const char* const kTag = "OpenWithRetry";
    if (reader == nullptr) return FXErrorUtil::ErrorErrNo(CSIFILE_LOC, EBADF, "No file reader");
    const bool gluster = IsGlusterPath();
    int attempts = gluster ? kGlusterAttempts : 1;
    CKoError err;
    // A chunk's files are opened by their names below its chunk folder: a link in the
    // folder's place would lead the reads to files of whoever put it there.
    struct stat folder;
    // The check applies to paths that begin with the chunk folder and looks at the folder entry
    // itself, not at its parents. If lstat fails, for example because the folder does not exist,
    // the open below goes ahead and reports its own error.
    if (!m_sChunkDirName.empty() && path.compare(0, m_sChunkDirName.size(), m_sChunkDirName) == 0 &&
        ::lstat(m_sChunkDirName.c_str(), &folder) == 0 && S_ISLNK(folder.st_mode)) {
        TLlog(m_pLogDef, 1, "%s: the chunk folder [%s] is a symbolic link: it is not followed", kTag,
              m_sChunkDirName.c_str());
        return FXErrorUtil::ErrorErrNo(CSIFILE_LOC, ELOOP, "The chunk folder [%s] is a symbolic link: it is not followed",
                                       m_sChunkDirName.c_str());
    }
    while (attempts-- > 0) {
        err = reader->Open(path.c_str(), flags, mode);
        // Success, a path outside gluster, or an error other than EBADF ends the loop at once, so
        // waiting is limited to the one error that is worth repeating here.
        if (!err.IsError() || !gluster || !FXErrorUtil::IsErrNo(err, EBADF)) break;
        KOSLEEP(kGlusterPauseMs);
    }
    if (!err.IsError() || !recover) return err;

    CFileInterface* file = reader->GetFileInterface();
    // The repair should work with the parameters the file object itself carries; the members stand
    // in when the reader has no file object after the failed open.
    CFSInitParams params = file != nullptr ? file->GetInitParams() : m_InitParams;
    CKoError recovered =
        SingleInstancer_FS::RecoverCompactableFileByParams(params, path.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr,
                                                           callerHoldsLock);
    // From here on the caller sees the repair's error and no longer that of the first open, so
    // ChunkCheck judges the chunk by the failed repair.
    if (recovered.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot recover .compact data file [%s], error=%s", kTag, path.c_str(),
              recovered.AsString().c_str());
        return recovered;
    }
    return reader->Open(path.c_str(), flags, mode);
}

// Keeps a metadata file that is already open, which lets several objects of one chunk be read
// without reopening it. The read position is then wherever the last use left it, so both callers
// seek to an absolute offset afterwards. They also call this while impersonating, because the open
// needs the user's rights.
int CSIFile::OpenMetaDataFile(const char* tag) {
    if (m_pMetaDataReader->IsValid()) return 0;
    CKoError err = OpenWithRetry(m_pMetaDataReader, m_sMetaDataFileName, kReadFlags, kReadMode, false, false);
    if (!err.IsError()) return 0;
    TLlog(m_pLogDef, 1, "%s: Cannot open the metadata file [%s], error=%s", tag, m_sMetaDataFileName.c_str(),
          err.AsString().c_str());
    return ChunkCheck(tag, err, m_sMetaDataFileName);
}

// Needs the data file open and m_sDataFileName set. The message must take exactly three strings,
// in the order tag, file name and error. path is not loaded from; it is what ChunkCheck judges the
// failure by, and OpenDataFile_4 passes the chunk folder there. A failure leaves the data file
// open.
int CSIFile::LoadCompactionMap(const char* tag, const char* message, const std::string& path) {
    m_CompactionMap.SetSFilePath(m_sDataFileName.c_str());
    CKoError err = SFileCompactionMapReader::GetCompactionMap(m_pDataReader->GetFileInterface(), m_CompactionMap);
    if (!err.IsError()) return 0;
    TLlog(m_pLogDef, 1, message, tag, m_sDataFileName.c_str(), err.AsString().c_str());
    return ChunkCheck(tag, err, path);
}

// Opens the chunk's metadata file and the object's own data file, then leaves the metadata reader
// at the object's first tag. The data reader is not positioned here; Seek does that. Version 0
// makes ReadMetaData take its bytes from the metadata file.
int CSIFile::OpenDataFile_5(unsigned long long afileOffset, unsigned long long metaOffset, int objectNumber,
                            unsigned long long objectOffset, bool dedupData) {
    static const char* const kTag = "CSIFile::OpenDataFile_5";
    if (!Bound(m_pMetaDataReader, m_pDataReader, m_pLogDef, kTag)) return -2;
    CloseDataFile();
    m_uSIVersion = 0;
    // The container number names an open container only while one is open: a later open
    // of that container must not take this data file for it.
    m_uSFileNumber = 0;
    // The name is built after CloseDataFile, which clears this member.
    m_sDataFileName = CKoPath::Append(
        m_sWorkingChunkDirName,
        SingleInstancer_FS::GetSIFileName(afileOffset, metaOffset, objectNumber, objectOffset, dedupData));
    TLlog(m_pLogDef, 2, "%s: Going to open %s data file. Metadata file = %s", kTag, m_sDataFileName.c_str(),
          m_sMetaDataFileName.c_str());
    return Guarded(kTag, [&](bool& identityTaken) -> int {
        {
            // The inner block ends the impersonation once both files are open and the map is
            // loaded. The probing below works on handles that are already open and needs no path
            // access as the user.
            CImpersonator impersonator(m_hUserToken);
            identityTaken = true;
            int rc = OpenMetaDataFile(kTag);
            if (rc != 0) return rc;
            CKoError err = OpenWithRetry(m_pDataReader, m_sDataFileName, DataOpenFlags(0), kReadMode, true, false);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Cannot open the data file [%s], error=%s", kTag, m_sDataFileName.c_str(),
                      err.AsString().c_str());
                return ChunkCheck(kTag, err, m_sDataFileName);
            }
            rc = LoadCompactionMap(kTag, "%s: Cannot get compaction map from data file [%s], error=%s",
                                   m_sDataFileName);
            if (rc != 0) return rc;
        }

        // The chunk header fills one volume block; the first tag header behind it tells
        // the block size the chunk was written with.
        m_ullMetaBlockSize = 0;
        // Tries the sizes from small to large and stops at the first match. For a chunk written
        // with 65536-byte blocks, the bytes at 32768 do not match, those at 65536 do, and the
        // larger sizes are not tried. A read cut short by the end of a small file is no error; it
        // just fails the comparison.
        for (unsigned long long size : kMetaBlockSizes) {
            CKoError err = m_pMetaDataReader->Seek(size, 0, nullptr);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1,
                      "%s: Failed to seek to offset [%08X] within the metadata file., Object Number [%d], error=%s",
                      kTag, static_cast<unsigned int>(size), objectNumber, err.AsString().c_str());
                m_LastError = err;
                return -1;
            }
            char magic[8] = {};
            unsigned int got = 0;
            err = m_pMetaDataReader->Read(magic, sizeof magic, &got);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Failed to read tag header from offset [%08X], error=%s", kTag,
                      static_cast<unsigned int>(size), err.AsString().c_str());
                return ChunkCheck(kTag, err, m_sDataFileName);
            }
            if (got == sizeof magic && std::memcmp(magic, kTagHeaderMagic, sizeof magic) == 0) {
                m_ullMetaBlockSize = size;
                break;
            }
        }
        if (m_ullMetaBlockSize == 0) {
            TLlog(m_pLogDef, 1, "%s: Cannot determine the chunk block size. Metadata [%s]", kTag,
                  m_sMetaDataFileName.c_str());
            return -1;
        }
        // objectOffset counts from behind the chunk header, so the block size is added: with
        // 65536-byte blocks, object offset 1000 lies at 66536 in the file.
        CKoError err = m_pMetaDataReader->Seek(m_ullMetaBlockSize + objectOffset, 0, nullptr);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1,
                  "%s: Failed to seek to offset [%llu] within the metadata file [%s], Object Number [%d], error=%s",
                  kTag, objectOffset, m_sMetaDataFileName.c_str(), objectNumber, err.AsString().c_str());
            m_LastError = err;
            return -1;
        }
        return 0;
    });
}

// Follows a reference: the header at metaOffset in the metadata file names the data file and the
// offset of the data in it. On success the metadata reader stands just behind the reference header
// and the data reader just behind the checked data header, so ReadMetaData and ReadData can go on
// from there without a Seek.
int CSIFile::OpenDataFile_1(unsigned long long metaOffset) {
    static const char* const kTag = "CSIFile::OpenDataFile_1";
    if (!Bound(m_pMetaDataReader, m_pDataReader, m_pLogDef, kTag)) return -2;
    CloseDataFile();
    m_uSIVersion = 1;
    m_uSFileNumber = 0;
    TLlog(m_pLogDef, 2, "%s: Going to open [%s] Metadata file and seek to offset [%llu]", kTag,
          m_sMetaDataFileName.c_str(), metaOffset);
    return Guarded(kTag, [&](bool& identityTaken) -> int {
        CImpersonator impersonator(m_hUserToken);
        identityTaken = true;
        int rc = OpenMetaDataFile(kTag);
        if (rc != 0) return rc;
        CKoError err = m_pMetaDataReader->Seek(metaOffset, 0, nullptr);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu], error=%s", kTag, metaOffset, err.AsString().c_str());
            m_LastError = err;
            return -1;
        }
        unsigned char refHdr[kRefHdrSize] = {};
        unsigned int got = 0;
        err = m_pMetaDataReader->Read(refHdr, sizeof refHdr, &got);
        // A read cut short by the end of the file is not an error to the reader, so it is made one
        // here. Otherwise the zeros left in the buffer would be taken for header fields.
        if (!err.IsError() && got != sizeof refHdr) {
            err = FXErrorUtil::ErrorMM(CSIFILE_LOC, SFILE_ERR_BAD_MAP,
                                       "Only %u bytes of the reference header at offset %llu", got, metaOffset);
        }
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot read from offset [%llu]. File [%s], error=%s", kTag, metaOffset,
                  m_sMetaDataFileName.c_str(), err.AsString().c_str());
            return ChunkCheck(kTag, err, m_sMetaDataFileName);
        }
        const unsigned long long dataOffset = Big64(refHdr + kRefHdrDataOffsetAt);
        // Only a primary record's header should ever be linked to; a reader still tries.
        if (Big32(refHdr + kRefHdrIsPrimaryAt) != 1) {
            TlAssertFailed("ntohl (SIRefHdr.Recs.IsPrimary) == 1", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        }
        std::string name;
        // The name is checked before it is joined to the chunk folder, and a bad one gives -1
        // directly without going through ChunkCheck.
        if (!DataFileNameFromRefHdr(refHdr + kRefHdrNameAt, name)) {
            TLlog(m_pLogDef, 1,
                  "%s: The reference header at offset [%llu] of [%s] names no data file of the chunk folder", kTag,
                  metaOffset, m_sMetaDataFileName.c_str());
            m_LastError = FXErrorUtil::ErrorMM(CSIFILE_LOC, SFILE_ERR_BAD_MAP,
                                               "Damaged data file name in the reference header at offset %llu",
                                               metaOffset);
            return -1;
        }

        m_pDataReader->Close();
        m_sDataFileName = CKoPath::Append(m_sChunkDirName, name);
        TLlog(m_pLogDef, 3, "%s: Going to open [%s] data file and seek to offset [%llu]", kTag,
              m_sDataFileName.c_str(), dataOffset);
        err = OpenWithRetry(m_pDataReader, m_sDataFileName, DataOpenFlags(0), kReadMode, true, false);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot open the data file [%s]. Metadata Offset [%llu], Data Offset [%llu], error=%s",
                  kTag, m_sDataFileName.c_str(), metaOffset, dataOffset, err.AsString().c_str());
            return ChunkCheck(kTag, err, m_sDataFileName);
        }
        rc = LoadCompactionMap(kTag, "%s: Cannot get compaction map from data file [%s], error=%s", m_sDataFileName);
        if (rc != 0) return rc;

        // The header holds a logical offset. Without a map the file was not compacted and the
        // offset applies as it is; with one it is translated, and kNoOffset means that the range
        // is no longer in the file. That marker must be caught before the seek, which would take
        // it for a real position.
        const uint64_t physical = m_CompactionMap.Empty() ? dataOffset : m_CompactionMap.GetPhysicalOffset(dataOffset, false);
        if (physical == CSFileCompactionMap::kNoOffset) {
            TLlog(m_pLogDef, 1, "%s: Invalid logical offset [%llu] encountered. File [%s].", kTag, dataOffset,
                  m_pDataReader->GetFileInterface()->GetPath().c_str());
            m_CompactionMap.Dump(3, "Invalid logical offset");
            return -1;
        }
        err = m_pDataReader->Seek(physical, 0, nullptr);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1,
                  "%s: Cannot seek to offset [%llu] in data file [%s]. Logical offset, [%llu]. Metadata Offset [%llu], "
                  "error=%s",
                  kTag, static_cast<unsigned long long>(physical), m_sDataFileName.c_str(), dataOffset, metaOffset,
                  err.AsString().c_str());
            m_LastError = err;
            return -1;
        }
        SDataHeader header;
        got = 0;
        err = m_pDataReader->Read(&header, sizeof header, &got);
        if (!err.IsError() && got != sizeof header) {
            err = FXErrorUtil::ErrorMM(CSIFILE_LOC, SFILE_ERR_BAD_MAP, "Only %u bytes of the data header", got);
        }
        if (err.IsError()) {
            TLlog(m_pLogDef, 1,
                  "%s: Cannot read the header from the data file [%s]. Metadata Offset [%llu], Data Offset [%llu], "
                  "error=%s",
                  kTag, m_sDataFileName.c_str(), metaOffset, dataOffset, err.AsString().c_str());
            return ChunkCheck(kTag, err, m_sDataFileName);
        }
        // The signature is the proof that name, offset and map together led to the start of a data
        // record. A wrong offset would otherwise go unnoticed and hand out bytes from the middle
        // of other data.
        if (!header.HasMagic()) {
            char found[8] = {};
            // Seven bytes go into a zeroed array of eight, so the text stays terminated for the
            // log whatever the file holds.
            std::memcpy(found, header.szMagic, 7);
            TLlog(m_pLogDef, 1,
                  "%s: Cannot validate the signature in the data file. Found [%s]. File [%s], Metadata Offset [%llu] "
                  "Data Offset [%llu]",
                  kTag, found, m_sDataFileName.c_str(), metaOffset, dataOffset);
            return -1;
        }
        return 0;
    });
}

// Opens a container, or keeps the one in hand when the same non-zero number is asked for again;
// flags and callerHoldsLock have no effect in that case. Version 2 makes ReadMetaData read from
// the container, which holds tags and data alike, so the metadata file is not opened here. The
// data reader still has to be positioned with Seek.
int CSIFile::OpenDataFile_4(unsigned int /*objectNumber*/, unsigned int containerNumber, unsigned int flags,
                            bool callerHoldsLock) {
    static const char* const kTag = "CSIFile::OpenDataFile_4";
    if (!Bound(m_pMetaDataReader, m_pDataReader, m_pLogDef, kTag)) return -2;
    if (containerNumber == m_uSFileNumber && m_uSFileNumber != 0 && m_pDataReader->IsValid()) {
        m_uSIVersion = 2;
        return 0;
    }
    CloseDataFile();
    m_uSIVersion = 2;
    return Guarded(kTag, [&](bool& identityTaken) -> int {
        CImpersonator impersonator(m_hUserToken);
        identityTaken = true;
        m_sDataFileName = CKoPath::Append(m_sChunkDirName, SingleInstancer_FS::GetSFileContainerName(containerNumber));
        TLlog(m_pLogDef, 2, "%s: Going to open [%s] data file.", kTag, m_sDataFileName.c_str());
        CKoError err = OpenWithRetry(m_pDataReader, m_sDataFileName, DataOpenFlags(static_cast<int>(flags)), kReadMode,
                                     true, callerHoldsLock);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot open data file [%s], SysErr=%d, Err=%X:%s", kTag, m_sDataFileName.c_str(),
                  0, static_cast<unsigned int>(err.GetErrorCode()), err.AsString().c_str());
            return ChunkCheck(kTag, err, m_sChunkDirName);
        }
        const int rc =
            LoadCompactionMap(kTag, "%s: Cannot get compaction map from data file [%s], error=%s", m_sChunkDirName);
        if (rc != 0) {
            // The container stays open without its map: it must not pass for an open
            // container the next time this number is asked for.
            m_uSFileNumber = 0;
            return rc;
        }
        // The number is set last, after both the open and the map have succeeded, because it is
        // what lets the next call skip both steps.
        m_uSFileNumber = containerNumber;
        return 0;
    });
}

// Passes on the codes of both steps unchanged, so besides -1 and -2 a caller can get
// SFILE_ERR_NO_OFFSET from Seek. The container stays open when the seek fails, and another offset
// in it can be tried without a new open.
int CSIFile::OpenDataFileAndSeek(unsigned int objectNumber, unsigned int containerNumber,
                                 unsigned long long logicalOffset, unsigned int flags) {
    static const char* const kTag = "CSIFile::OpenDataFileAndSeek";
    int rc = OpenDataFile_4(objectNumber, containerNumber, flags, false);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: Cannot open data file", kTag);
        return rc;
    }
    rc = Seek(logicalOffset);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu]", kTag, logicalOffset);
        return rc;
    }
    return 0;
}

// Checks a container by its path and size without opening it, so the data file in use and its
// position are not disturbed. Storage other than the plain type is reported as valid without a
// look at the file.
int CSIFile::IsSFileValid(unsigned int containerNumber) {
    static const char* const kTag = "CSIFile::IsSFileValid";
    if (m_pDataReader == nullptr || m_pDataReader->GetFileInterface() == nullptr) {
        TLlog(m_pLogDef, 1, "%s: The reader is not bound to a chunk.", kTag);
        return -2;
    }
    if (m_pDataReader->GetFileInterface()->GetInitParams().iType != CFSInitParams::FS_TYPE_PLAIN) return 0;
    return Guarded(kTag, [&](bool& identityTaken) -> int {
        CImpersonator impersonator(m_hUserToken);
        identityTaken = true;
        const std::string path =
            CKoPath::Append(m_sChunkDirName, SingleInstancer_FS::GetSFileContainerName(containerNumber));
        struct stat st;
        CKoError err = CKoFile::Stat(path.c_str(), &st);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot access data file [%s], SysErr=%d, Err=%X:%s", kTag, path.c_str(), 0,
                  static_cast<unsigned int>(err.GetErrorCode()), err.AsString().c_str());
            return ChunkCheck(kTag, err, m_sChunkDirName);
        }
        // A container must hold at least one data header: a file exactly that long passes and one
        // byte less gives -1. The cast keeps the comparison signed.
        if (st.st_size < static_cast<off_t>(sizeof(SDataHeader))) {
            TLlog(m_pLogDef, 1, "%s: Sfile [%s] is empty, size=%llu", kTag, path.c_str(),
                  static_cast<unsigned long long>(st.st_size));
            return -1;
        }
        return 0;
    });
}
