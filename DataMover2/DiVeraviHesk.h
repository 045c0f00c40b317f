#pragma once
// The stand-alone disaster-recovery media reader: what the disaster-recovery tool holds
// to walk a medium without the backup database. It owns one data mover (a plain
// DataMoverBase, or a DataMoverSingleInstancer for deduplicated volumes), keeps the
// walk's parameters and forwards every step to one disaster-recovery operation of the
// mover.
//
// A walk: the setters (the access path before InitDiVeravi, which looks for the
// deduplicated-volume marker there), InitRestoreMedia, StartCatalogOperation, then
// GetChunkInformation (or, on tape, FindDataTypeAtCurrentPosition) until done; for a
// chunk to read, SetRestoreChunkInformation with the record that described it, then
// ReadDataFromChunk until the chunk's end.
//
// On tape every step is one file mark and the end file mark bounds the walk; on a disk
// volume each step is the next file of the volume folder's catalog scan.
//
// One thread at a time; the reader takes no lock.
#include <string>

#include "DataMover2/DataWriterAPI.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "platform/mm/MMS2BaseError.h"

class DataMoverBase;
class EvDebug;
struct DiVeraviMetaData;

// Reader types of InitDiVeravi.
enum : int { DIVERAVI_READER_REGULAR = 0, DIVERAVI_READER_SINGLE_INSTANCE = 3 };

// Kinds of record that FindDataTypeAtCurrentPosition reports (1 archive-file header,
// 2 chunk header, 3 archive-file trailer, 4 chunk map trailer) come from the mover.

class DiVeraviHesk : public MMS2BaseError {
public:
    DiVeraviHesk();
    ~DiVeraviHesk() override;
    DiVeraviHesk(const DiVeraviHesk&) = delete;
    DiVeraviHesk& operator=(const DiVeraviHesk&) = delete;

    // Makes the log definition and the mover: 0 regular, 3 single instance. 0 or -1.
    int InitDiVeravi(int readerType);

    void SetAccessPath(const char* path);
    void SetMediaType(int mediaType);
    void SetReadBlockSize(int blockSizeKB);
    void SetStartFileMarker(int fileMark);
    void SetEndFileMarker(int fileMark);
    void SetNDMPInformation(const std::string& host, const std::string& info2, const std::string& info3);

    // Initialises the mover for reading with the given backup-domain id and creates its
    // media object on the access path. 0 or -1.
    int InitRestoreMedia(int quenfieldId);
    // Positions the walk at the starting file mark and starts the media object's catalog
    // scan in the given mode. 0 or -1.
    int StartCatalogOperation(int mode);
    // What lies at the next file mark; `done` is set when the walk is over. 0 or -1.
    int GetChunkInformation(DiVeraviMetaData& meta, bool& done);
    // Tape only: the kind of record at the next file mark; `done` as above. 0 or -1.
    int FindDataTypeAtCurrentPosition(int& type, bool& done);
    // Makes the chunk that `meta` describes the chunk to read and opens it. 0 or -1.
    int SetRestoreChunkInformation(DiVeraviMetaData& meta);
    // The next tag of the open chunk: its network-order header and data into `buffer`
    // (at least PIPE_LINE_TAG_MAX_SIZE bytes), its host-order header into `tag`. `end`
    // is set at the chunk's end (and the chunk closed). 0 or -1; a tag whose data fails
    // the CRC stored with it, or a chunk that lost a CRC, fails with 30074.
    int ReadDataFromChunk(char* buffer, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER& tag);
    // Sets the stop flag; no operation of the reader reads it.
    void StopReader();
    // Destroys the mover and the log definition.
    void Destroy();

    // What the walk is set to (for the tool and tests).
    DataMoverBase* GetDataMover() const { return m_pDataMover; }
    int GetFileMarkerCounter() const { return m_nFileMarkerCounter; }
    bool IsStopRequested() const { return m_bStop; }
    const std::string& GetAccessPath() const { return m_sAccessPath; }

private:
    _TlLogDef* m_pLogDef;
    DataMoverBase* m_pDataMover;
    int m_nMediaType;
    std::string m_sAccessPath;
    int m_nReadBlockSizeKB;
    int m_nStartFileMarker;
    int m_nEndFileMarker;
    bool m_bStop;
    int m_nCatalogStarted;
    int m_nFileMarkerCounter;
    std::string m_sNdmpHost;
    std::string m_sNdmpInfo2;
    std::string m_sNdmpInfo3;
    bool m_bNdmp;
    EvDebug* m_pDebug;
};
