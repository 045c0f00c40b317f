// Data transfer and file marks. Besides exceptions, the library reports a transfer's
// outcome by a count shorter than asked for and by the flags it leaves on the tape
// object (end of data, file mark, logical end of tape); these become error numbers of
// their own, which callers act on: 786 ends a tape file, 785 (after a write or a file
// mark past the early-warning point) spans to the next tape.
#include "TLScsiTape/TLScsiTapeDrive.h"
#include "TLScsiTape/TLUnixTapeImpl.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/UXScsiSense.h"

bool TLUnixTapeImpl::DoRead(unsigned char* buffer, unsigned long size, unsigned long& bytesRead,
                            unsigned long /*timeout*/) {
    return RunOperation("DoRead", false, [&] {
        const int length = static_cast<int>(size);
        int count = m_pTape->read(buffer, length);
        if (count == length) {
            bytesRead = static_cast<unsigned long>(static_cast<long>(count));
            return true;
        }
        const bool endOfData = m_pTape->isEOD();
        const bool fileMark = m_pTape->isEOF();
        if (endOfData) {
            SetErrorCode(MM_ERR_TAPE_END_OF_DATA, "End of data encountered");
        } else if (fileMark) {
            SetErrorCode(MM_ERR_TAPE_FILE_MARK, "End of tape file encountered");
        } else {
            SetErrorCode(MM_ERR_TAPE_HARDWARE, kShortReadText);
        }
        // The rest of a read cut short for no reason the drive gave is asked for once
        // more. A read that stopped at a file mark or at end of data has reached the
        // end of its tape file: reading on would cross the mark and put the next file's
        // bytes into this buffer. A count outside the buffer is never trusted.
        if (count > 0 && count < length && !endOfData && !fileMark) {
            count += m_pTape->read(buffer + count, length - count);
        }
        LogTapeAlerts();
        bytesRead = static_cast<unsigned long>(static_cast<long>(count));
        return false;
    });
}

bool TLUnixTapeImpl::DoWrite(const unsigned char* buffer, unsigned long size, unsigned long& bytesWritten,
                             unsigned long /*timeout*/) {
    return RunOperation("DoWrite", false, [&] {
        const int length = static_cast<int>(size);
        const int count = m_pTape->write(buffer, length);
        bool written = true;
        // The data went to the tape either way; the caller adds the count and spans to
        // the next tape (or writes the rest of a short write once more).
        if (m_pTape->isLogicalEOT() || count != length) {
            written = false;
            SetErrorCode(MM_ERR_TAPE_LOGICAL_EOT, "Logical EOT encountered");
            LogTapeAlerts();
        }
        bytesWritten = static_cast<unsigned long>(static_cast<long>(count));
        return written;
    });
}

bool TLUnixTapeImpl::DoWriteFileMark(unsigned long count, unsigned long /*timeout*/, bool sync) {
    return RunOperation("DoWriteFileMark", false, [&] {
        if (sync && (TLScsiTapeDrive::m_giFlag & TLScsiTapeDrive::kFlagSyncFileMarks) != 0) {
            LogEventMessage(3, "Sync Write filemark has been enabled.");
            m_pTape->setSyncWFM(true);
        } else {
            LogEventMessage(3, "Sync Write filemark has been disabled.");
            m_pTape->setSyncWFM(false);
        }
        // One mark per command: a failed mark ends the loop with its own error. A mark
        // that went past the early-warning point is on tape; like a write there, it is
        // reported as the logical end of tape, so that the caller spans to the next tape
        // instead of filling this one to its physical end. The marks asked for are all
        // written first.
        bool logicalEnd = false;
        for (unsigned long i = 0; i < count; ++i) {
            m_pTape->writeFileMark();
            logicalEnd = logicalEnd || m_pTape->isLogicalEOT();
        }
        if (logicalEnd) SetErrorCode(MM_ERR_TAPE_LOGICAL_EOT, "Logical EOT encountered while writing a file mark");
        return !logicalEnd;
    });
}

bool TLUnixTapeImpl::MeasureRecord(bool behind, unsigned long& length) {
    length = 0;
    const bool measured = RunOperation("MeasureRecord", true, [&] {
        const int senseLength = 64;
        unsigned char sense[senseLength];
        // The library clears the sense buffer: a response code there means the drive
        // answered CHECK CONDITION with sense data, none means GOOD.
        auto answered = [&] { return (sense[0] & 0x7F) >= 0x70 && (sense[0] & 0x7F) <= 0x73; };
        auto send = [&](unsigned char* cdb, unsigned char* data, int dataLength) {
            return m_pTape->sendSCSI(cdb, 6, data, dataLength, false, true, sense, senseLength, 0) == 0;
        };
        // SPACE(6), logical blocks, count -1 (24-bit two's complement); over one file
        // mark backwards; over one file mark forwards.
        unsigned char backOverRecord[6] = {0x11, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
        unsigned char backOverMark[6] = {0x11, 0x01, 0xFF, 0xFF, 0xFF, 0x00};
        unsigned char overMark[6] = {0x11, 0x01, 0x00, 0x00, 0x01, 0x00};
        bool crossedMark = false;
        if (behind) {
            // A read that ended at a file mark left the head after it: the space back
            // stops before the mark, and the file's last record is the one behind then.
            for (int tries = 0; tries < 2; ++tries) {
                if (!send(backOverRecord, nullptr, 0)) return false;
                if (!answered()) break;
                const UXScsiSense spaced(sense, senseLength);
                if (spaced.key() != 0 || !spaced.isFileMark() || crossedMark) return false;
                crossedMark = true;
            }
        }
        // READ(6), variable length, one byte: a longer record answers ILI with the
        // residue (one less its length, negative); the head then stands after the record.
        unsigned char read[6] = {0x08, 0x00, 0x00, 0x00, 0x01, 0x00};
        unsigned char one = 0;
        if (!send(read, &one, 1)) return false;
        const UXScsiSense got(sense, senseLength);
        if (!answered()) {
            length = 1;  // a one-byte record
        } else if (got.key() == 0 && got.isFileMark() && !behind) {
            send(backOverMark, nullptr, 0);  // no record ahead: a mark, passed and stepped back over
            return false;
        } else if (got.key() != 0 || got.isFileMark() || !got.hasInformation() || got.information() >= 1) {
            return false;
        } else {
            length = static_cast<unsigned long>(1 - static_cast<long>(got.information()));
        }
        // Back where the head stood: before the record read, or after the mark crossed.
        const bool back = behind ? (!crossedMark || (send(overMark, nullptr, 0) && !answered()))
                                 : (send(backOverRecord, nullptr, 0) && !answered());
        if (!back) length = 0;
        return back;
    });
    if (!measured && length == 0) SetErrorCode(MM_ERR_TAPE_HARDWARE, "The drive did not tell the length of the record");
    return measured;
}
