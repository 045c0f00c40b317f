// Which medium is loaded, and which chunk a tape file holds: the tape media hold every
// identity the tape carries against what the site recorded before they let a byte of
// it go out or write after it.
//
// - The label (the media header in the tape's first file) carries the VolId and the
//   CreateTime the site wrote when it labelled the medium; the site keeps both, and a
//   mount hands them over with the OML record. A restore's first open and an append
//   that counts its way from the beginning of the tape read the label and refuse a
//   medium whose label is another one (another site's medium, another medium of this
//   site, a blank tape, a relabelled one).
// - A chunk's header names its archive file, sequence number, volume and the file mark
//   that ends it: the first read of a chunk holds them against the chunk the open went
//   to, so that a tape whose files moved (a medium swapped, copied or cut short) fails
//   instead of giving another chunk's bytes.
// - Before an append, the file before the append point must be the last file this site
//   wrote there (its chunk map trailer, or the chunk whose trailer never made it), on
//   this very medium (the trailer's unique media id), and nothing may follow the
//   append point: files after it are not this site's to write over. Where that chunk's
//   own trailer follows it uncounted, the append point moves after the trailer.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"

namespace {

// The text of a record from tape, closed: at most `limit` bytes of it.
std::string RecordText(const char* bytes, size_t size, size_t limit = 2048) {
    const size_t n = size < limit ? size : limit;
    const void* nul = std::memchr(bytes, '\0', n);
    return std::string(bytes, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : n);
}

bool StartsWith(const std::string& text, const char* word) {
    const size_t at = text.find_first_not_of(" \n");
    return at != std::string::npos && text.compare(at, std::strlen(word), word) == 0;
}

// What DescribeTapeRecord calls a record that is none of those this system writes.
const char kNoRecordThisSystemWrites[] = "no record this system writes";

}  // namespace

bool ParseTapeMediaLabel(const char* bytes, size_t size, TapeLabelOnMedia& out) {
    const std::string text = RecordText(bytes, size, 1024);
    int headerSize = 0, volId = 0;
    long long createTime = 0;
    if (std::sscanf(text.c_str(), " MEDIA_HEADER_VERSION 1 HeaderSize %d VolId %d CreateTime %lld", &headerSize,
                    &volId, &createTime) != 3)
        return false;
    out.volId = volId;
    out.createTime = createTime;
    return true;
}

bool ParseTapeChunkHeaderIds(const char* bytes, size_t size, TapeChunkHeaderIds& out) {
    const std::string text = RecordText(bytes, size);
    unsigned long headerSize = 0, fileSeq = 0, fileId = 0, seqNo = 0, fm = 0, offset = 0;
    unsigned long long vol = 0;
    if (std::sscanf(text.c_str(),
                    " CHUNK_HEADER_VERSION 2 HeaderSize %lu FileId %lu FileSeqNo %lu ChunkSeqNo %lu ChunkVol %llu "
                    "ChunkVolFM %lu TagHeaderOffset %lu",
                    &headerSize, &fileId, &fileSeq, &seqNo, &vol, &fm, &offset) == 7) {
        out.version = 2;
    } else {
        int version = 0;
        if (std::sscanf(text.c_str(),
                        " CHUNK_HEADER_VERSION %d HeaderSize %lu FileId %lu FileSeqNo %lu ChunkSeqNo %lu ChunkVol %llu "
                        "ChunkVolFM %lu",
                        &version, &headerSize, &fileId, &fileSeq, &seqNo, &vol, &fm) != 7 ||
            (version != 1 && version != 3))
            return false;
        out.version = version;
    }
    out.fileId = fileId;
    out.chunkSeqNo = seqNo;
    out.volumeId = static_cast<uint32_t>(vol);
    out.fileMark = fm;
    return true;
}

std::string DescribeTapeRecord(const char* bytes, size_t size) {
    const std::string text = RecordText(bytes, size);
    TapeChunkHeaderIds ids;
    TapeLabelOnMedia label;
    if (ParseTapeChunkHeaderIds(bytes, size, ids))
        return "chunk " + std::to_string(ids.chunkSeqNo) + " of archive file " + std::to_string(ids.fileId) +
               " of volume " + std::to_string(ids.volumeId) + " at file mark " + std::to_string(ids.fileMark);
    if (ParseTapeMediaLabel(bytes, size, label))
        return "the label VolId " + std::to_string(label.volId) + " CreateTime " + std::to_string(label.createTime);
    if (StartsWith(text, "CHUNK_MAP_TRAILER_VERSION")) return "a chunk map trailer";
    if (StartsWith(text, "MEDIA_TRAILER_VERSION")) return "a media trailer";
    return kNoRecordThisSystemWrites;
}

int TapeMediaFs::refuseMedium(const std::string& text) {
    m_sErrorMessage = text;
    errorString(1, "%s", text.c_str());
    MediaFSSetLastError(TAPEFS_ERR_WRONG_MEDIUM);
    DisplayError(TAPEFS_ERR_WRONG_MEDIUM, 0, "A wrong or moved medium is loaded");
    return -1;
}

int TapeMediaFs::checkMediumLabel() {
    const MMOmlParams* oml = static_cast<const MMOmlParams*>(m_pOmlParams);
    if (m_nMode == MEDIAFS_MODE_STANDALONE || oml == nullptr || !oml->labelKnown) {
        TLlog(m_pLogDef, 1, "No label on record for volume %d: the medium's label is not checked", m_nVolId);
        return 0;
    }
    if (m_pScsiTapeDrive == nullptr || m_ulVolBlockSize == 0) return 0;
    const std::string expected =
        "the label VolId " + std::to_string(oml->labelVolId) + " CreateTime " + std::to_string(oml->labelCreateTime);
    std::vector<char> block(m_ulVolBlockSize + 1, 0);
    unsigned long got = 0;
    std::string found;
    if (m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(block.data()), m_ulVolBlockSize, got) != 0) {
        const int err = takeDriveError();
        if (err != 786 && err != 773) {
            // The drive could not read: that says nothing of the medium.
            TLlog(m_pLogDef, 1, "Encountered the error %s while reading the label of volume %d",
                  m_driveErrorText.c_str(), m_nVolId);
            m_sErrorMessage = "Could not read the label of volume " + std::to_string(m_nVolId) + ": " + m_driveErrorText;
            errorString(1, "%s", m_sErrorMessage.c_str());
            recordError(err, false);
            return -1;
        }
        found = err == 773 ? "a blank tape" : "an empty first file";
    } else {
        TapeLabelOnMedia label;
        if (ParseTapeMediaLabel(block.data(), got, label) && label.volId == oml->labelVolId &&
            label.createTime == oml->labelCreateTime) {
            TLlog(m_pLogDef, 1, "The medium of volume %d holds the label this site wrote (VolId %d CreateTime %lld)",
                  m_nVolId, label.volId, label.createTime);
            return 0;
        }
        found = DescribeTapeRecord(block.data(), got);
    }
    return refuseMedium("Volume " + std::to_string(m_nVolId) + ": the medium in drive " + GetPath() +
                        " is not the one this site labelled (expected " + expected + ", found " + found +
                        "): a wrong or moved medium is loaded");
}

void TapeMediaFs::expectChunkAt(const MediaFSArchiveFileId_t* id, long long fileMark) {
    // A chunk is opened for an archive file of it; an open that names none (a reader of
    // the bare tape) has nothing to hold the header against.
    m_bChunkHeaderPending = id != nullptr && id->type == ARCHIVE_CHUNK && id->archFileId > 0 &&
                            m_nMode != MEDIAFS_MODE_STANDALONE;
    if (!m_bChunkHeaderPending) return;
    m_expectedChunk.fileId = static_cast<uint64_t>(id->archFileId);
    m_expectedChunk.chunkSeqNo = static_cast<uint64_t>(id->chunkSeqNo);
    m_expectedChunk.volumeId = static_cast<uint32_t>(m_nVolId);
    // The header names the file mark the chunk file starts after (the site records the
    // chunk under the next one, the mark that ends it).
    m_expectedChunk.fileMark = static_cast<uint64_t>(fileMark - 1);
    m_expectedChunkId = id->chunkId;
    m_bChunkRelocated = false;
}

bool TapeMediaFs::checkChunkHeader(const char* bytes, unsigned long got) {
    if (!m_bChunkHeaderPending || got == 0) return true;
    m_bChunkHeaderPending = false;
    const TapeChunkHeaderIds& want = m_expectedChunk;
    TapeChunkHeaderIds ids;
    const bool parsed = ParseTapeChunkHeaderIds(bytes, got, ids);
    // A chunk that holds several archive files names the one it began with: the
    // sequence number is held only against the archive file the header names.
    if (parsed && ids.volumeId == want.volumeId && (ids.fileMark == want.fileMark || m_bChunkRelocated) &&
        (ids.fileId != want.fileId || ids.chunkSeqNo == want.chunkSeqNo))
        return true;
    refuseMedium("The tape file at file mark " + std::to_string(want.fileMark) + " of volume " +
                 std::to_string(want.volumeId) + " holds " + DescribeTapeRecord(bytes, got) + ", not chunk " +
                 std::to_string(want.chunkSeqNo) + " of archive file " + std::to_string(want.fileId) +
                 " at file mark " + std::to_string(want.fileMark) + " (chunk " + std::to_string(m_expectedChunkId) +
                 "): a wrong or moved medium is loaded");
    return false;
}

bool TapeMediaFs::refuseMissingChunk(int err, unsigned long got) {
    if (!m_bChunkHeaderPending || got != 0 || err != MM_ERR_TAPE_END_OF_DATA) return false;
    m_bChunkHeaderPending = false;
    const TapeChunkHeaderIds& want = m_expectedChunk;
    const std::string where = "file mark " + std::to_string(want.fileMark) + " of volume " + std::to_string(want.volumeId);
    const std::string chunk = "chunk " + std::to_string(want.chunkSeqNo) + " of archive file " +
                              std::to_string(want.fileId) + " (chunk " + std::to_string(m_expectedChunkId) + ")";
    refuseMedium("The medium in drive " + std::string(GetPath()) + " ends before " + where + ", where " + chunk +
                 " lies: a wrong or moved medium is loaded (an older copy of the medium, say)");
    return true;
}

bool TapeMediaFs::DriveFailedToRead(int error) {
    return error == MM_ERR_TAPE_MEDIUM || error == MM_ERR_TAPE_HARDWARE || error == MM_ERR_TAPE_CRC ||
           error == MM_ERR_TAPE_BUSY || error == MM_ERR_TAPE_NEEDS_CLEANING;
}

int TapeMediaFs::readFileBeforeAppendPoint(long long c, std::vector<char>& block, unsigned long& got, int& error) {
    got = 0;
    error = 0;
    if (m_pScsiTapeDrive == nullptr || m_ulVolBlockSize == 0) return -1;
    for (int tries = 1;; ++tries) {
        got = 0;
        // From the append point back over two marks and on over one; again from the
        // beginning of the tape, where the drive failed before.
        const bool moved = tries == 1 ? m_pScsiTapeDrive->backwardFileMark(2) == 0 &&
                                            m_pScsiTapeDrive->forwardFileMark(1) == 0
                                      : m_pScsiTapeDrive->rewind() == 0 &&
                                            m_pScsiTapeDrive->forwardFileMark(static_cast<unsigned long>(c - 1)) == 0;
        int err = 0;
        if (!moved) {
            err = takeDriveError();
            TLlog(m_pLogDef, 1, "Encountered the error %s while moving to the file before file mark %d (try %d of %d)",
                  m_driveErrorText.c_str(), static_cast<int>(c), tries, kAppendDriveTries);
            if (!DriveFailedToRead(err)) return -1;
        } else {
            if (m_pScsiTapeDrive->SetBlockSize(m_ulVolBlockSize)) m_bFixedBlockSizeSet = true;
            block.assign(m_ulVolBlockSize + 1, 0);
            if (m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(block.data()), m_ulVolBlockSize, got) == 0) {
                m_llFileNumber = c;
                return 0;
            }
            err = takeDriveError();
            TLlog(m_pLogDef, 1, "Encountered the error %s while reading the file before file mark %d (try %d of %d)",
                  m_driveErrorText.c_str(), static_cast<int>(c), tries, kAppendDriveTries);
            got = 0;
            // The end of data, a file mark, a record of another length: what the tape holds.
            if (!DriveFailedToRead(err)) {
                m_llFileNumber = c;
                return 0;
            }
        }
        if (tries == kAppendDriveTries) {
            error = err;
            m_llFileNumber = c;
            return 1;
        }
    }
}

bool TapeMediaFs::isOwnLastFile(char* block, unsigned long got, long long c, std::string& found) {
    const MMOmlParams* oml = static_cast<const MMOmlParams*>(m_pOmlParams);
    const std::string uniqueId = oml != nullptr ? oml->uniqueMediaId : std::string();
    TapeChunkHeaderIds ids;
    if (got == m_ulVolBlockSize && StartsWith(RecordText(block, got), "CHUNK_MAP_TRAILER_VERSION")) {
        ChunkMapTrailerInfo info;
        if (!parseTrailerBlock(block, info)) {
            found = "a chunk map trailer that does not parse";
            return false;
        }
        if (info.VolumeId == m_nVolId && info.FileMarkNumber == c - 1 &&
            std::strncmp(info.uniqueMediaIdString, uniqueId.c_str(), 300) == 0)
            return true;
        found = "the chunk map trailer of chunk " + std::to_string(info.ChunkId) + " of volume " +
                std::to_string(info.VolumeId) + " at file mark " + std::to_string(info.FileMarkNumber) +
                " of the medium [" + info.uniqueMediaIdString + "]";
        return false;
    }
    // A chunk whose trailer was never written (the job ended after the chunk's mark).
    if (got > 0 && ParseTapeChunkHeaderIds(block, got, ids)) {
        if (ids.volumeId == static_cast<uint32_t>(m_nVolId) && ids.fileMark == static_cast<uint64_t>(c - 1)) return true;
        found = DescribeTapeRecord(block, got);
        return false;
    }
    found = got > 0 ? DescribeTapeRecord(block, got) : "no readable block";
    return false;
}

int TapeMediaFs::proveAppendPoint(long long c, bool lastFileProven) {
    if (m_pScsiTapeDrive == nullptr) return -1;
    const std::string volume = "Volume " + std::to_string(m_nVolId);
    std::string refusal;
    // The first block of the file before the append point, as read (empty when it was
    // not read here).
    std::vector<char> lastFile;
    if (c >= 2 && !lastFileProven) {
        const bool encryptedTrailers =
            m_pReserveMount != nullptr && m_pReserveMount->doesVolumeHaveHardwareEncryptedTrailers();
        if (encryptedTrailers && m_trailerValidationFlag != 1) {
            TLlog(m_pLogDef, 1,
                  "The trailers of volume %d are encrypted by the drive and no key is known: the file before file "
                  "mark %d is not read",
                  m_nVolId, static_cast<int>(c));
        } else {
            if (encryptedTrailers && !m_hardwareEncryptionKey.isEmpty()) {
                TlcBucket key = m_hardwareEncryptionKey;
                enableHardwareEncryption(key.getSize(), key.getData());
            }
            std::vector<char> block;
            unsigned long got = 0;
            std::string found;
            int readError = 0;
            const int rc = readFileBeforeAppendPoint(c, block, got, readError);
            if (rc == 1) {
                // The drive failed each time: nothing is known of the file, and nothing of
                // the medium. The error is the job's; the volume takes appends again once
                // the drive reads it.
                const std::string text =
                    volume + ": the file before the append point (file mark " + std::to_string(c) +
                    ") could not be read (" + m_driveErrorText + ", tried " + std::to_string(kAppendDriveTries) +
                    " times): it is not known to be the last one this site wrote on this medium. Nothing is written, "
                    "and the volume is not marked full";
                TLlog(m_pLogDef, 1, "%s", text.c_str());
                m_sErrorMessage = text;
                errorString(1, "%s", text.c_str());
                accountError(readError, 0);
                MediaFSSetLastError(readError);
                return -1;
            }
            const bool read = rc == 0;
            if (read) lastFile.assign(block.begin(), block.begin() + got);
            if (!read) {
                found = "no file mark " + std::to_string(c - 1) + " (" + m_driveErrorText + ")";
            } else if (encryptedTrailers && got == 0) {
                // Under another key than the one known the drive gives nothing back.
                TLlog(m_pLogDef, 1,
                      "The trailer before file mark %d of volume %d cannot be read with the key known: it is not held "
                      "against the site's",
                      static_cast<int>(c), m_nVolId);
            } else if (isOwnLastFile(block.data(), got, c, found)) {
                TLlog(m_pLogDef, 1, "The file before file mark %d is the last one this site wrote on volume %d",
                      static_cast<int>(c), m_nVolId);
                found.clear();
            }
            if (!found.empty()) {
                refusal = volume + ": the file before the append point (file mark " + std::to_string(c) +
                          ") is not the last one this site wrote on this medium (found " + found +
                          "): a wrong or moved medium is loaded, or another site or host wrote to it";
            }
            // Back to the append point: over the mark that ends the file read, or from the
            // beginning of the tape where the head's place is not sure.
            if (refusal.empty() && (got == 0 || !driveKnowsBlockPosition() ||
                                    m_pScsiTapeDrive->forwardFileMark(1) != 0) &&
                returnToAppendPoint(c) != 0)
                return -1;
        }
    }
    bool keepMedium = false;
    if (refusal.empty()) {
        // Nothing may follow the append point but what a job of this site that died left
        // there, as the site's records name it: the next space over a file mark must meet
        // the end of data (part of a file without its mark, as a job that died left it,
        // is this site's own and is written over), else every file after it must be such
        // a job's own.
        std::string found;
        bool deadJobs = false;
        bool follows = false;
        if (m_pScsiTapeDrive->forwardFileMark(1) == 0) {
            follows = true;
        } else {
            const int err = takeDriveError();
            if (err == MM_ERR_TAPE_MEDIUM) {
                // The tape cannot be spaced past a place after the mark: a record torn where
                // a job that died stopped writing, when what comes before it is its own.
                follows = true;
            } else if (err != 773) {
                TLlog(m_pLogDef, 1, "Encountered the error %s while looking past file mark %d", m_driveErrorText.c_str(),
                      static_cast<int>(c));
                recordError(err, true);
                return -1;
            }
        }
        long long appendAt = c;
        if (follows) {
            const int own = deadJobsFilesFollow(c, lastFile, found, keepMedium, appendAt);
            if (own < 0) return -1;
            deadJobs = own == 1;
            if (!deadJobs)
                refusal = volume + ": files follow file mark " + std::to_string(c) +
                          ", the last one this site wrote on this medium: they are not this site's to write over (" +
                          (keepMedium ? "" : "another site or host appended to the medium; ") + "found " + found + ")";
        }
        if (deadJobs) {
            if (appendAt != c) {
                // The first file written is counted with the trailer it follows.
                m_nFilesIncrement += static_cast<int>(appendAt - c);
                m_llFileNumber = appendAt;
                m_llNumFiles = appendAt + 1;
                TLlog(m_pLogDef, 1, "Volume %d counts %d files; the append goes after the chunk map trailer after "
                      "file mark %d, at file mark %d",
                      m_nVolId, static_cast<int>(c), static_cast<int>(c), static_cast<int>(appendAt));
            }
            TLlog(m_pLogDef, 1,
                  "What follows file mark %d on volume %d was left by a job of this site that died before it was "
                  "counted, or is the end of data: it is written over",
                  static_cast<int>(appendAt), m_nVolId);
            m_appendProvenVolId = m_nVolId;
            return 0;
        }
        if (refusal.empty()) {
            if ((!driveKnowsBlockPosition() || m_pScsiTapeDrive->backwardFileMark(1) != 0 ||
                 m_pScsiTapeDrive->forwardFileMark(1) != 0) &&
                returnToAppendPoint(c) != 0)
                return -1;
            TLlog(m_pLogDef, 1, "The end of data follows file mark %d on volume %d", static_cast<int>(c), m_nVolId);
            m_appendProvenVolId = m_nVolId;
            return 0;
        }
    }
    if (keepMedium) {
        // Nothing here says the medium is another's: the site's records may be older than
        // the medium, or the drive could not read a place it may read another time. The
        // volume takes appends again once the records or the drive agree with the medium.
        TLlog(m_pLogDef, 1, "%s. The volume is not marked full", refusal.c_str());
        return refuseMedium(refusal +
                            ". Nothing is written over, and the volume is not marked full: it takes appends again once "
                            "the site's records agree with the medium (the newer records put back) or the drive reads "
                            "there");
    }
    TLlog(m_pLogDef, 1, "%s. Marking the volume full", refusal.c_str());
    if (m_pVolInfo != nullptr) m_pVolInfo->markFull(TAPEFS_FULL_FILEMARK_MISMATCH, m_pJobContext != nullptr ? m_pJobContext->jobId : 0);
    return refuseMedium(refusal);
}

int TapeMediaFs::nothingReadableFollows(long long mark) {
    // A space that meets a medium error may have met the record torn where a job that
    // died stopped writing, which stays torn however often it is passed, or a place the
    // drive failed to pass this once, with files after it: it is tried again from the
    // mark before the end of what was written is taken to lie there.
    constexpr int kSpaceTries = 3;
    for (int tries = 1; m_pScsiTapeDrive->forwardFileMark(1) != 0; ++tries) {
        const int err = takeDriveError();
        if (err == MM_ERR_TAPE_END_OF_DATA) return 1;
        if (err != MM_ERR_TAPE_MEDIUM) {
            recordError(err, true);
            return -1;
        }
        TLlog(m_pLogDef, 1, "Encountered the error %s while spacing over the file after file mark %lld (try %d of %d)",
              m_driveErrorText.c_str(), mark, tries, kSpaceTries);
        if (tries == kSpaceTries) return 1;
        if (returnToAppendPoint(mark) != 0) return -1;
    }
    std::vector<char> block(m_ulVolBlockSize + 1, 0);
    unsigned long got = 0;
    if (m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(block.data()), m_ulVolBlockSize, got) == 0) return 0;
    return takeDriveError() == MM_ERR_TAPE_END_OF_DATA && got == 0 ? 1 : 0;
}

bool TapeMediaFs::recordsNameLeftover(char* block, unsigned long got, long long mark, std::string& found) {
    const std::string what = DescribeTapeRecord(block, got);
    const std::string where = " after file mark " + std::to_string(mark);
    MMTapeChunkOpening opening;
    TapeChunkHeaderIds ids;
    long long expectedMark = mark;
    bool asked = false;
    int64_t trailerChunk = 0;  // the chunk a trailer names
    if (got > 0 && ParseTapeChunkHeaderIds(block, got, ids)) {
        asked = m_pVolInfo != nullptr && m_pVolInfo->tapeChunkOpeningAt(mark, opening) == 0;
        if (asked && opening.known &&
            (opening.afileId != static_cast<int64_t>(ids.fileId) ||
             opening.chunkSeqNo != static_cast<int64_t>(ids.chunkSeqNo)))
            opening.known = false;
    } else {
        ChunkMapTrailerInfo info;
        if (got != m_ulVolBlockSize || !parseTrailerBlock(block, info)) {
            found = what + where + ", which is no chunk or trailer the site's records could name";
            return false;
        }
        // The trailer's chunk file lies right before it.
        expectedMark = static_cast<long long>(info.FileMarkNumber) - 1;
        trailerChunk = info.ChunkId;
        asked = m_pVolInfo != nullptr && m_pVolInfo->tapeChunkOpeningOf(info.ChunkId, opening) == 0;
        if (asked && opening.known && opening.fileMarker != expectedMark) opening.known = false;
    }
    if (asked && !opening.known) {
        // A volume written before the site recorded its openings: the archive manager's
        // records of the chunk stand in for them.
        asked = m_pVolInfo->tapeChunkWithoutOpening(trailerChunk, static_cast<int64_t>(ids.fileId),
                                                    static_cast<int64_t>(ids.chunkSeqNo), opening) == 0;
        if (asked && opening.known)
            TLlog(m_pLogDef, 1,
                  "Volume %d was written before the site recorded the chunks opened on it: %s%s is held against the "
                  "archive manager's records of chunk %lld",
                  m_nVolId, what.c_str(), where.c_str(), static_cast<long long>(opening.chunkId));
    }
    if (!asked) {
        found = what + where + ", which the site's records could not be asked about";
        return false;
    }
    if (!opening.known) {
        found = what + where + ", which the site's records do not name as a chunk this site opened there: the site's "
                "records are older than the medium?";
        return false;
    }
    if (opening.committed) {
        found = what + where + ", chunk " + std::to_string(opening.chunkId) +
                " that the site's records hold committed though the volume's files are counted before it";
        return false;
    }
    if (!openingsJobDied(opening, what + where, found)) return false;
    TLlog(m_pLogDef, 1, "The site opened chunk %lld on volume %d after file mark %lld and never committed it",
          static_cast<long long>(opening.chunkId), m_nVolId, expectedMark);
    return true;
}

int TapeMediaFs::recordsNameFileWithoutHeader(long long mark, std::string& found) {
    MMTapeChunkOpening opening;
    if (m_pVolInfo == nullptr || m_pVolInfo->tapeChunkOpeningAt(mark, opening) != 0 || !opening.known) return 0;
    const std::string what = "a file after file mark " + std::to_string(mark) +
                             " whose first record is no chunk header (written over by the job that opened the chunk "
                             "there, its head moved back by another program?)";
    if (opening.committed) {
        found = what + ", chunk " + std::to_string(opening.chunkId) +
                " that the site's records hold committed though the volume's files are counted before it";
        return -1;
    }
    if (!openingsJobDied(opening, what, found)) return -1;
    TLlog(m_pLogDef, 1,
          "The site opened chunk %lld on volume %d after file mark %lld and never committed it: the file there whose "
          "first record is no chunk header is what its job wrote",
          static_cast<long long>(opening.chunkId), m_nVolId, mark);
    return 1;
}

bool TapeMediaFs::recordsNameTornEnd(long long mark, const std::vector<char>& before, const std::string& readError,
                                     std::string& found) {
    const std::string what = "a record after file mark " + std::to_string(mark) + " that could not be read (" +
                             readError + ") with nothing readable after it";
    MMTapeChunkOpening opening;
    if (m_pVolInfo == nullptr || m_pVolInfo->tapeChunkOpeningAt(mark, opening) != 0) {
        found = what + ", which the site's records could not be asked about";
        return false;
    }
    if (opening.known && !opening.committed) {
        if (!openingsJobDied(opening, what, found)) return false;
        TLlog(m_pLogDef, 1,
              "The site opened chunk %lld on volume %d after file mark %lld and never committed it: the record that "
              "cannot be read there is where it stopped",
              static_cast<long long>(opening.chunkId), m_nVolId, mark);
        return true;
    }
    // Where the file before is a chunk of this site's that it never committed, the mark
    // is where that chunk's trailer goes.
    TapeChunkHeaderIds ids;
    if (!before.empty() && ParseTapeChunkHeaderIds(before.data(), before.size(), ids)) {
        std::vector<char> copy(before);
        std::string chunkBefore;
        if (recordsNameLeftover(copy.data(), static_cast<unsigned long>(copy.size()), mark - 1, chunkBefore)) {
            TLlog(m_pLogDef, 1,
                  "The record that cannot be read after file mark %lld on volume %d is where the trailer of the chunk "
                  "before it goes: it is where the job writing it stopped",
                  mark, m_nVolId);
            return true;
        }
    }
    if (opening.known)
        found = what + ", where the site's records hold chunk " + std::to_string(opening.chunkId) +
                " committed though the volume's files are counted before it";
    else
        found = what + ", which the site's records do not name as a chunk this site opened there: a read error "
                "there is no torn end of this site's (the site's records older than the medium, or another site or "
                "host wrote there?)";
    return false;
}

bool TapeMediaFs::openingsJobDied(const MMTapeChunkOpening& opening, const std::string& what, std::string& found) {
    // The site's records name the chunk as opened and never committed: that proves a job
    // began it, not that the job died. The host keeps records of its own of the jobs it
    // finished; where they name this one, the site's records are the older account.
    const std::string chunk = ", chunk " + std::to_string(opening.chunkId) + " of job " + std::to_string(opening.jobId);
    if (opening.hostState > 0) {
        found = what + chunk + ", which the site's records name as opened and never committed while the host's "
                "records name the job as finished: the site's records are older than the medium";
        return false;
    }
    if (opening.hostState < 0) {
        found = what + chunk + ", which the site's records name as opened and never committed, and the host's records "
                "of its jobs could not be read (" + opening.hostWhy + "): nothing says the job died";
        return false;
    }
    return true;
}

int TapeMediaFs::recordChunkOpening(const MediaFSArchiveFileId_t* id) {
    if (id == nullptr || id->type != ARCHIVE_CHUNK || m_nMode == MEDIAFS_MODE_STANDALONE || m_pVolInfo == nullptr)
        return 0;
    m_pVolInfo->setVolumeId(m_nVolId);
    if (m_pVolInfo->recordTapeChunkOpening(id->chunkId, id->archFileId, id->chunkSeqNo, m_llFileNumber,
                                           m_pJobContext != nullptr ? m_pJobContext->jobId : 0) == 0)
        return 0;
    // Without the record, a job that died in this chunk would leave a file the next
    // append could not tell from another host's: nothing is written without it.
    int number = 0;
    char text[512] = {};
    m_pVolInfo->GetLastError(number, text, sizeof text);
    m_sErrorMessage = "Volume " + std::to_string(m_nVolId) + ": the site could not record chunk " +
                      std::to_string(id->chunkId) + " as opened after file mark " + std::to_string(m_llFileNumber) +
                      " (" + text + "): nothing is written";
    errorString(1, "%s", m_sErrorMessage.c_str());
    MediaFSSetLastError(number != 0 ? number : TAPEFS_ERR_NO_FILE_COUNT);
    return -1;
}

int TapeMediaFs::deadJobsFilesFollow(long long c, const std::vector<char>& lastFile, std::string& found,
                                     bool& keepMedium, long long& appendAt) {
    found.clear();
    keepMedium = false;
    appendAt = c;
    if (m_ulVolBlockSize == 0 || returnToAppendPoint(c) != 0) return -1;
    if (m_pScsiTapeDrive->SetBlockSize(m_ulVolBlockSize)) m_bFixedBlockSizeSet = true;
    std::vector<char> block(m_ulVolBlockSize + 1, 0);
    // A job writes a chunk file and its trailer file between two counts; a few files
    // more than that are no job's leftovers.
    constexpr int kMostFiles = 4;
    bool own = false;
    // The first block of the file before the one read, as read.
    std::vector<char> before = lastFile;
    for (long long mark = c; mark < c + kMostFiles && !own; ++mark) {
        unsigned long got = 0;
        const int rc = m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(block.data()), m_ulVolBlockSize, got);
        const int err = rc != 0 ? takeDriveError() : 0;
        if (err == MM_ERR_TAPE_MEDIUM) {
            // A record torn where the drive stopped writing is the end of what was
            // written: nothing readable may follow it. Where something does, the error
            // is the drive's, not a torn end, and what lies there is not known.
            const std::string readError = m_driveErrorText;
            const int torn = nothingReadableFollows(mark);
            if (torn < 0) return -1;
            // Nothing readable follows: the end of what was written, but not whose. The
            // drive may as well have failed to read another's file that ends the tape.
            if (torn == 1 && recordsNameTornEnd(mark, before, readError, found)) {
                own = true;
                break;
            }
            if (torn == 1) {
                keepMedium = true;
                break;
            }
            found = "a record after file mark " + std::to_string(mark) + " that could not be read (" + readError +
                    ") with readable data after it: a read error there is no torn end";
            keepMedium = true;
            break;
        }
        if (err == MM_ERR_TAPE_END_OF_DATA && mark > c) {
            // The end of data right after the dead job's last mark.
            own = true;
            break;
        }
        if (err != 0 && err != MM_ERR_TAPE_HARDWARE) {
            found = err == MM_ERR_TAPE_FILE_MARK ? "an empty file" : "a file that cannot be read (" + m_driveErrorText + ")";
            break;
        }
        // The trailer parser writes into the block it reads: each check reads its own copy.
        std::vector<char> copy(block);
        const bool trailer = StartsWith(RecordText(copy.data(), got), "CHUNK_MAP_TRAILER_VERSION");
        before.assign(block.begin(), block.begin() + got);
        if (got == 0) {
            found = "a file that cannot be read (" + m_driveErrorText + ")";
            break;
        }
        if (!isOwnLastFile(block.data(), got, mark + 1, found)) {
            // A first record that claims to be nothing this system writes, where the site's
            // records name a chunk it opened: a job of the site that wrote there had its
            // head moved back over that chunk's first records by another program, and
            // wrote on over them. It is the site's own file, and judged as such.
            if (DescribeTapeRecord(copy.data(), got) != kNoRecordThisSystemWrites) break;
            const int named = recordsNameFileWithoutHeader(mark, found);
            if (named <= 0) {
                keepMedium = named < 0;
                break;
            }
        } else if (!recordsNameLeftover(copy.data(), got, mark, found)) {
            keepMedium = true;
            break;
        }
        if (trailer && mark > appendAt) {
            // The chunk the records name as opened after the mark before is followed by its
            // own trailer, neither counted: a job writes a chunk's trailer only after the
            // chunk is counted, so the job went past both and the records that count
            // neither are older than the medium.
            found = "a chunk after file mark " + std::to_string(mark - 1) + " followed by its own chunk map trailer "
                    "after file mark " + std::to_string(mark) + ", neither counted: the job that opened the chunk "
                    "closed it, and the site's records are older than the medium";
            keepMedium = true;
            break;
        }
        found.clear();
        const bool spaced = m_pScsiTapeDrive->forwardFileMark(1) == 0;
        if (spaced && trailer && mark == appendAt) {
            // The trailer of the chunk before the append point, whole up to its own mark:
            // the job that wrote the chunk closed it after the chunk was counted, and the
            // trailer was not (the records taken before its count, or the job died after
            // its mark). It is the medium's account of the chunk, which a reader needs to
            // take the chunk's archive files in: the append goes after it, and what may
            // follow is judged from there.
            appendAt = mark + 1;
            TLlog(m_pLogDef, 1,
                  "The file after file mark %lld on volume %d is the chunk map trailer of the chunk before it, which "
                  "the site's records count: the append goes after it, at file mark %lld",
                  mark, m_nVolId, appendAt);
            continue;
        }
        if (!spaced) {
            const int spaceErr = takeDriveError();
            // The dead job's last file, without its mark: up to the end of data, or to
            // the record it was writing when it died.
            if (spaceErr == MM_ERR_TAPE_END_OF_DATA || spaceErr == MM_ERR_TAPE_MEDIUM) {
                own = true;
                break;
            }
            recordError(spaceErr, true);
            return -1;
        }
    }
    if (!own) {
        if (found.empty()) found = "more files than a job writes before they are counted";
        return 0;
    }
    return returnToAppendPoint(appendAt) == 0 ? 1 : -1;
}

int TapeMediaFs::returnToAppendPoint(long long c) {
    if (m_pScsiTapeDrive->rewind() == 0 && m_pScsiTapeDrive->forwardFileMark(static_cast<unsigned long>(c)) == 0) return 0;
    const int err = takeDriveError();
    TLlog(m_pLogDef, 1, "Encountered the error %s while returning to file mark %d", m_driveErrorText.c_str(),
          static_cast<int>(c));
    recordError(err, true);
    return -1;
}
