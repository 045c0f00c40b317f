#pragma once
// Readers of deduplicated chunk files.
//
// CBufferedFileReader: a read-only buffered view of one file reached through a file
// object of the file-system access library. Bytes are handed out from one buffer that is
// refilled in whole buffer-sized reads; a read that finds the buffer empty and wants at
// least a buffer's worth goes straight into the caller's memory; a seek inside the
// buffered window costs no file access. The buffer size is the caller's (64 KB by
// default) unless the setting "nBufFileRdrReadSizeKB" of the "Varnhold" section gives
// one for every reader of the process. A failed read or seek leaves the reader at the
// position it had before the call, so that the caller may seek or read again.
// Hold takes a copy of the file's first bytes into memory: from then on the reader
// serves that copy and never reads the file again, so that bytes proven once are the
// bytes every later read hands out, whoever writes to the file meanwhile.
#include "platform/fs/FSInterface.h"
#include "platform/util/AutoMemory.h"
#include "platform/util/KoError.h"
#include "platform/util/KoFile.h"

#include <cstdint>
#include <vector>

class CBufferedFileReader {
public:
    // With parameters the reader gets a file object of its own; without, only Close and
    // destruction are valid.
    explicit CBufferedFileReader(CFSInitParams* params);
    ~CBufferedFileReader();
    CBufferedFileReader(const CBufferedFileReader&) = delete;
    CBufferedFileReader& operator=(const CBufferedFileReader&) = delete;

    // Sizes the buffer (the setting overrides `size`) and empties the window.
    CKoError Init(unsigned int size);
    CKoError Open(const char* path, int flags, int mode);
    CKoError Close();
    // Up to `count` bytes at the current position; fewer (or none) at the end of the file.
    CKoError Read(void* buffer, unsigned int count, unsigned int* read);
    // whence 0 start, 1 current position, 2 end (the size taken at Open); offsets wrap
    // modulo 2^64, so a backward relative seek passes the two's complement.
    CKoError Seek(unsigned long long offset, int whence, CKoFile::offset* previous);
    CKoError Tell(unsigned long long& position);
    bool IsValid();
    CFileInterface* GetFileInterface() { return m_pFile; }
    // Reads the file's first `limit` bytes (fewer when it is shorter) into memory, in one
    // pass from its start; reads and seeks then serve those bytes alone, at the position
    // the reader had, until the next Open or Close. The file's end is then the end of the
    // copy. On failure the reader is as it was.
    CKoError Hold(unsigned long long limit);
    // The bytes Hold took, null while none are held.
    const std::vector<char>* HeldBytes() const { return m_bHeld ? &m_Held : nullptr; }

    unsigned int GetBufferSize() const { return m_uBufSize; }

private:
    CKoError FillInternalBuffer();
    // After a failed file read or seek: the file object put where the window goes on.
    CKoError PlaceFile();
    // Drops the copy Hold took.
    void Release();

    unsigned int m_uBufSize;
    CAutoMemory<char> m_Buffer;
    unsigned int m_uValidBytes;
    unsigned int m_uReadPos;
    bool m_bRefillPending;
    unsigned int m_uPendingSkip;
    unsigned long long m_uBufFileOffset;
    unsigned long long m_uFileSize;
    CFileInterface* m_pFile;
    bool m_bEof;
    // The window describes bytes that went straight to a caller: the buffer does not
    // hold them, so a seek into the window must refill.
    bool m_bWindowNotBuffered;
    // A file read or seek failed: the file object may stand anywhere (a read can fail
    // after it moved on), so the next fill first puts it back where the window says.
    bool m_bFilePosUnknown;
    // Set by Hold: the bytes served and the position within them.
    bool m_bHeld = false;
    std::vector<char> m_Held;
    unsigned long long m_ullHeldPos = 0;
};

// CSIFile: reads the stored data that a link of a deduplicated chunk points to. A reader
// is bound to one chunk folder by Init and holds two buffered readers, one on the chunk
// metadata file and one on a data file. The open operation used decides the layout (the
// SI version) the reader then serves:
//   0  OpenDataFile_5   a per-object data file of the oldest layout; the object's tags
//                       come from the metadata file, its data from the data file
//   1  OpenDataFile_1   a data file named by a 496-byte reference header in the metadata
//                       file; the data begins behind a 16-byte "10DHGAT" signature
//   2  OpenDataFile_4   a container file SFILE_CONTAINER_<NNN> holding many objects; tags
//                       and data both come from the container
// Every data file may have been shrunk by a compactor: its compaction map is loaded with
// it and logical offsets are translated through it. A data file that cannot be opened is
// first repaired from an interrupted compaction and opened once more.
//
// Results of opens, seeks and checks: 0; -1 for a failure that is the chunk's (its
// records are to be marked bad); -2 for one that is not (storage, process, identity);
// Seek also 0x306 for an offset whose data a compaction cut out. Reads return the byte
// count, or 0xFFFFFFFF / 0xFFFFFFFE for -1 / -2. After a failure GetLastError gives the
// failed step's error where the step records one.
//
// A reader has no lock and serves one thread at a time. The bodies are split by concern:
// SIFileOpen.cpp (binding, opens, recovery on open, status check) and SIFileRead.cpp
// (seek, reads, state dump).
#include "MediaFileSystem/SFileCompactionMap.h"
#include "platform/fs/FSInitParams.h"

#include <string>

struct _TlLogDef;

class CSIFile {
public:
    explicit CSIFile(_TlLogDef* logDef);
    virtual ~CSIFile();
    CSIFile(const CSIFile&) = delete;
    CSIFile& operator=(const CSIFile&) = delete;

    // Binds the reader to <mount path>/V_<volume>/CHUNK_<chunk> of `params`; the same
    // volume and chunk again change nothing. -1 without parameters. `flag` is kept only.
    int Init(CFSInitParams* params, unsigned long long chunkId, unsigned int volumeId, bool flag);
    int DeInit();

    // Layout 0: the data file "<S|N>FILE_<afile>-<meta>_<object>-<offset>"; the metadata
    // file is positioned at the first tag header's block + `objectOffset`.
    int OpenDataFile_5(unsigned long long afileOffset, unsigned long long metaOffset, int objectNumber,
                       unsigned long long objectOffset, bool dedupData);
    // Layout 1: the reference header at `metaOffset` of the metadata file names the data
    // file and the object's offset in it.
    int OpenDataFile_1(unsigned long long metaOffset);
    // Layout 2: container `containerNumber`, kept open when it is the one open already.
    // `flags` 0 opens for reading; `callerHoldsLock` is passed on to the recovery.
    int OpenDataFile_4(unsigned int objectNumber, unsigned int containerNumber, unsigned int flags,
                       bool callerHoldsLock);
    int OpenDataFileAndSeek(unsigned int objectNumber, unsigned int containerNumber, unsigned long long logicalOffset,
                            unsigned int flags);
    // -1 for a container under 16 bytes on plain-path storage; other storage is not checked.
    int IsSFileValid(unsigned int containerNumber);

    int Seek(unsigned long long logicalOffset);
    unsigned int ReadMetaData(char* buffer, unsigned int count);
    unsigned int ReadData(char* buffer, unsigned int count);
    int CloseDataFile();
    void ToString();

    unsigned int GetVolumeId() const { return m_uVolumeId; }
    unsigned long long GetChunkId() const { return m_ullChunkId; }
    unsigned int GetSFileNumber() const { return m_uSFileNumber; }
    unsigned int GetSIVersion() const { return m_uSIVersion; }
    const std::string& GetChunkDirName() const { return m_sChunkDirName; }
    const std::string& GetMetaDataFileName() const { return m_sMetaDataFileName; }
    const std::string& GetDataFileName() const { return m_sDataFileName; }
    const CSFileCompactionMap& GetCompactionMap() const { return m_CompactionMap; }
    CKoError GetLastError() const { return m_LastError.Copy(); }

    // Opens `path` through `reader`: three attempts 100 ms apart on a gluster path while
    // the open fails with EBADF; then, when `recover`, a repair of an interrupted
    // compaction of the path and one more open.
    CKoError OpenWithRetry(CBufferedFileReader* reader, const std::string& path, int flags, int mode, bool recover,
                           bool callerHoldsLock);
    // One read; on a gluster path (`gluster` set on return) up to three attempts 100 ms
    // apart while the read fails with EIO or EINVAL.
    CKoError ReadWithRetry(CBufferedFileReader* reader, char* buffer, unsigned int count, unsigned int* read,
                           bool& gluster);

private:
    // The chunk-bad decision for a failed step: records `err` and asks whether the media
    // error, judged with `path`, is the chunk's. -1 yes, -2 no (logged).
    int ChunkCheck(const char* tag, const CKoError& err, const std::string& path);
    // Runs an open or check body, turning a base-library exception into -2 with an
    // errno-class last error; the body sets `identityTaken` once it impersonates.
    template <class Body>
    int Guarded(const char* tag, Body body);
    // Opens the metadata file when it is not open yet (layouts 0 and 1).
    int OpenMetaDataFile(const char* tag);
    // Loads the open data file's compaction map; on failure the chunk check of `path`.
    int LoadCompactionMap(const char* tag, const char* message, const std::string& path);
    bool IsGlusterPath() const;
    int DataOpenFlags(int flags) const;

    CBufferedFileReader* m_pMetaDataReader;
    CBufferedFileReader* m_pDataReader;
    std::string m_sChunkDirName;
    std::string m_sMetaDataFileName;
    std::string m_sDataFileName;
    std::string m_sWorkingChunkDirName;
    unsigned long long m_hUserToken;
    unsigned int m_uVolumeId;
    unsigned long long m_ullChunkId;
    _TlLogDef* m_pLogDef;
    unsigned long long m_ullMetaBlockSize;
    unsigned int m_uSIVersion;
    unsigned int m_uSFileNumber;
    unsigned long long m_ullLastSeekOffset;
    CKoError m_LastError;
    CFSInitParams m_InitParams;
    bool m_bFlag;
    CSFileCompactionMap m_CompactionMap;
};
