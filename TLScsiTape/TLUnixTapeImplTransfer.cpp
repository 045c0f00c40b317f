// Data transfer and file marks. Besides exceptions, the library reports a transfer's
// outcome by a count shorter than asked for and by the flags it leaves on the tape
// object (end of data, file mark, logical end of tape); these become error numbers of
// their own, which callers act on: 786 ends a tape file, 785 (after a write or a file
// mark past the early-warning point) spans to the next tape.
#include "TLScsiTape/TLScsiTapeDrive.h"
#include "TLScsiTape/TLUnixTapeImpl.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/TlTape.h"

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
            SetErrorCode(MM_ERR_TAPE_HARDWARE, "IO Device Error");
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
