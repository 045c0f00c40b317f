// Tape positioning: rewind, spacing over file marks and the drive's position. Each is
// one library call passed through unchanged; the caller keeps the file-mark count, so
// a true answer means the tape moved over exactly the marks asked for.
#include "TLScsiTape/TLUnixTapeImpl.h"
#include "platform/scsi/TlTape.h"

bool TLUnixTapeImpl::DoRewind(unsigned long /*timeout*/) {
    return RunOperation("DoRewind", false, [&] { m_pTape->rewind(); });
}

bool TLUnixTapeImpl::DoForwardFileMark(unsigned long count, unsigned long /*timeout*/) {
    // One call for the whole count; the caller keeps counts far below 2^31.
    return RunOperation("DoForwardFileMark", false, [&] { m_pTape->spaceForward(static_cast<int>(count)); });
}

bool TLUnixTapeImpl::DoBackwardFileMark(unsigned long count, unsigned long /*timeout*/) {
    return RunOperation("DoBackwardFileMark", false, [&] { m_pTape->spaceBackward(static_cast<int>(count)); });
}

bool TLUnixTapeImpl::DoReadTapePosition(int& position) {
    return RunOperation("DoReadTapePosition", true, [&] { m_pTape->readPosition(position); });
}
