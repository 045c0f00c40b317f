// The tape media objects' transfers: one volume block per write, reads up to the next
// file mark, the closing file mark of each archive file, and the accounting of what was
// written and of the drive's failures with the media manager.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "TLScsiTape/TLScsiTapeDrive.h"
#include "TLScsiTape/TLUnixTapeImpl.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/base/TLPI.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/KoSleep.h"

namespace {

// Lines of the soft-error accounting by path: append positioning, restore positioning,
// write, read.
struct AccountingLines {
    const char* drive;
    const char* cleaning;
};
const AccountingLines kAccounting[] = {
    {"Incrementing the soft errors on the drive ",
     "Marking that drive needs cleaning as CRC error/cleaning required has been reported by the drive "},
    {"Incrementing the soft errors on the drive ",
     "Marking that drive needs cleaning as CRC/cleaning required error has been reported by the drive "},
    {"Incrementing the soft errors on drive ",
     "Marking that drive needs cleaning as CRC error/cleaning required error has been reported by the drive "},
    {"Incrementing the soft errors on drive ",
     "Marking that drive needs cleaning as CRC error/Cleaning required error has been reported by the drive "},
};

bool IsSoftError(int err) { return err == 764 || err == 790 || err == 762 || err == 793; }

// The wait before a write the drive refused as busy is sent again when the site sets no
// mount retry sleep: the wait of a refused backup mount.
const int kBusyRetrySleepSeconds = 120;

}  // namespace

bool TapeMediaFs::waitOutBusyDrive(int& tries) {
    TLPI_Varnhold varnhold;
    varnhold.setFocus(TLPI_Focus::getFocus());
    const int most = std::max(0, varnhold.getDMMaxMountRetry(true));
    const int sleepMinutes = varnhold.getDMMaxRetrySleepTime(true);
    const int seconds = sleepMinutes >= 1 ? sleepMinutes * 60 : kBusyRetrySleepSeconds;
    if (tries >= most) {
        TLlog(m_pLogDef, 1, "The drive was still busy after [%d] retries of the write. Failing the write - VolId=%d",
              tries, m_nVolId);
        return false;
    }
    ++tries;
    TLlog(m_pLogDef, 1,
          "The drive answered the write with BUSY: nothing was written. Going to sleep for [%d] seconds before "
          "writing again. Retry [%d] of [%d] - VolId=%d",
          seconds, tries, most, m_nVolId);
    KOSLEEP(static_cast<unsigned long>(seconds) * 1000UL);
    return true;
}

void TapeMediaFs::accountError(int err, int path) {
    const bool counted = m_policy.fullAccounting ? IsSoftError(err) : (err == 762 || err == 764);
    if (counted) {
        if (m_pVolInfo != nullptr) {
            TLlog(m_pLogDef, 1, "Incrementing the soft errors on Volume");
            m_pVolInfo->incrSoftErrors(1, 5);
        }
        if (m_pDriveInfo != nullptr) {
            TLlog(m_pLogDef, 1, "%s", kAccounting[path].drive);
            m_pDriveInfo->incrNumSoftErrs(1);
        }
        if (!m_policy.fullAccounting) return;
        if (err == 793 || (err == 762 && m_bMarkDriveCleaningOnCRC)) {
            TLlog(m_pLogDef, 1, "%s", kAccounting[path].cleaning);
            if (m_pDriveInfo != nullptr) m_pDriveInfo->setDriveNeedsCleaning();
        } else {
            TLlog(m_pLogDef, 1, "Will not mark the drive needs cleaning as option is not enabled ");
        }
    } else if (err == 843 && m_policy.fullAccounting && m_pVolInfo != nullptr) {
        TLlog(m_pLogDef, 1, "Incrementing the soft errors on Volume by 6 for MEDIUM_ERROR..");
        m_pVolInfo->incrSoftErrors(6, 5);
    }
}

bool TapeMediaFs::checkTapePosition(const char* line) {
    if (!m_bVerifyTapePosition || m_pScsiTapeDrive == nullptr) return true;
    int position = 0;
    if (m_pScsiTapeDrive->ReadTapePosition(position) != 0) {
        const int err = takeDriveError();
        TLlog(m_pLogDef, 1, "Encountered the error %s while Reading Tape Position", m_driveErrorText.c_str());
        recordError(err, false);
        DisplayError(static_cast<unsigned long>(err), 0, "Failed to get Tape Position");
        return false;
    }
    if (m_lastTapePosition != -1 && position < m_lastTapePosition) {
        TLlog(m_pLogDef, 1, "Encountered the error %s while Reading Tape Position", m_driveErrorText.c_str());
        recordError(TAPEFS_ERR_POSITION_BACKWARDS, false);
        DisplayError(TAPEFS_ERR_POSITION_BACKWARDS, 0, "Failed to get Tape Position");
        return false;
    }
    m_lastTapePosition = position;
    TLlog(m_pLogDef, 1, line, position);
    return true;
}

void TapeMediaFs::startWritePosition() {
    m_writeBlock = -1;
    m_bProveByReadBack = false;
    if (m_policy.ndmp || m_pScsiTapeDrive == nullptr) return;
    int position = 0;
    if (m_pScsiTapeDrive->ReadTapePosition(position) == 0 && position >= 0)
        m_writeBlock = position;
    else
        m_bProveByReadBack = true;
}

bool TapeMediaFs::failMovedUnderJob(const std::string& what) {
    // Nothing of this job moves the tape between its writes: another program did (a
    // rewind, a positioning, a write of its own), and the records this job counts as
    // written may not be where it wrote them. The file must not be counted.
    errorString(1, "%s: another program moved the tape or wrote to it. Failing the job", what.c_str());
    m_sErrorMessage = GetErrorString();
    MediaFSSetLastError(TAPEFS_ERR_POSITION_BACKWARDS);
    DisplayError(TAPEFS_ERR_POSITION_BACKWARDS, 0, "The tape was moved under the job");
    m_llWriteCachedFileMarker = -1;
    if (m_pVolInfo != nullptr) m_pVolInfo->resetFileMarker(0);
    m_writeBlock = -1;
    m_bProveByReadBack = false;
    return false;
}

bool TapeMediaFs::closedFileProven() {
    if (!m_bProveByReadBack || m_pScsiTapeDrive == nullptr || m_ulVolBlockSize == 0) return true;
    // The drive does not tell its block position: where the file just closed lies is
    // proven from the beginning of the tape instead. Its first block must stand right
    // after file mark c, counted from the beginning, and its closing mark must follow.
    // A tape rewound or positioned under the job puts the file elsewhere (fewer marks
    // before it, or another file's block after mark c); a file another host appended
    // puts its own block there.
    const long long c = m_llFileNumber;
    const std::string where = "File " + std::to_string(c + 1) + " of the volume " + std::to_string(m_nVolId);
    if (m_pScsiTapeDrive->rewind() != 0 || m_pScsiTapeDrive->forwardFileMark(static_cast<unsigned long>(c)) != 0) {
        takeDriveError();
        return failMovedUnderJob(where + " was closed, but the tape holds no file mark " + std::to_string(c) +
                                 " before it (" + m_driveErrorText + ")");
    }
    if (!m_fileFirstBlock.empty()) {
        std::vector<char> block(m_ulVolBlockSize + 1, 0);
        unsigned long got = 0;
        if (m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(block.data()), m_ulVolBlockSize, got) != 0)
            takeDriveError();
        // A first block the drive took in two records at its early warning reads back
        // as its first part.
        if (got == 0 || got > m_fileFirstBlock.size() || std::memcmp(block.data(), m_fileFirstBlock.data(), got) != 0)
            return failMovedUnderJob(where + " was closed, but what follows file mark " + std::to_string(c) +
                                     " is not the block this job wrote there (found " +
                                     (got > 0 ? DescribeTapeRecord(block.data(), got) : "no block") + ")");
    }
    // The rest of the file's records are counted, not read: spaced over, the last of them
    // must stand right before the file's own mark. A tape moved back inside the file
    // under the job left fewer (the job wrote over some of its own), one moved on left
    // more.
    long long left = m_fileRecords - (m_fileFirstBlock.empty() ? 0 : 1);
    while (left > 0) {
        const unsigned long step = static_cast<unsigned long>(std::min<long long>(left, kMostRecordsASpace));
        if (m_pScsiTapeDrive->spaceRecords(step) != 0) {
            takeDriveError();
            return failMovedUnderJob(where + " was closed, but it holds fewer records than the " +
                                     std::to_string(m_fileRecords) + " this job wrote (" + m_driveErrorText + ")");
        }
        left -= static_cast<long long>(step);
    }
    std::vector<char> after(m_ulVolBlockSize + 1, 0);
    unsigned long got = 0;
    const int markErr = m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(after.data()), m_ulVolBlockSize, got) != 0
                            ? takeDriveError()
                            : 0;
    if (markErr != MM_ERR_TAPE_FILE_MARK || got != 0)
        return failMovedUnderJob(where + " was closed, but no file mark follows the " + std::to_string(m_fileRecords) +
                                 " records this job wrote (found " +
                                 (got > 0 ? "more records: " + DescribeTapeRecord(after.data(), got)
                                          : (markErr != 0 ? m_driveErrorText : std::string("no file mark"))) +
                                 ")");
    TLlog(m_pLogDef, 1,
          "The file after file mark %d of volume %d holds what this job wrote, its %lld records counted: the position "
          "is proven",
          static_cast<int>(c), m_nVolId, m_fileRecords);
    return true;
}

long long TapeMediaFs::blocksOnTape(unsigned long written) const {
    // In fixed blocks (an append reads the file before its append point in the volume's
    // block size, and writes on in that mode) every block of a write is a block of its
    // own on tape; in variable mode a write is one record, however long.
    if (!m_bFixedBlockSizeSet || m_ulVolBlockSize == 0) return 1;
    return static_cast<long long>((written + m_ulVolBlockSize - 1) / m_ulVolBlockSize);
}

bool TapeMediaFs::writePositionHolds() {
    if (m_writeBlock < 0 || m_pScsiTapeDrive == nullptr) return true;
    int position = 0;
    if (m_pScsiTapeDrive->ReadTapePosition(position) != 0) {
        // Not known now: no comparison, and none later.
        m_writeBlock = -1;
        return true;
    }
    if (position == m_writeBlock) return true;
    char text[256];
    std::snprintf(text, sizeof text,
                  "The tape stands at block %d after file %ld of the volume %d, where this job's writes end at block %lld",
                  position, static_cast<long>(m_llFileNumber), m_nVolId, m_writeBlock);
    return failMovedUnderJob(text);
}

int TapeMediaFs::CloseSpecific(long) {
    if (m_bWriteMode) {
        TLlog(m_pLogDef, 1, " Writing TapeMark %d on the tape for volume VolId=%d  ",
              static_cast<int>(m_llFileNumber + 1), m_nVolId);
        const int rc = m_pScsiTapeDrive != nullptr ? m_pScsiTapeDrive->writeFileMark(1) : -1;
        const int err = rc != 0 ? takeDriveError() : 0;
        const bool logicalEnd = err == 785;
        // Past the early warning (the volume is full already) every mark meets it again:
        // the drive wrote the mark and says so with 785. Any other failure there left no
        // mark on tape and fails the close, as it does anywhere else on the tape: the
        // media manager must not count a file whose mark is missing.
        if (rc != 0 && !(logicalEnd && m_bEndOfMedia)) {
            if (!logicalEnd || m_policy.ndmp) {
                TLlog(m_pLogDef, 1, "Enocuntered the error %s while writing filemark on to the tape ",
                      m_driveErrorText.c_str());
                m_sErrorMessage = m_driveErrorText;
                errorString(1, "Error writing Tape Marker =%ld, on the tape VolId = %d ",
                            static_cast<long>(m_llFileNumber + 1), m_nVolId);
                recordError(err, false);
                DisplayError(static_cast<unsigned long>(err), 0, "WriteFileMark Failed");
                TLlog(m_pLogDef, 1,
                      "Resetting the cached file mark count on the cachemount due to an error encountered while "
                      "WriteFileMark");
            }
            m_llWriteCachedFileMarker = -1;
            if (m_pVolInfo != nullptr) m_pVolInfo->resetFileMarker(0);
            if (!logicalEnd) {
                recordError(err, false);
                return -1;
            }
            m_bEndOfMedia = true;
            m_llKBRemaining = 0;
            if (!m_policy.ndmp) TLlog(m_pLogDef, 1, "Enocuntered LEOT while writing filemark. Tape will be spanned");
        }
        if (m_writeBlock >= 0) ++m_writeBlock;  // the file mark
        if (!writePositionHolds() || !closedFileProven()) return -1;
        if (m_policy.crcCleaningOption && !checkTapePosition("The Tape Position obtained after closing the chunk= %d "))
            return -1;
    }
    m_bEndOfFile = true;
    return 0;
}

long TapeMediaFs::WriteToMedia(const char* data, long size, int* endOfMedia) {
    int localEom = 0;
    int& eom = endOfMedia != nullptr ? *endOfMedia : localEom;
    if (m_policy.ndmp) m_bEndOfMedia = false;
    m_bCloseChunk = false;
    m_llCurrentTransferCount = 0;
    eom = 0;
    if (size == 0) {
        errorString(1, "Request to write zero bytes - Tape VolId=%d", m_nVolId);
        return 0;
    }
    if (m_pScsiTapeDrive == nullptr) {
        recordError(TLScsiTapeDrive::kErrNoDevice, false);
        return -1;
    }
    if (m_bFirstBlockPending) {
        // Kept to prove the file's place at its close where the drive cannot tell it.
        m_bFirstBlockPending = false;
        if (m_bProveByReadBack)
            m_fileFirstBlock.assign(data, data + std::min<long>(size, static_cast<long>(m_ulVolBlockSize)));
    }
    const unsigned char* at = reinterpret_cast<const unsigned char*>(data);
    long n = size;
    unsigned long written = 0;
    int busyTries = 0;
    for (;;) {
        written = 0;
        const int rc = m_pScsiTapeDrive->write(at, static_cast<unsigned long>(n), written);
        m_llCurrentTransferCount += static_cast<long long>(written);
        at += written;
        if (written > 0 && m_writeBlock >= 0) m_writeBlock += blocksOnTape(written);
        if (written > 0) m_fileRecords += blocksOnTape(written);
        if (rc == 0) break;

        const int err = takeDriveError();
        // A busy drive did not take the command: the tape holds nothing of it and stands
        // where it stood, so the same write goes again once the drive had time.
        if (err == MM_ERR_TAPE_BUSY && written == 0 && !m_policy.ndmp) {
            TLlog(m_pLogDef, 1, "Encountered the error %s while writing on to the tape ", m_driveErrorText.c_str());
            if (waitOutBusyDrive(busyTries)) continue;
            recordError(err, false);
            char busy[256];
            std::snprintf(busy, sizeof busy,
                          "WriteFile to media failed: the drive was busy, a transient condition (it answered BUSY %d "
                          "time%s in a row and nothing of the write reached the tape); try again when the drive is free",
                          busyTries + 1, busyTries == 0 ? "" : "s");
            DisplayError(static_cast<unsigned long>(err), 0, busy);
            return -1;
        }
        if (err != 785 || m_policy.ndmp) {
            TLlog(m_pLogDef, 1, "Encountered the error %s while writing on to the tape ", m_driveErrorText.c_str());
            m_sErrorMessage = m_driveErrorText;
            recordError(err, false);
            TLlog(m_pLogDef, 1,
                  "Resetting the cached file mark count on the cachemount due to an error encountered while Write()");
        }
        m_llWriteCachedFileMarker = -1;
        if (m_pVolInfo != nullptr) m_pVolInfo->resetFileMarker(0);

        const bool ioGroup = m_policy.fullAccounting ? IsSoftError(err) : (err == 764 || err == 762);
        if (ioGroup) {
            errorString(-1, "IO Error while writing to tape at fileMarker=%ld tape media path=%s - Tape VolId=%d",
                        static_cast<long>(m_llFileNumber), GetPath(), m_nVolId);
            accountError(err, 2);
            DisplayError(static_cast<unsigned long>(err), 0, "WriteFile to media failed");
            return -1;
        }
        if (err == 843 && m_policy.fullAccounting) {
            accountError(err, 2);
            errorString(1, "Media Error detected while writing on media. volume id %d.", m_nVolId);
            DisplayError(843, 0, "WriteFile to media failed");
            return -1;
        }
        if (err == 766) {
            if (m_pVolInfo != nullptr) m_pVolInfo->markFull(TAPEFS_FULL_WRITE_PROTECTED, m_pJobContext ? m_pJobContext->jobId : 0);
            errorString(1, "Trying to write to a write protected media. Marking the volume %d full ", m_nVolId);
            DisplayError(766, 0, "WriteFile to media failed");
            return -1;
        }
        if (err == 974) {
            if (m_pVolInfo != nullptr) m_pVolInfo->markFull(TAPEFS_FULL_END_OF_MEDIA, m_pJobContext ? m_pJobContext->jobId : 0);
            errorString(1, "Trying to write to media which reached its physical end. Marking the volume %d full ",
                        m_nVolId);
            DisplayError(974, 0, "WriteFile to media failed");
            return -1;
        }
        if (err != 785) {
            if (eom == 1) {
                errorString(1,
                            "Encountered the above error after retrying write... on tape at fileMarker=%ld tape media "
                            "path=%s - Tape VolId=%d bytes_written %lu",
                            static_cast<long>(m_llFileNumber), GetPath(), m_nVolId, written);
                TLlog(m_pLogDef, 1, "BytesWritten=%ld instead of Bytes=%ld", static_cast<long>(written), n);
                if (m_policy.markFullAtLogicalEnd && m_pVolInfo != nullptr)
                    m_pVolInfo->markFull(TAPEFS_FULL_END_OF_MEDIA, m_pJobContext ? m_pJobContext->jobId : 0);
                return -1;
            }
            DisplayError(static_cast<unsigned long>(err), 0, "WriteFile to media failed");
            TLlog(m_pLogDef, 1, "Encountered the above error while writing on to the tape volume = %d ", m_nVolId);
            return -1;
        }

        // Logical end of tape: the data went on tape; the chunk ends here and the mover spans.
        if (m_policy.markFullAtLogicalEnd && !m_bEndOfMedia && m_pVolInfo != nullptr)
            m_pVolInfo->markFull(TAPEFS_FULL_END_OF_MEDIA, m_pJobContext ? m_pJobContext->jobId : 0);
        if (static_cast<long>(written) == n) {
            if (m_policy.ndmp) {
                errorString(1,
                            "End of Media encountered while writing to tape at fileMarker=%ld tape media path=%s - "
                            "Tape VolId=%d bytes_written %ld",
                            static_cast<long>(m_llFileNumber), GetPath(), m_nVolId, static_cast<long>(written));
                TLlog(m_pLogDef, 1, "will issue close chunk flag");
            } else {
                errorString(1,
                            "Logical End of Media encountered while writing at fileMarker=%ld. path=%s. VolId=%d "
                            "bytes_written %lu. Will span tape.",
                            static_cast<long>(m_llFileNumber), GetPath(), m_nVolId, written);
            }
            eom = 1;
            m_bCloseChunk = true;
            m_bEndOfMedia = true;
            return -1;
        }
        n -= static_cast<long>(written);
        if (m_policy.ndmp)
            errorString(1,
                        "Encountered end of media while writing to tape at fileMarker=%ld tape media path=%s - Tape "
                        "VolId=%d bytes_written %ld",
                        static_cast<long>(m_llFileNumber), GetPath(), m_nVolId, static_cast<long>(written));
        else
            errorString(1,
                        "Encountered Logical end of media while writing to tape at fileMarker=%ld. path=%s - VolId=%d "
                        "bytes_written %lu. Will span tape",
                        static_cast<long>(m_llFileNumber), GetPath(), m_nVolId, written);
        TLlog(m_pLogDef, 1, "BytesWritten=%ld instead of Bytes=%ld", static_cast<long>(written), n);
        if (eom == 1) {
            TLlog(m_pLogDef, 1, "Failing the write for volume id = %d ", m_nVolId);
            return -1;
        }
        TLlog(m_pLogDef, 1, "Retrying the write for volume id = %d ", m_nVolId);
        eom = 1;
        m_bCloseChunk = false;
        m_bEndOfMedia = true;
    }
    if (eom == 1) {
        m_bCloseChunk = true;
        return -1;
    }
    if (m_llCurrentTransferCount != static_cast<long long>(static_cast<int32_t>(size))) {
        if (m_policy.ndmp)
            errorString(-1, "Wrote %ld bytes instead of %ld bytes at filemarker=%ld path=%s - Tape VolId=%d",
                        static_cast<long>(m_llCurrentTransferCount), size, static_cast<long>(m_llFileNumber), GetPath(),
                        m_nVolId);
        else
            errorString(-1, "Wrote %lu bytes instead of %ld bytes at filemarker=%ld path=%s - Tape VolId=%d",
                        static_cast<unsigned long>(m_llCurrentTransferCount), size, static_cast<long>(m_llFileNumber),
                        GetPath(), m_nVolId);
    }
    return static_cast<long>(written);
}

long TapeMediaFs::ReadFromMedia(char* buffer, long size) {
    if (m_bEndOfFile) {
        errorString(-1, "Read occuring on file which is already closed or end of file marker detected");
        return -1;
    }
    if (m_pScsiTapeDrive == nullptr) {
        recordError(TLScsiTapeDrive::kErrNoDevice, false);
        return -1;
    }
    unsigned long got = 0;
    if (m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(buffer), static_cast<unsigned long>(size), got) == 0)
        return checkChunkHeader(buffer, got) ? static_cast<long>(got) : -1;
    const int err = takeDriveError();
    if (err == 764 && rejoinSplitBlock(buffer, size, got))
        return checkChunkHeader(buffer, got) ? static_cast<long>(got) : -1;
    if (refuseMissingChunk(err, got)) return -1;
    if (refuseOtherBlockSize(err, size)) return -1;
    TLlog(m_pLogDef, 1, "Encountered the error %s while reading from the tape ", m_driveErrorText.c_str());
    m_sErrorMessage = m_driveErrorText;
    recordError(err, false);
    const bool standalone = m_nMode == MEDIAFS_MODE_STANDALONE;
    if (!standalone) {
        TLlog(m_pLogDef, 1, "Resetting the cache filemarker values in the database ");
        if (m_pVolInfo != nullptr) m_pVolInfo->resetFileMarker(0);
    }
    if (err == 786) {
        m_bEndOfFile = true;
        errorString(1, "Encountered filemarker when reading for volid %d and filemark = %ld ", m_nVolId,
                    static_cast<long>(m_llFileNumber));
        m_llFileNumber += 1;
        return static_cast<long>(got);
    }
    if (!standalone) accountError(err, 3);
    DisplayError(static_cast<unsigned long>(err), 0, "ReadFile from media failed");
    errorString(-1, "Read %lu bytes instead of %ld bytes at filemarker=%ld path=%s - Tape VolId=%d ", got, size,
                static_cast<long>(m_llFileNumber), GetPath(), m_nVolId);
    return -1;
}

bool TapeMediaFs::refuseOtherBlockSize(int err, long size) {
    // A record of another length than asked for, with no file mark or end of data: the
    // drive answered with a short count (764 with the short read's text) or a record
    // too long for the buffer (103), the head then past the record; or, in fixed-block
    // mode, some drives refuse the read of a record of another size as a medium error
    // (843, "medium format corrupted") and leave the head before it.
    const bool shortRead = err == MM_ERR_TAPE_HARDWARE && m_driveErrorText == TLUnixTapeImpl::kShortReadText;
    const bool refusedFixed = err == MM_ERR_TAPE_MEDIUM && m_bFixedBlockSizeSet && m_pScsiTapeDrive != nullptr &&
                              m_pScsiTapeDrive->lastMediumFormat();
    if ((!shortRead && !refusedFixed && err != TLUnixTapeImpl::kErrInvalidBufferLength) || size <= 0 ||
        m_pScsiTapeDrive == nullptr)
        return false;
    const std::string keepText = m_driveErrorText;
    const bool fixed = m_bFixedBlockSizeSet;
    unsigned long length = 0;
    if (!fixed || m_pScsiTapeDrive->SetBlockSize(0)) {
        if (m_pScsiTapeDrive->measureRecord(!refusedFixed, length) != 0) length = 0;
        if (fixed && !m_pScsiTapeDrive->SetBlockSize(m_ulVolBlockSize)) m_bFixedBlockSizeSet = false;
    }
    m_driveErrorText = keepText;
    // Blocks are whole kilobytes: a record of any other length is damage (a block torn
    // where the drive stopped, say), which stays the failed read it was.
    // The block size the read was given: a fixed-block read of several blocks asks for
    // a multiple of it.
    const unsigned long block = m_ulVolBlockSize != 0 ? m_ulVolBlockSize : static_cast<unsigned long>(size);
    if (length == 0 || length == block || length % 1024 != 0) return false;
    const unsigned long kb = block / 1024;
    char text[MEDIAFS_TEXT_SIZE];
    std::snprintf(text, sizeof text,
                  "the block size given (%lu KB) does not match the tape's: the tape's blocks at file mark %ld are "
                  "%lu KB (a record of %lu bytes where blocks of %lu were asked for)",
                  kb, static_cast<long>(m_llFileNumber) + 1, length / 1024, length, block);
    TLlog(m_pLogDef, 1, "Read at fileMarker=%ld path=%s - Tape VolId=%d: %s", static_cast<long>(m_llFileNumber),
          GetPath(), m_nVolId, text);
    m_sErrorMessage = text;
    SetErrorString(text);
    recordError(TLUnixTapeImpl::kErrInvalidBlockSize, false);
    return true;
}

// A drive that reached its early warning may take only part of a block as a record of
// its own; WriteToMedia then writes the rest as the next record, so the block lies on
// tape as two records whose lengths add up to the block. Nothing else this system writes
// has a record shorter than its block. A read of the block then fails as the drive
// reports a record of another length than asked for (764, no file mark, no end of
// data), in one of two ways:
// - reading variable-length records, the adapter already read the rest once more: the
//   buffer holds the whole block, from the two records, exactly;
// - reading fixed blocks, the drive passed the short record and handed over nothing:
//   the record is stepped back over and the block read again as variable-length
//   records, and taken only in the same exact two-record shape.
// Anything else (a record longer than the rest, a file mark after the part, a single
// record) is no such block and stays the failure it was, with its error.
bool TapeMediaFs::rejoinSplitBlock(char* buffer, long size, unsigned long& got) {
    if (size <= 0) return false;
    if (got == static_cast<unsigned long>(size)) {
        TLlog(m_pLogDef, 1, "Read a block of %ld bytes from two records at filemarker=%ld - Tape VolId=%d", size,
              static_cast<long>(m_llFileNumber), m_nVolId);
        return true;
    }
    if (got != 0 || !m_bFixedBlockSizeSet || static_cast<unsigned long>(size) != m_ulVolBlockSize) return false;
    const std::string keepText = m_driveErrorText;
    bool rejoined = false;
    if (m_pScsiTapeDrive->spaceBackOneRecord() == 0 && m_pScsiTapeDrive->SetBlockSize(0)) {
        unsigned long again = 0;
        const int rc = m_pScsiTapeDrive->read(reinterpret_cast<unsigned char*>(buffer),
                                              static_cast<unsigned long>(size), again);
        std::string text;
        rejoined = rc != 0 && again == static_cast<unsigned long>(size) &&
                   MMS2BaseError::TLScsiTapeErrorConvertToMMError(
                       static_cast<unsigned long>(m_pScsiTapeDrive->getLastError(text))) == 764;
        if (!m_pScsiTapeDrive->SetBlockSize(m_ulVolBlockSize)) m_bFixedBlockSizeSet = false;
    }
    m_driveErrorText = keepText;
    if (!rejoined) return false;
    got = static_cast<unsigned long>(size);
    TLlog(m_pLogDef, 1, "Read a block of %ld bytes from two records at filemarker=%ld - Tape VolId=%d", size,
          static_cast<long>(m_llFileNumber), m_nVolId);
    return true;
}

int TapeMediaFs::UpdateNumPhysicalBytes(long long writeTimeSeconds) {
    m_llPhysicalBytes += m_llFileMarkerSize;
    if (m_nMode != MEDIAFS_MODE_STANDALONE) {
        if (m_pVolInfo != nullptr) m_pVolInfo->incrNumPhysicalBytes(m_llPhysicalBytes, -1);
        // A chunk map trailer counts in the drive's history only when the setting asks
        // for it, as on the disk media.
        const bool skip = m_nCurrentFileType == ARCHIVE_CHUNK_MAP_TRAILER && !m_bCMTDriveHistorySkipCheck;
        if (!skip && m_pDriveInfo != nullptr)
            m_pDriveInfo->updateDataTransferInfo(m_llPhysicalBytes / 1048576, 0, static_cast<int>(writeTimeSeconds));
    }
    return 0;
}

long long TapeMediaFs::GetRemainingSpace() {
    if (m_bMeridelCalculatedSpace) return m_llKBRemaining > 0 ? m_llKBRemaining * 1024 - m_llPhysicalBytes : 0;
    return m_bEndOfMedia ? 0 : 1073741824LL;
}

int TapeMediaFs::RepositionMediaForWrite(bool& retryAgain) {
    retryAgain = true;
    const char* name = tag("RepositionMediaForWrite");
    if (!m_bWriteMode) {
        TLlog(m_pLogDef, 1, "[%s] : function is called during a restore operation.. something is wrong ", name);
        retryAgain = false;
        return -1;
    }
    releaseDrive();
    if (Construct() != 0) {
        TLlog(m_pLogDef, 1, "[%s] : Failed to create a handle to the tape drive while re-initilizing ", name);
        return -1;
    }
    if (InitSpecific() != 0) {
        TLlog(m_pLogDef, 1, "[%s] : InitSpecfic failed while re-initializing the media ", name);
        return -1;
    }
    // Closing the old drive object switched its encryption off. Inside an encrypted file
    // the key goes back on before anything moves: the blocks passed over to find the
    // failed one are read under it, and every block after it must be written under it.
    // Without it the retry would put the rest of the file on tape in clear.
    if (!m_driveDataKey.isEmpty()) {
        TlcBucket key = m_driveDataKey;
        if (enableHardwareEncryption(key.getSize(), key.getData()) != 1) {
            TLlog(m_pLogDef, 1, "[%s] : Failed to set the data encryption key again on the tape drive ", name);
            retryAgain = false;
            return -1;
        }
    }
    m_llFileNumber = -1;
    m_llWriteCachedFileMarker = -1;
    m_llReadCachedFileMarker = -1;
    const long long keepBytes = m_llPhysicalBytes;
    const std::vector<char> keepFirstBlock = m_fileFirstBlock;
    MediaFSArchiveFileId_t none;
    none.keyState = 0;
    if (CreateSpecific(&none) != 0) {
        TLlog(m_pLogDef, 1, "[%s] : CreateSpecific failed while re-initializing the media ", name);
        return -1;
    }
    TLlog(m_pLogDef, 1, "The tape has been successfully postiong ot the last valid filemarker [%d] ",
          static_cast<int>(m_llFileNumber));
    TLlog(m_pLogDef, 1, "We need to skip %lld bytes before we write the data that originally failed ", keepBytes);
    // The blocks of the file already on tape are passed over by reading them.
    long long left = keepBytes;
    long long passed = 0;
    while (left > 0) {
        // One volume block a read: each block is one record on tape.
        const long part = static_cast<long>(std::min<long long>(left, static_cast<long long>(m_ulVolBlockSize)));
        const long got = ReadFromMedia(m_pReadBuffer, part);
        if (got != part) {
            if (MediaFSGetLastError() == 785) retryAgain = false;
            TLlog(m_pLogDef, 1,
                  "Failed to read data of size [%d] while trying the repoistion the tape head to the last write location "
                  "after writing a filemarker ",
                  static_cast<int>(part));
            return -1;
        }
        left -= got;
        ++passed;
    }
    TLlog(m_pLogDef, 1,
          "Successfully positioned to the last data block written to the tape.. after filemarker [%d] and data of size "
          "%lld .. continuing to write after this ",
          static_cast<int>(m_llFileNumber), keepBytes);
    // The blocks passed were read, not written: this object's writes go on from here.
    startWritePosition();
    if (keepBytes > 0) {
        m_fileFirstBlock = keepFirstBlock;
        m_bFirstBlockPending = false;
    }
    m_fileRecords = passed;
    return 0;
}
