// WORM media: the five family tests and the conversion pass straight to the library
// (their callers catch what it throws); the end-of-data search finds where a WORM tape
// may be appended to, behind a file mark at end of data.
#include "TLScsiTape/TLUnixTapeImpl.h"

#include <cstdio>

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeException.h"

namespace {

const int kDltMediaType = 203;

std::string Formatted(const char* format, int value) {
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

#define VH_WORM_TEST(Name)                                                   \
    bool TLUnixTapeImpl::Name(int& mediaWorm) {                              \
        LogEventMessage(3, "call TLUnixTapeImpl::" #Name "().");             \
        const bool worm = m_pTape->Name(mediaWorm);                          \
        if (worm) LogEventMessage(1, "WORM MEDIA DETECTED");                 \
        return worm;                                                         \
    }

VH_WORM_TEST(isAITWormCartridge)
VH_WORM_TEST(is3592WormCartridge)
VH_WORM_TEST(isSTKVolSafeWormCartridge)
VH_WORM_TEST(isDLTWormCartridge)
VH_WORM_TEST(isLTOWormCartridge)

#undef VH_WORM_TEST

bool TLUnixTapeImpl::convertToWormCartridge(int mediaType) {
    if (mediaType != kDltMediaType) {
        LogEventMessage(1, Formatted("convertToWormCartridge: Operation not supported for mediaType %d.", mediaType));
        return false;
    }
    const bool converted = m_pTape->convertToDLTWormCartridge(mediaType);
    if (converted)
        LogEventMessage(1, Formatted("convertToWormCartridge: Converted media to WORM for MediaType %d.", mediaType));
    return converted;
}

bool TLUnixTapeImpl::ForwardToEODForWorm(int lastFileMark, int& actualLastFileMark) {
    LogEventMessage(3, "call TLUnixTapeImpl::ForwardToEODForWorm().");
    actualLastFileMark = 0;
    return RunMapped("ForwardToEODForWorm", [&] {
        m_pTape->load();
        // The marks the caller knows of cost one command; a tape holding fewer ends here
        // with end of data (773).
        m_pTape->spaceForward(lastFileMark);
        for (int step = 1; step <= m_wormEodSteps; ++step) {
            bool endOfData = false;
            try {
                m_pTape->spaceForward(1);
            } catch (const TlTapeEOD&) {
                endOfData = true;
            }
            if (endOfData) return FinishWormEndOfData(lastFileMark, step, actualLastFileMark);
        }
        // No end of data in sight: the tape is not where an append may start.
        const std::string text =
            "ForwardToEODForWorm: no end of data within " + std::to_string(m_wormEodSteps) +
            " file marks after file mark " + std::to_string(lastFileMark) + ".";
        SetErrorCode(MM_ERR_TAPE_END_OF_DATA, text);
        LogEventMessage(1, text);
        return false;
    });
}

bool TLUnixTapeImpl::FinishWormEndOfData(int lastFileMark, int step, int& actualLastFileMark) {
    // The position at end of data, and again directly behind the last file mark: the
    // same when the recorded data end with that mark.
    int atEnd = -1, behindMark = -1;
    m_pTape->readPosition(atEnd);
    m_pTape->spaceBackward(1);
    m_pTape->spaceForward(1);
    m_pTape->readPosition(behindMark);
    // Only two valid positions that agree show that the data end with a mark. A drive
    // without a block position (tgt's tape is one) cannot show it: the data are closed
    // with a mark at end of data, so the append starts behind one in every case.
    if (atEnd > 0 && behindMark > 0 && atEnd == behindMark) {
        actualLastFileMark = lastFileMark + step - 1;
        LogEventMessage(1, Formatted("ForwardToEODForWorm: actualLastFM = %d.", actualLastFileMark));
        return true;
    }
    // Data follow the last mark, or nobody can tell: close them with a mark at end of data.
    m_pTape->spaceToEOD();
    m_pTape->writeFileMark();
    actualLastFileMark = lastFileMark + step;
    LogEventMessage(1, Formatted("ForwardToEODForWorm: Wrote a new FM. actualLastFM = %d.", actualLastFileMark));
    return true;
}
