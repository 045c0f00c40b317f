// The stand-alone disaster-recovery reader's front end (see DiVeraviHesk.h). Each step
// forwards to one disaster-recovery operation of the mover (DataMoverDiVeravi.cpp).
#include "DataMover2/DiVeraviHesk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DiVeravi.h"
#include "DataMover2/DiVeraviRecords.h"
#include "platform/base/EvDebug.h"

namespace {

// The file whose presence in the access path marks a volume as deduplicated. InitDiVeravi uses it
// to set up the single-instance mover, InitRestoreMedia to refuse a volume the regular reader
// can't handle.
const char kDedupVolumeMarker[] = ".tlsivolume";
const int kDebugModule = 1412221247;

// Both ends of the range count as tape, so 1 and 9000 are tape while 0 and 9001 are not. The
// constructor leaves the media type at 0, so until SetMediaType is called the reader behaves as
// for non-tape media.
bool IsTapeMediaType(int mediaType) { return mediaType >= 1 && mediaType <= 9000; }

// The marker file of a deduplicated volume in the access path. Paths are taken with
// either separator; on this platform the marker is joined with a slash, so that a path
// given as "dir" or "dir/" (or "dir\") finds "dir/.tlsivolume".
std::string DedupMarkerPath(const std::string& accessPath) {
    std::string path = accessPath;
    for (char& c : path) {
        // Only this local copy is converted: "\mnt\vol" is looked up as "/mnt/vol/.tlsivolume",
        // while InitRestoreMedia passes the mover the path as the caller gave it.
        if (c == '\\') c = '/';
    }
    if (path.empty() || path.back() != '/') path += '/';
    return path + kDedupVolumeMarker;
}

// Any kind of entry counts, and a symbolic link is followed. A failed stat for any reason, a
// missing permission included, reads as "not there".
bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Usable only inside member functions, as it reads m_pLogDef. That pointer is null before
// InitDiVeravi and again after Destroy, and the setters log through it in either state.
#define DRLOG(level, ...) TLlog(m_pLogDef, (level), __VA_ARGS__)

DiVeraviHesk::DiVeraviHesk()
    : m_pLogDef(nullptr),
      m_pDataMover(nullptr),
      m_nMediaType(0),
      m_nReadBlockSizeKB(0),
      m_nStartFileMarker(2),
      m_nEndFileMarker(-1),
      m_bStop(false),
      m_nCatalogStarted(0),
      m_nFileMarkerCounter(0),
      m_bNdmp(false),
      m_pDebug(nullptr) {}

// Releases the same objects as Destroy. After an explicit Destroy the pointers are null, so
// nothing is released twice.
DiVeraviHesk::~DiVeraviHesk() {
    if (m_pDataMover != nullptr) {
        m_pDataMover->Destroy(nullptr);
        delete m_pDataMover;
        m_pDataMover = nullptr;
    }
    delete m_pDebug;
    m_pDebug = nullptr;
    delete m_pLogDef;
    m_pLogDef = nullptr;
}

// Has to succeed before InitRestoreMedia, which returns -1 without a mover. The log definition is
// made on the first call and kept by later ones; only the mover is replaced. The old mover is gone
// before the reader type is looked at, so a call with an unsupported type leaves no mover at all.
int DiVeraviHesk::InitDiVeravi(int readerType) {
    if (m_pLogDef == nullptr) {
        m_pLogDef = new (std::nothrow) _TlLogDef();
        if (m_pLogDef == nullptr) return -1;
        InitTLlog(m_pLogDef, "DiVeravi", "nDREADER", static_cast<long>(::getpid()));
    }
    // A second initialisation replaces the mover of the first.
    if (m_pDataMover != nullptr) {
        m_pDataMover->Destroy(nullptr);
        delete m_pDataMover;
        m_pDataMover = nullptr;
    }

    if (readerType == DIVERAVI_READER_REGULAR) {
        DRLOG(1, "Instantiating the datamover in regular mode");
        m_pDataMover = new (std::nothrow) DataMoverBase();
    } else if (readerType == DIVERAVI_READER_SINGLE_INSTANCE) {
        DRLOG(1, "Instantiating the datamover in single instance mode");
        if (m_pDebug == nullptr) m_pDebug = new (std::nothrow) EvDebug(kDebugModule, 0, 0, "");
        // The marker is looked for once, here, and the answer is fixed in the mover's constructor.
        // SetAccessPath must therefore come before InitDiVeravi for this reader type; a path set
        // later doesn't change the choice.
        const bool dedupDevice = FileExists(DedupMarkerPath(m_sAccessPath));
        m_pDataMover = new (std::nothrow) DataMoverSingleInstancer(dedupDevice, false);
    } else {
        DRLOG(1, "The Dr Reader type [%d] is not supported \n", readerType);
    }
    // Reached with a null mover both when the allocation failed and when the reader type was not
    // supported; the caller gets -1 for either.
    if (m_pDataMover == nullptr) {
        DRLOG(1, "Failed to alloacate memory for the new DataMoverBase \n");
        return -1;
    }
    return 0;
}

// Only stores the path; a null pointer is kept as an empty one. The mover receives it in
// InitRestoreMedia, so a change after that needs another InitRestoreMedia to reach it.
void DiVeraviHesk::SetAccessPath(const char* path) {
    m_sAccessPath = path != nullptr ? path : "";
    DRLOG(1, "Access Path is  [%s] \n", m_sAccessPath.c_str());
}

void DiVeraviHesk::SetMediaType(int mediaType) {
    m_nMediaType = mediaType;
    DRLOG(1, "Media Type is  [%d] \n", mediaType);
}

void DiVeraviHesk::SetReadBlockSize(int blockSizeKB) {
    m_nReadBlockSizeKB = blockSizeKB;
    DRLOG(1, "Read Block Size [%d] \n", blockSizeKB);
}

void DiVeraviHesk::SetStartFileMarker(int fileMark) {
    m_nStartFileMarker = fileMark;
    // The counter is set here as well because FindDataTypeAtCurrentPosition has no start step of
    // its own and works directly from it. StartCatalogOperation sets it again for the catalog
    // path.
    m_nFileMarkerCounter = fileMark;
    DRLOG(1, "Starting filemarker number is [%d] \n", fileMark);
}

// The last filemark of the range; -1, the initial value, means no upper limit. It is applied to
// tape media only.
void DiVeraviHesk::SetEndFileMarker(int fileMark) {
    m_nEndFileMarker = fileMark;
    DRLOG(1, "Ending filemarker number is [%d] \n", fileMark);
}

void DiVeraviHesk::SetNDMPInformation(const std::string& host, const std::string& info2, const std::string& info3) {
    m_sNdmpHost = host;
    m_sNdmpInfo2 = info2;
    m_sNdmpInfo3 = info3;
    // The host alone decides: with an empty host the other two values are stored but never passed
    // to the mover.
    m_bNdmp = !host.empty();
}

// Prepares the mover in a fixed order: Init, then access path, media type and any NDMP details,
// then the media itself, then the block size. A failing step ends the sequence with -1 and leaves
// the mover allocated, to be released by Destroy, the destructor or the next InitDiVeravi.
int DiVeraviHesk::InitRestoreMedia(int quenfieldId) {
    if (m_pDataMover == nullptr) {
        DRLOG(1, "The DataReader has not been allocated.. InitReader was not called \n");
        return -1;
    }
    // A plain reader would take a deduplicated volume's chunk folders and metadata files
    // for plain chunks: such a volume is refused before anything is read.
    if (!m_pDataMover->IsSingleInstanced() && FileExists(DedupMarkerPath(m_sAccessPath))) {
        char text[1400];
        // A very long access path cuts the message short instead of overrunning the buffer.
        std::snprintf(text, sizeof text,
                      "**ERROR** The volume at [%s] is a deduplicated volume (it holds the marker file %s). The regular "
                      "disaster-recovery reader cannot read it.",
                      m_sAccessPath.c_str(), kDedupVolumeMarker);
        // The error is recorded on the mover and on this object, so it can be fetched from either.
        m_pDataMover->setErrorCode(DM_ERR_NOT_AVAILABLE);
        m_pDataMover->setErrorString(text);
        setErrorCode(DM_ERR_NOT_AVAILABLE);
        setErrorString(text);
        DRLOG(1, "%s \n", text);
        return -1;
    }

    m_pDataMover->SetDataMoverUserApplicationType(DM_USER_APPLN_DR_TOOL);
    DMInitParams params;
    params.mediaGroupId = 0;
    params.quenfieldId = quenfieldId;
    params.appId = 0;
    params.streamId = 0;
    params.archiveGroupId = 0;
    params.copyId = 0;
    params.secondCopyId = 0;
    params.writeMode = false;
    params.spareFlag = false;
    params.jobId = 0;
    params.isAuxCopyWriter = false;
    params.isAuxCopy = false;
    if (m_pDataMover->Init(params, nullptr) != 0) {
        DRLOG(1, "Failed to initialize the DataReader object \n");
        return -1;
    }

    // A writable, null-terminated copy of the path, since c_str() gives read-only characters.
    std::vector<char> path(m_sAccessPath.begin(), m_sAccessPath.end());
    path.push_back('\0');
    m_pDataMover->DiVeraviSetAccessPath(path.data());
    m_pDataMover->DiVeraviSetMediaType(m_nMediaType);
    if (m_bNdmp) {
        DRLOG(1, "NDMP information available.. so it is a NDMP restore \n");
        m_pDataMover->DiVeraviSetNDMPInformation(m_sNdmpHost, m_sNdmpInfo2, m_sNdmpInfo3);
    }
    if (m_pDataMover->DiVeraviInitRestoreMedia() != 0) {
        DRLOG(1, "Failed to init the restore media \n");
        return -1;
    }
    if (m_pDataMover->DiVeraviSetVolumeBlockSize(m_nReadBlockSizeKB) != 0) {
        DRLOG(1, "Failed to set the volume block size \n");
        return -1;
    }
    return 0;
}

int DiVeraviHesk::StartCatalogOperation(int mode) {
    m_nCatalogStarted = 1;
    DRLOG(1, "Initializing the catalog operation... \n");
    if (m_pDataMover == nullptr) {
        DRLOG(1, "The DataReader has not been allocated.. StartCatalogOperation failed \n");
        return -1;
    }
    m_pDataMover->DiVeraviSetStartingFileMarkerNumber(m_nStartFileMarker);
    // Starting again rewinds the count, so a second catalog run covers the same range as the
    // first.
    m_nFileMarkerCounter = m_nStartFileMarker;
    if (m_pDataMover->DiVeraviInitCatalogOperation(mode) != 0) {
        DRLOG(1, "Start Catalog Operation failed on the media \n");
        return -1;
    }
    return 0;
}

int DiVeraviHesk::GetChunkInformation(DiVeraviMetaData& meta, bool& done) {
    done = false;
    // Counted before the check, unlike in FindDataTypeAtCurrentPosition. With start 2 and end 4,
    // the first two calls raise the counter to 3 and 4 and ask the mover; the third raises it to 5
    // and reports the end. A failed call counts too.
    ++m_nFileMarkerCounter;
    if (IsTapeMediaType(m_nMediaType) && m_nEndFileMarker != -1 && m_nFileMarkerCounter > m_nEndFileMarker) {
        done = true;
        DRLOG(1, "The starting filemaker was [%d] and the ending filemarker is [%d] \n", m_nStartFileMarker,
              m_nEndFileMarker);
        DRLOG(1, "Reached the last filemaker in the give range.. \n");
        // The end of the range is a success with done set and meta untouched, so callers must test
        // done before using meta. For other media, or without an end marker, done comes from the
        // mover alone.
        return 0;
    }
    if (m_pDataMover == nullptr) {
        DRLOG(1, "The DataReader has not been allocated.. InitReader was not called \n");
        return -1;
    }
    const int rc = m_pDataMover->DiVeraviGetChunkInformation(meta, done, true);
    if (rc != 0) DRLOG(1, "Failed to get the next chunk information \n");
    return rc;
}

int DiVeraviHesk::FindDataTypeAtCurrentPosition(int& type, bool& done) {
    done = false;
    if (!IsTapeMediaType(m_nMediaType)) {
        // Media other than tape gives done with a result of 0, not an error, and type is left
        // unset.
        done = true;
        DRLOG(1, "The non-cataloged restore is supported only for tape media \n");
        return 0;
    }
    // Compared before counting, so the end marker itself is included: with start 2 and end 4,
    // filemarks 2, 3 and 4 are examined and the fourth call reports the end.
    if (m_nEndFileMarker == -1 || m_nFileMarkerCounter <= m_nEndFileMarker) {
        if (m_pDataMover == nullptr) {
            DRLOG(1, "The DataReader has not been allocated.. InitReader was not called \n");
            return -1;
        }
        DRLOG(1, "Going to determine the data type at filemarker number [%d] \n", m_nFileMarkerCounter);
        const int rc = m_pDataMover->DiVeraviGetMetaDataTypeAtFileMarker(m_nFileMarkerCounter, type, done);
        if (rc != 0) DRLOG(1, "Failed to get Meta Data Type at the filemarker number [%d] \n", m_nFileMarkerCounter);
        // Moves on even after a failure, so the next call tries the following filemark instead of
        // repeating this one.
        ++m_nFileMarkerCounter;
        return rc;
    }
    done = true;
    DRLOG(1, "The starting filemaker was [%d] and the ending filemarker is [%d] \n", m_nStartFileMarker,
          m_nEndFileMarker);
    DRLOG(1, "Reached the last filemaker in the give range.. \n");
    return 0;
}

int DiVeraviHesk::SetRestoreChunkInformation(DiVeraviMetaData& meta) {
    static const char* const kFn = "DiVeravi::SetRestoreChunkInformation";
    if (m_pDataMover == nullptr) {
        DRLOG(1, "The DataReader has not been allocated.. InitReader was not called \n");
        return -1;
    }
    // Closes whatever chunk an earlier call opened, so a caller may switch to another chunk
    // without reading the current one to its end.
    m_pDataMover->DiVeraviClose();
    if (m_pDataMover->DiVeraviSetRestoreChunkInformation(meta) != 0) {
        DRLOG(1, "%s : Failed to set the restore chunk information \n", kFn);
        return -1;
    }
    const int rc = m_pDataMover->DiVeraviOpen();
    if (rc != 0) DRLOG(1, "%s : Failed to open the chunk for DrRestore \n", kFn);
    return rc;
}

// Needs a chunk opened by SetRestoreChunkInformation. Both a failed read and the end of the chunk
// close it, so that call must be made again before more data is read.
int DiVeraviHesk::ReadDataFromChunk(char* buffer, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER& tag) {
    end = false;
    if (m_pDataMover == nullptr) {
        DRLOG(1, "The DataReader has not been allocated.. InitReader was not called \n");
        return -1;
    }
    const int rc = m_pDataMover->DiVeraviReadChunk(buffer, params, end, tag);
    if (rc != 0) {
        DRLOG(1, "[%s] : Failed to read data frm chunk \n", "DiVeravi::ReadDataFromChunk");
        m_pDataMover->DiVeraviClose();
    }
    if (end) m_pDataMover->DiVeraviClose();
    return rc;
}

void DiVeraviHesk::StopReader() {
    m_bStop = true;
    DRLOG(1, "Flag has been set to stop the current operation \n");
}

// The log definition goes last because the messages here still use it. Path, media type and marker
// settings are kept, and InitDiVeravi can build a new mover afterwards.
void DiVeraviHesk::Destroy() {
    DRLOG(1, "Going to delele the DataReader object \n");
    if (m_pDataMover != nullptr) {
        m_pDataMover->Destroy(nullptr);
        delete m_pDataMover;
        m_pDataMover = nullptr;
    }
    DRLOG(1, "Thank you for using the DiVeravi.... \n");
    delete m_pDebug;
    m_pDebug = nullptr;
    delete m_pLogDef;
    m_pLogDef = nullptr;
}
