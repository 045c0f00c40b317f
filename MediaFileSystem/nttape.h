#pragma once
// The tape media objects: archive files written to and read from a SCSI tape drive
// through the tape drive front end (TLScsiTapeDrive).
//
// Tape layout: every archive file is one tape file of whole volume blocks, ended by one
// file mark; a chunk file is followed by its chunk map trailer file. The media manager
// counts the files of a volume (the label is the first); the next archive file starts
// after that many marks. A mount finds the append position from that count and the
// media manager's cached mark (confirmed against the last chunk map trailer); a restore
// positions at the file mark of the archive file it opens.
//
// One class, TapeMediaFs, holds all of it; the directly attached drive (nt_fs_tape) and
// the drive reached for an NDMP host (ndmp_fs_tape, ndmpTape.h) differ only through the
// TapeFsPolicy they are built with, so that the two cannot drift apart.
//
// The bodies are split by concern:
//   nttape.cpp           construction, drive object, InitSpecific, reservations,
//                        hardware encryption, re-initialisation
//   nttapeIO.cpp         WriteToMedia, ReadFromMedia, CloseSpecific, accounting
//   nttapePosition.cpp   CreateSpecific, OpenSpecific, append validation, LocateChunk
#include <cstdint>
#include <string>
#include <vector>

#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/EvEvent.h"
#include "platform/base/Tlc.h"

class TLScsiTapeDrive;
struct MMTapeChunkOpening;

// Error numbers of the tape media objects.
enum : int {
    TAPEFS_ERR_POSITION_BACKWARDS = 972,
    TAPEFS_ERR_SERIAL_MISMATCH = 973,
    TAPEFS_ERR_VERIFY_MEDIA = 759,
    TAPEFS_ERR_NO_FILE_COUNT = 30029,
    TAPEFS_ERR_TRAILER_KEY = 30070,
    // The medium loaded, or a file on it, is not what this site wrote there.
    TAPEFS_ERR_WRONG_MEDIUM = 30092,
};

// The label (media header) of a medium as read from tape.
struct TapeLabelOnMedia {
    int volId = 0;
    long long createTime = 0;
};
// The ids a chunk header names.
struct TapeChunkHeaderIds {
    uint64_t fileId = 0, chunkSeqNo = 0, fileMark = 0;
    uint32_t volumeId = 0;
    int version = 0;
};
// Parsers of records from tape (`size` bytes, not closed): true when the bytes are such
// a record. DescribeTapeRecord names what a record is, for messages.
bool ParseTapeMediaLabel(const char* bytes, size_t size, TapeLabelOnMedia& out);
bool ParseTapeChunkHeaderIds(const char* bytes, size_t size, TapeChunkHeaderIds& out);
std::string DescribeTapeRecord(const char* bytes, size_t size);

// Reasons a tape volume is marked full.
enum : int {
    TAPEFS_FULL_END_OF_MEDIA = 42001,
    TAPEFS_FULL_WRITE_PROTECTED = 42008,
    TAPEFS_FULL_FILEMARK_MISMATCH = 42009,
    TAPEFS_FULL_VALIDATION_FAILED = 42033,
};

// Option bits of the reservation's OML record and of the drive details record.
enum : unsigned {
    TAPEFS_OML_CHECK_SERIAL = 0x20000,
    TAPEFS_OML_TAPE_ALERTS = 0x80000,
    TAPEFS_OML_PERSISTENT_RESERVE = 0x1000000,
    TAPEFS_OML_CLEAN_ON_CRC = 0x2000000,
    TAPEFS_DRIVE_SCSI2_RESERVE = 0x2,
    TAPEFS_DRIVE_DETECT_WORM = 0x8,
};

// Where the NDMP variant departs from the directly attached drive.
struct TapeFsPolicy {
    const char* name;                 // "nt_fs_tape" or "ndmp_fs_tape": log tags
    bool ndmp;                        // NDMP texts reach the drive factory
    int persistentReserveTries;       // 3 direct, 1 NDMP
    bool writeRetry;                  // WriteRetrySupported
    bool driveEncryption;             // hardware-encryption operations and trailer keys
    bool locateChunk;                 // searches chunk map trailers after a stray mark
    bool crcCleaningOption;           // OML bit 0x2000000 and position checking
    bool wormDetectionOption;         // WORM detection follows the drive details bit
    bool fullAccounting;              // 790, 793 and 843 counted as well as 762 and 764
    bool markFullAtLogicalEnd;        // logical end of tape marks the volume full
    bool endOfDataCheck;              // after a forward, the append mark must be the last
    bool appendProof;                 // the file before the append point is the site's, none after it
};

class TapeMediaFs : public media_fs {
public:
    TapeMediaFs(_JobContext* jobContext, int mediaType, const char* devicePath, const TapeFsPolicy& policy,
                const char* ndmpHost = "", const char* ndmpText2 = "", const char* ndmpText3 = "");
    ~TapeMediaFs() override;

    // Builds the drive object; 0 or -1.
    int Construct(bool unused = false);

    // ---- overrides of media_fs
    void closeDeviceHandle() override;
    int WriteRetrySupported() override { return m_policy.writeRetry ? 1 : 0; }
    int InitSpecific() override;
    int CreateSpecific(const MediaFSArchiveFileId_t* id) override;
    int OpenSpecific(const MediaFSArchiveFileId_t* id) override;
    int CloseSpecific(long markType) override;
    long WriteToMedia(const char* data, long size, int* endOfMedia) override;
    long ReadFromMedia(char* buffer, long size) override;
    long GetMarkType() const override { return m_markType; }
    int UpdateNumPhysicalBytes(long long writeTimeSeconds) override;
    int getFreeSpaceFromMedia(unsigned long long&) override { return -1; }
    long long GetRemainingSpace() override;
    int ReInitializeMedia() override;
    int InitCatalogOperationOnMedia(int) override { return 0; }
    int RepositionMediaForWrite(bool& retryAgain) override;
    bool isHardWareEncryptionSupported() override;
    int enableHardwareEncryption(unsigned int keyLength, unsigned char* key) override;
    int disableHardwareEncryption() override;
    int LocateChunk(long long chunkId) override;

    // ---- positioning and validation
    int OpenAndPrepareNtTapeFileSystem();
    int IsMediaAndPositionValid();
    int verifyMediaUsingOML() { return 0; }
    int verifyMediaUsingChunkMapTrailer();
    int VerifyPositionOnTapeForRestore() { return -1; }
    bool IsCurrentPositionEndOfValidData(bool& anotherFileMark);
    void ResetFileMarkerOnMedia();

    void setHardwareEncryptionKey(const TlcBucket& key) { m_hardwareEncryptionKey = key; }
    TlcBucket getHardwareEncryptionKey() const { return m_hardwareEncryptionKey; }
    void setFlagForTrailerValidation(int flag) { m_trailerValidationFlag = flag; }
    int getFlagForTrailerValidation() const { return m_trailerValidationFlag; }
    // Whether the end-of-data check after an append forward is on (NDMP only; positive = on).
    void SetEndOfDataCheck(int value) { m_endOfDataCheck = value; }

    TLScsiTapeDrive* drive() { return m_pScsiTapeDrive; }
    const std::string& reservationKey() const { return m_reservationKey; }

    // Longest search of LocateChunk: empty reads and file marks passed before it gives up.
    static constexpr int kLocateMaxEmptyReads = 16;
    static constexpr int kLocateMaxFileMarks = 64;
    // The most records one SPACE command passes (its count is 24 bits, signed).
    static constexpr long long kMostRecordsASpace = 0x7FFFFF;

protected:
    // Takes the drive's last error: its text into the drive error text, the number
    // converted to a media-manager number (returned).
    int takeDriveError();
    // Records an error number as the last error; with `copyText` the drive error text
    // becomes the last-error text too.
    void recordError(int error, bool copyText);
    // Reads the append point's position into m_writeBlock.
    void startWritePosition();
    // At a file's close: false, with the error recorded, when the drive's position is not
    // where this object's writes put it (another program rewound the tape, positioned it
    // or wrote to it meanwhile).
    bool writePositionHolds();
    // Where the drive does not tell its block position: at a file's close, true when
    // the file's first block stands after its file mark counted from the beginning of
    // the tape, the file holds as many records as this object put there, and its own
    // mark follows them; else false, the error recorded.
    bool closedFileProven();
    // Records that the tape was moved under the job (`what` says how it was found); false.
    bool failMovedUnderJob(const std::string& what);
    // The blocks a write of `written` bytes put on tape, in the drive's block mode.
    long long blocksOnTape(unsigned long written) const;
    // Takes the drive's "medium may have changed" meant for this job's initiator.
    void takeMediumChangedAttention();
    // After a failed reservation: true when the drive refused the command as unknown (a
    // drive without reservations), said once per drive and process.
    bool driveTakesNoReservations();
    // After a failed reservation: when another holder has the drive (45002), the error
    // text says that the drive is in use, reserved by another job or host.
    void reportReservedByAnother();
    // A write the drive answered BUSY (or that it is becoming ready) was not carried out:
    // true after the wait before the next try, as many tries as a refused backup mount
    // gets (the site's mount retries, each after the mount retry sleep); false when they
    // have run out, the transient cause then in the error text.
    bool waitOutBusyDrive(int& tries);
    // Formats the error string and logs it at `level`.
    void errorString(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Soft-error accounting of one failure on `path` (0 append, 1 restore, 2 write, 3 read).
    void accountError(int error, int path);
    void releaseDrive();
    // The chunk map trailer in `block` (one volume block), parsed after the filler is cut.
    bool parseTrailerBlock(char* block, ChunkMapTrailerInfo& info);
    // Reads the drive's position into m_lastTapePosition when position checking is on;
    // false (recorded) on failure or when the tape went backwards.
    bool checkTapePosition(const char* line);
    // Rewinds, checks the label, and spaces to the append point after mark c; a drive
    // failure on the way (DriveFailedToRead) is tried again from the beginning of the
    // tape. 0, -2 when the label check refused (recorded), else -1 (the drive's error
    // left to take).
    int forwardForAppend(long long c);
    // A drive error that says nothing of what the tape holds (a medium or hardware error,
    // a CRC failure, a busy drive): such a failure may pass when the drive tries again,
    // where the end of data or a file mark is what the tape holds there.
    static bool DriveFailedToRead(int error);
    // How often a read or space of the append's proof is tried before its failure stands.
    static constexpr int kAppendDriveTries = 3;
    // A block the drive took in two records at its early warning (the part it kept, then
    // the rest written after it) read back whole; true with `got` = `size` when the
    // failed read of `size` bytes met such a block.
    bool rejoinSplitBlock(char* buffer, long size, unsigned long& got);
    // After a read failed on a record of another length than asked for: true when the
    // record there is of another size than the block read (the block size given does
    // not match the tape's), with that named in the error and the number 763.
    bool refuseOtherBlockSize(int err, long size);
    // Whether the drive tells the tape's block position (READ POSITION); a drive that
    // does not, or cannot be asked, is moved back only by way of the beginning of tape.
    bool driveKnowsBlockPosition();
    // Whether WORM detection is on and the drive holds a WORM medium (recorded with the
    // volume); and the append position at such a tape's end of data.
    bool wormMediumLoaded();
    int forwardToWormEndOfData(long long c);
    const char* tag(const char* op) const;

    // ---- identities (nttapeIdentity.cpp)
    // The tape stands at its beginning: reads the label and holds it against the one the
    // site wrote (when the mount names one). 0, or -1 (TAPEFS_ERR_WRONG_MEDIUM, or the
    // drive's error when it could not read).
    int checkMediumLabel();
    // An open of the chunk recorded under `fileMark` (its file lies after the mark before
    // it): the first read holds the chunk header against it.
    void expectChunkAt(const MediaFSArchiveFileId_t* id, long long fileMark);
    // The first bytes read of the chunk expected; false (recorded) when they are not its
    // header.
    bool checkChunkHeader(const char* bytes, unsigned long got);
    // The first read of a chunk that met the end of the tape's data (773) before any
    // byte: the chunk is not on this medium where the site wrote it (an older copy of
    // the medium ends before it). Refuses the medium and answers true then. (A file mark
    // there is left to the relocation through the chunk's trailer.)
    bool refuseMissingChunk(int err, unsigned long got);
    // The tape stands at the append point after mark c, found by counting or confirmed
    // already (`lastFileProven`): the file before it must be this site's last on the
    // medium, and the end of data must follow. A refusal marks the volume full, but not
    // one for a file the drive failed to read: that says nothing of the medium.
    int proveAppendPoint(long long c, bool lastFileProven);
    // Reads the first block of the file before the append point into `block` (`got` 0
    // where the file is empty or the tape ends there). 0; 1 when the drive failed to move
    // there or read it each time it tried (DriveFailedToRead: `error` its number,
    // m_driveErrorText its text); -1 when the tape could not be moved there otherwise.
    int readFileBeforeAppendPoint(long long c, std::vector<char>& block, unsigned long& got, int& error);
    bool isOwnLastFile(char* block, unsigned long got, long long c, std::string& found);
    int returnToAppendPoint(long long c);
    // Files follow the append point after mark c, or a place that cannot be read: 1 when
    // all of it is what a job of this site that died left before it was counted (each
    // file its own at its mark, and named by the site's records as a chunk opened there
    // and never committed, or as the trailer of one; the last one possibly without its
    // mark, or ended by a torn end: a record that cannot be read with nothing readable
    // after it, at a mark the records name in the same way), the tape back at the append
    // point; 0 when it is not (`found` says what is there; `keepMedium` true when it is
    // no proof that the medium is another's: the site's records do not know files of its
    // own, or a read error); -1 when the drive failed (recorded). `lastFile`: the first
    // block of the file before the append point, as read (empty when not read).
    // `appendAt`: the append point, c, or c + 1 where the file after mark c is the chunk
    // map trailer, with its mark, of the counted chunk before it: that trailer is the
    // medium's account that the chunk closed, and is never written over.
    int deadJobsFilesFollow(long long c, const std::vector<char>& lastFile, std::string& found, bool& keepMedium,
                            long long& appendAt);
    // After a read that met a medium error in the file after mark `mark`: 1 when nothing
    // readable follows the place (spacing over the next file mark fails each time it is
    // tried from `mark`, or the end of data follows that mark at once), 0 when something
    // does, -1 when the drive failed otherwise (recorded).
    int nothingReadableFollows(long long mark);
    // A file of this site's after the counted ones (`block` its first block, read after
    // mark `mark`): true when the site's records name it as a chunk opened on this volume
    // at that mark and never committed, or as the trailer of such a chunk; else false,
    // `found` saying what the records hold.
    bool recordsNameLeftover(char* block, unsigned long got, long long mark, std::string& found);
    // A file after mark `mark` whose first record is none this system writes: 1 when the
    // site's records name a chunk opened there, never committed, whose job died; -1 when
    // they name one that was committed or whose job went on (`found` saying so); 0 when
    // they name none (`found` left as it is).
    int recordsNameFileWithoutHeader(long long mark, std::string& found);
    // A record after mark `mark` that cannot be read, with nothing readable after it:
    // true when the site's records say a job of its own was writing there (a chunk
    // opened at that mark and never committed, or the file before, `before` its first
    // block, is such a chunk and the mark is where its trailer goes); else false, `found`
    // naming the read error, the mark and what the records hold.
    bool recordsNameTornEnd(long long mark, const std::vector<char>& before, const std::string& readError,
                            std::string& found);
    // A chunk the site's records name as opened and never committed: true when nothing
    // else the site keeps says its job went on (the host's records of finished jobs name
    // it not, and could be read); else false, `found` saying so after `what`.
    bool openingsJobDied(const MMTapeChunkOpening& opening, const std::string& what, std::string& found);
    // A chunk file created for writing is recorded with the site, at its file mark,
    // before its first byte goes on tape. 0, or -1 (recorded) when the site could not.
    int recordChunkOpening(const MediaFSArchiveFileId_t* id);
    // Records TAPEFS_ERR_WRONG_MEDIUM with `text` as the last error; -1.
    int refuseMedium(const std::string& text);

    const TapeFsPolicy& m_policy;
    EvEvent m_event;
    std::string m_reservationKey;
    bool m_bMarkDriveCleaningOnCRC = false;
    // The mount asked for TapeAlert (OML option 0x80000): a drive failure is logged with
    // the drive's TapeAlert flags.
    bool m_bLogTapeAlerts = false;
    int m_lastTapePosition = -1;
    // Where this object's writes stand on the tape (the drive's logical block, file
    // marks counted): read at the append point, advanced by every record and file mark
    // written, compared with the drive's own position at every file's close; -1 unknown
    // (a drive that does not report its position, NDMP, fixed blocks).
    long long m_writeBlock = -1;
    // The drive does not report its position: each file is proven at its close by
    // reading back its first block (kept from its first write) from the beginning of the
    // tape.
    bool m_bProveByReadBack = false;
    bool m_bFirstBlockPending = false;
    std::vector<char> m_fileFirstBlock;
    // The records this object put in the file being written (or passed over in it on a
    // write retry): where the drive does not report its position, the file's close counts
    // them on tape, so that a tape moved back inside the file (records written over) is
    // found as well as one moved to another file.
    long long m_fileRecords = 0;
    bool m_bVerifyTapePosition = false;
    TlcBucket m_hardwareEncryptionKey;
    // The key the drive encrypts with, from a successful switch-on to the switch-off: a
    // drive object built again (a write retry) starts with encryption off, and the rest
    // of the file must go on tape under the same key. Wiped when it is given up.
    TlcBucket m_driveDataKey;
    int m_trailerValidationFlag = 0;
    TLScsiTapeDrive* m_pScsiTapeDrive = nullptr;
    long m_markType = 4;
    int m_mediaType = 0;
    int m_implementationType = 0;
    std::string m_ndmpHostName, m_ndmpText2, m_ndmpText3;
    std::string m_driveErrorText;
    bool m_bEndOfFile = false;
    // This object set the drive to fixed blocks of the volume block size (for reading).
    bool m_bFixedBlockSizeSet = false;
    int m_endOfDataCheck = 1;
    // The chunk the last open went to, until its header was read.
    bool m_bChunkHeaderPending = false;
    TapeChunkHeaderIds m_expectedChunk;
    long long m_expectedChunkId = 0;
    // LocateChunk found the expected chunk through its trailer (its chunk id) elsewhere
    // than its recorded mark: the header's mark is not held against the record.
    bool m_bChunkRelocated = false;
    // The cached append position was confirmed against the last trailer on this mount.
    // The first create of this mount found a WORM medium.
    bool m_bWormLoaded = false;
    // The volume whose append point this object proved (0 none).
    int m_appendProvenVolId = 0;
    mutable char m_tagBuffer[96];
};

class nt_fs_tape : public TapeMediaFs {
public:
    static const TapeFsPolicy kPolicy;
    nt_fs_tape(_JobContext* jobContext, int mediaType, const char* devicePath, bool unused = false);
};
