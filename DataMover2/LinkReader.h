#pragma once
// CLinkReader: reads one chunk metadata file of a deduplicated chunk front to back and
// hands out its link records.
//
// The metadata file holds a chunk header of unfixed size (the volume block size of the
// store; 0 asks Open to find the first tag header by probing 32 KiB .. 4 MiB), then a
// stream of 96-byte pipeline tag headers, each followed by its data. Link tags
// (PL_DM_SI_LINK) carry one 208-byte link record that stands for an object stored in a
// container file; every other tag carries its data in place. The reader skips
// everything but links and keeps its position in three coordinates (SLookAheadOffset:
// metadata-file offset, archive-file offset, offset of the last file header). A link
// stands for the physical size of its object in the archive file, any other tag for its
// own 96 + data bytes.
//
// Users: the look-ahead link reader's read-ahead thread (which positions the reader with
// Seek after every Open) and the deduplicating mover's database reconstruction reader
// (which reads every link of a chunk). Both build it with their mover and the CRC
// switch off. A reader serves one thread at a time and takes no lock; its index seek
// asks the mover, which takes the mover's own lookup lock.
//
// Results: 0 success, -1 failure with GetLastMMErrorCode() telling why (a media-manager
// error number: 1204 also when no tag starts at a wanted offset or the file ends before
// it, 87 for an offset outside the chunk); end of file is no failure (1). After a
// failure the next Seek positions the file again, even at the position the reader
// already names. Records returned point into the reader and stay valid until its next
// read; they are as stored (network byte order).
//
// Calling order: construct, SetChunkHeaderSize, Open, optionally SetStopAtEof, Seek,
// then GetNextLink until it answers non-zero; Open may be called again for another file
// on the same reader; Close and destruction at the end.
#include <cstdint>
#include <string>

#include "DataMover2/LookAheadOffset.h"
#include "MediaFileSystem/SIFile.h"
#include "include/PipeLineTagHeader.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/EvDebug.h"
#include "platform/fs/FSInitParams.h"
#include "platform/perf/Counters.h"

class DataMoverSingleInstancer;

class CLinkReader {
public:
    // Error numbers the reader sets besides those of the file it reads.
    enum : int {
        LINK_READER_ERR_DAMAGED = 1204,     // no first tag header, a short tag header, a bad link size
        LINK_READER_ERR_TAG_MAGIC = 30017,  // a tag header without its magic
        LINK_READER_ERR_LINK_CRC = 30074,   // a link whose CRC does not match (CRC switch on)
    };
    // Chunk header probe bounds of Open (chunk header size 0).
    static constexpr uint32_t kFirstProbeSize = 32768;
    static constexpr uint32_t kLastProbeSize = 4194304;
    // The largest tag data the reader accepts before it looks at a link's size.
    static constexpr uint32_t kMaxTagDataSize = 65536;

    // A stand-alone reader (no mover): everything but the index seek, which needs the
    // mover's chunk metadata index. `log` may be null (the reader's own log is used).
    CLinkReader(CFSInitParams params, EvDebug* log, bool checkCrc);
    // A reader bound to `mover`: its counters hang under the mover's counter group and
    // Seek consults the mover (cloud-laptop client, chunk metadata index).
    CLinkReader(DataMoverSingleInstancer* mover, CFSInitParams params, EvDebug* log, bool checkCrc);
    ~CLinkReader();
    CLinkReader(const CLinkReader&) = delete;
    CLinkReader& operator=(const CLinkReader&) = delete;

    // Opens `path` (closing any file open before) and leaves it at the first tag header;
    // [startOffset, endOffset) are the archive-file offsets the chunk holds. The position
    // becomes {chunk header size, startOffset, unset}. 0 or -1.
    int Open(const std::string& path, uint64_t startOffset, uint64_t endOffset);
    // Positions the reader so that the next tag read is the one at `wanted.AfOffset`:
    // directly by wanted.MdOffset when set, else through the chunk metadata index when
    // wanted.FsOffset is set, else (or when the index has no answer) by scanning tags,
    // rewinding to the first tag when the target lies behind. 0 or -1.
    int Seek(const SLookAheadOffset& wanted);
    // Reads tags until a link. 0: `link` points to the link record (as stored); 1: end of
    // the metadata file; 2: an end-of-file tag (0x82) was passed while stop-at-EOF is set;
    // -1: error. With every result but 0 `link` is null.
    int GetNextLink(SILinkHdr*& link);

    // The steps GetNextLink and Seek are made of.
    // The next 96-byte tag header: 0 read, 1 end of file, -1 error.
    int ReadTagHeader();
    // Consumes the current tag's data (reads a link, skips anything else): 0 or -1.
    int SkipTagData();
    // Reads the current link tag's data into the link record: 0 or -1.
    int ReadLinkData();
    // Looks for the next tag magic byte by byte from the file position and leaves the
    // file there: 0 found, 1 end of file, -1 error. The position record is not changed.
    int ScanForNextTagHdr();
    // Closes the metadata file when one is open; 0.
    int Close();

    SILinkHdr* GetCurLink() { return &m_CurLink; }
    _PIPE_LINE_TAG_HEADER* GetTagHdr() { return &m_TagHdr; }
    SLookAheadOffset GetOffset() const { return m_CurOffset; }
    uint64_t GetFsHdrOffset() const { return m_CurOffset.FsOffset; }
    int GetLastMMErrorCode() const { return m_iLastMMError; }
    const std::string& GetPath() const { return m_sPath; }
    uint32_t GetChunkHeaderSize() const { return m_uChunkHdrSize; }

    void SetStopAtEof(bool stop) { m_bStopAtEof = stop; }
    // Every later Open must find the file of device `device` and inode `inode` under the
    // path it is given (the metadata file the restore has open and held against the
    // site's record), or fails: a name pointed at another file meanwhile is not read.
    void RequireFile(uint64_t device, uint64_t inode) {
        m_bRequireFile = true;
        m_ullRequiredDevice = device;
        m_ullRequiredInode = inode;
    }
    // Bytes before the first tag header; 0 lets Open find them. Kept for later Opens.
    void SetChunkHeaderSize(uint32_t size) { m_uChunkHdrSize = size; }

private:
    void InitCommon(const CFSInitParams& params, EvDebug* log, bool checkCrc);
    // Last error := the media-manager number of a file error; -1.
    int FileFailed(const CKoError& err);
    // Last error := `mmError`, the position lost; -1.
    int Failed(int mmError);
    // The current tag's data size (stored size when non-zero, else buffer size).
    uint32_t CurTagDataSize() const;
    uint32_t CurTagType() const;
    // The file position for a failure message; -1 (logged) when it cannot be taken.
    long long FilePositionForLog(const char* tag);
    // Finds the first tag header at the probe sizes; 0 or -1.
    int ProbeChunkHeader();
    // The tag-by-tag part of Seek: reads forward (rewinding first when the target lies
    // behind) until the position reaches `afOffset`; 0, or -1 when it passes it.
    int ScanTo(uint64_t afOffset);
    // One line at level 1 to the reader's log, written only while the look-ahead log
    // level is above `above`.
    void Log(int above, const char* format, ...) __attribute__((format(printf, 3, 4)));

    CPtr<CAvgRateCounter> m_pReadCtr;        // "MdRead": tag-header and link-data reads, with bytes
    CPtr<CAvgRateCounter> m_pSeekCtr;        // "MdSeek": direct file seeks of Seek
    CPtr<CAvgRateCounter> m_pSeekReadCtr;    // "MdSeekRead": the tag-by-tag scan of Seek
    CPtr<CAvgRateCounter> m_pGetOffsetCtr;   // "MdGetOffset": the metadata-index lookup of Seek
    SILinkHdr m_CurLink;                     // last link read, as stored
    _PIPE_LINE_TAG_HEADER m_TagHdr;          // last tag header read, as stored
    CBufferedFileReader m_MetaFile;          // buffered read-only view of the metadata file
    std::string m_sPath;                     // path of the open metadata file
    EvDebug* m_pLog;                         // the log given at construction, else m_OwnLog
    EvDebug m_OwnLog;
    SLookAheadOffset m_CurOffset;            // position of the next tag header
    int m_iLastMMError;
    DataMoverSingleInstancer* m_pDataMover;  // owning mover; null for a stand-alone reader
    bool m_bStopAtEof;
    // A step failed part way: the file may stand anywhere inside the tag the position
    // record names, so the next Seek positions the file whatever the record says.
    bool m_bPositionLost;
    uint32_t m_uChunkHdrSize;                // bytes before the first tag; 0 = probe at Open
    uint64_t m_StartOffset;                  // archive-file offsets the chunk holds: [start, end)
    uint64_t m_EndOffset;
    int64_t m_llJobId;
    CCounters* m_pCountersRoot;              // owned; only a reader without a mover has one
    CPtr<CCounterGroup> m_pCtrGroup;         // the group holding the four counters
    bool m_bCheckCrc;
    bool m_bCloud;                           // the mount path is on cloud storage
    bool m_bRequireFile = false;             // RequireFile: the file each Open must find
    uint64_t m_ullRequiredDevice = 0;
    uint64_t m_ullRequiredInode = 0;
};
