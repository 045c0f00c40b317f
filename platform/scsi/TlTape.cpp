/*
 * Drives a tape unit: each public operation builds a command block, sends it through the target
 * and turns the answer into a return value, a flag or an exception. Commands pass through send,
 * which throws when no answer came and otherwise returns a classified Outcome. Operations with no
 * use for special conditions go through sendChecked; reads, writes, file marks and spacing inspect
 * the Outcome first and leave the remainder to ThrowFor. The object remembers the block size,
 * which decides whether transfers count blocks or bytes, and the end-of-data, file mark and
 * logical-end-of-tape flags, which are cleared at the start of the operations that set them.
 */
#include "platform/scsi/TlTape.h"

#include <cstring>
#include <stdexcept>

#include "platform/scsi/TlTapeException.h"

using vh::scsi::Cdb;
using vh::scsi::Condition;
using vh::scsi::Direction;
using vh::scsi::Outcome;
using vh::scsi::Reply;

namespace {

// The bytes a READ or WRITE moved: the drive's residue (the information field, in
// blocks when fixed) when it gave one, never more than the transport moved.
int Transferred(int length, int blockSize, size_t transportResidue, const Outcome& o) {
    // Worked in 64 bits so that a large residue times a block size cannot overflow. Ten blocks of
    // 512 are 5120 bytes; with an information field of 3 blocks, 5120 - 1536 = 3584 were moved. A
    // negative field, which marks a record longer than asked, is not subtracted.
    int64_t n = int64_t(length) - int64_t(transportResidue);
    if (o.infoValid && o.information > 0) {
        const int64_t bySense = int64_t(length) - int64_t(o.information) * (blockSize > 0 ? blockSize : 1);
        if (bySense < n) n = bySense;
    }
    return n < 0 ? 0 : int(n);
}

}  // namespace

TlTape::TlTape(const UXScsiTarget& target, int /*options*/) : m_target(target) {}

TlTape::~TlTape() = default;

Reply TlTape::deliver(const Cdb& cdb, Direction direction, void* data, size_t length, uint32_t timeoutMs) {
    return m_target.execute(cdb.data(), cdb.size(), direction, data, length, timeoutMs);
}

// Returns whatever the device answered, failures included, and throws only when there was no
// answer. Such exceptions carry status -1, which no SCSI status byte can equal.
Outcome TlTape::send(const Cdb& cdb, Direction direction, void* data, size_t length, uint32_t timeoutMs,
                     const char* where, const char* what, size_t* residue) {
    const Reply r = deliver(cdb, direction, data, length, timeoutMs);
    if (r.delivery == vh::scsi::Delivery::kTimedOut)
        throw TlScsiException(where, std::string(what) + ": timed out: " + r.error, -1);
    if (r.delivery != vh::scsi::Delivery::kDone)
        throw TlScsiException(where, std::string(what) + ": " + r.error, -1);
    // Capped at the length so that callers can subtract it from an unsigned size without wrapping
    // round.
    if (residue) *residue = r.residue < length ? r.residue : length;
    vh::scsi::Outcome o = vh::scsi::Classify(r.status, UXScsiSense(r.sense));
    // Set after Classify, which sees only status and sense; ThrowFor adds this text to a
    // reservation conflict.
    o.detail = r.error;
    return o;
}

// For commands where only success matters: early warning passes silently, the other conditions
// throw. The residue is stored before the check, so it is set even when this throws.
void TlTape::sendChecked(const Cdb& cdb, Direction direction, void* data, size_t length, uint32_t timeoutMs,
                         const char* where, const char* what, size_t* residue) {
    const Outcome o = send(cdb, direction, data, length, timeoutMs, where, what, residue);
    vh::scsi::ThrowFor(o, where, what);
}

int TlTape::rewind() {
    sendChecked(vh::scsi::Rewind(), Direction::kNone, nullptr, 0, timeout(kTimeoutMotion), "TlTape::rewind", "REWIND");
    return 0;
}

int TlTape::load() {
    sendChecked(vh::scsi::LoadUnload(true), Direction::kNone, nullptr, 0, timeout(kTimeoutMotion), "TlTape::load",
                "LOAD");
    return 0;
}

int TlTape::unload() {
    // Rewound first: some drives keep the position through UNLOAD and LOAD, and a medium
    // loaded again must start at the beginning of tape.
    sendChecked(vh::scsi::Rewind(), Direction::kNone, nullptr, 0, timeout(kTimeoutMotion), "TlTape::unload",
                "REWIND");
    // Reached only when the rewind succeeded; after a failed one the exception leaves the medium
    // loaded.
    sendChecked(vh::scsi::LoadUnload(false), Direction::kNone, nullptr, 0, timeout(kTimeoutMotion), "TlTape::unload",
                "UNLOAD");
    return 0;
}

int TlTape::retension() {
    Cdb c = vh::scsi::LoadUnload(true);
    // A retension is an ordinary LOAD with one more bit, so the bit is added and the load bit
    // stays set.
    c[4] |= 0x02;  // RETEN
    sendChecked(c, Direction::kNone, nullptr, 0, timeout(kTimeoutMotion), "TlTape::retension", "LOAD (RETEN)");
    return 0;
}

int TlTape::erase(bool longErase) {
    sendChecked(vh::scsi::Erase6(longErase), Direction::kNone, nullptr, 0, timeout(kTimeoutErase), "TlTape::erase",
                "ERASE");
    return 0;
}

// Returns a 4-byte header, a block descriptor of d[3] bytes and then the page, cut to what really
// arrived. Callers must still check the size before they index past the header.
std::vector<uint8_t> TlTape::modeSense(uint8_t page, const char* where) {
    std::vector<uint8_t> d(255, 0);
    size_t residue = 0;
    sendChecked(vh::scsi::ModeSense6(page, 255), Direction::kFromDevice, d.data(), d.size(), timeout(kTimeoutShort),
                where, "MODE SENSE", &residue);
    // Drops the zeros the drive did not fill: 255 asked with a residue of 227 leaves 28 bytes. The
    // length byte d[0] does not count itself, so 27 there also means 28 bytes in all.
    d.resize(d.size() - residue);
    if (d.size() < 4) throw TlTapeException(where, "MODE SENSE answered fewer than 4 bytes");
    // Never more than the mode data length the drive gave.
    if (size_t(d[0]) + 1 < d.size()) d.resize(size_t(d[0]) + 1);
    return d;
}

// A negative m_blockSize means not known yet, 0 variable blocks, a positive value the fixed size.
// The drive is asked only in the first case, so whatever changes the drive's mode must update this
// field too.
int TlTape::currentBlockSize(const char* where) {
    if (m_blockSize < 0) {
        const std::vector<uint8_t> d = modeSense(vh::scsi::kPageCompression, where);
        // The descriptor fills bytes 4 to 11 and its last three hold the block length, hence the
        // need for 12 bytes. Without a descriptor the drive is taken to be in variable mode.
        m_blockSize = (d[3] >= 8 && d.size() >= 12) ? int(vh::scsi::Get24(&d[9])) : 0;
    }
    return m_blockSize;
}

int TlTape::getBlockSize() {
    // Forgets the remembered size so that the drive itself is asked. If that fails, the size stays
    // unknown and the next transfer asks again.
    m_blockSize = -1;
    return currentBlockSize("TlTape::getBlockSize");
}

// Reads the drive's limits, tests the size against them, then selects it. Size 0 stands for
// variable blocks and is not held to the limits.
int TlTape::setBlockSize(int bytes) {
    const char* where = "TlTape::setBlockSize";
    if (bytes < 0) throw TlTapeInvalidBlockSize(where, "block size " + std::to_string(bytes) + " is negative");
    uint32_t minimum = 0, maximum = 0;
    auto readLimits = [&] {
        std::vector<uint8_t> limits(6, 0);
        sendChecked(vh::scsi::ReadBlockLimits(), Direction::kFromDevice, limits.data(), limits.size(),
                    timeout(kTimeoutShort), where, "READ BLOCK LIMITS");
        // The maximum lies in bytes 1 to 3 of the answer, the minimum in bytes 4 and 5.
        maximum = vh::scsi::Get24(&limits[1]);
        minimum = vh::scsi::Get16(&limits[4]);
    };
    auto outside = [&] { return bytes != 0 && (uint32_t(bytes) < minimum || uint32_t(bytes) > maximum); };
    auto select = [&](int size) {
        std::vector<uint8_t> p(12, 0);
        p[2] = 0x10;  // buffered mode
        // Announces one 8-byte block descriptor after the 4-byte header, which makes the 12 bytes
        // of the list; the size goes into its last three.
        p[3] = 8;
        vh::scsi::Put24(&p[9], uint32_t(size));
        // Not sendChecked, because an illegal request (key 5) has to surface as an unsupported
        // block size and not as a general tape error.
        const Outcome o = send(vh::scsi::ModeSelect6(uint8_t(p.size())), Direction::kToDevice, p.data(), p.size(),
                               timeout(kTimeoutShort), where, "MODE SELECT");
        if (o.condition == Condition::kOther && o.sense.key() == 5)
            throw TlTapeUnSupportedBlockSize(where, "the drive refused block size " + std::to_string(size), o.sense);
        vh::scsi::ThrowFor(o, where, "MODE SELECT");
        // Remembered only once the drive has accepted it, so a refused size leaves the old value
        // in force.
        m_blockSize = size;
    };
    readLimits();
    // Some drives (tgt's tape among them) answer READ BLOCK LIMITS in fixed-block mode
    // with the fixed size as both limits, not with what the drive takes: such a drive,
    // left in fixed blocks by another program, is asked again in variable mode before a
    // size is refused.
    if (outside() && minimum == maximum && minimum != 0) {
        // A drive left at 512 reports 512..512, so a request for 65536 seems outside until the
        // limits are read again. The drive remains in variable mode if the size is then refused,
        // and m_blockSize already says so.
        select(0);
        readLimits();
    }
    if (outside())
        throw TlTapeUnSupportedBlockSize(where, "block size " + std::to_string(bytes) + " is outside the drive's " +
                                                    std::to_string(minimum) + ".." + std::to_string(maximum));
    select(bytes);
    return 0;
}

int TlTape::setCompression(bool on) {
    const char* where = "TlTape::setCompression";
    std::vector<uint8_t> d = modeSense(vh::scsi::kPageCompression, where);
    // The page follows the header and any block descriptor: with a descriptor of 8 bytes it starts
    // at 12, and the answer must hold at least 28.
    const size_t at = 4 + d[3];
    if (d.size() < at + 16 || (d[at] & 0x3F) != vh::scsi::kPageCompression)
        throw TlTapeException(where, "the drive has no data compression page");
    // The list carries no block descriptor, so this MODE SELECT names no block size.
    std::vector<uint8_t> p(4 + 16, 0);
    p[2] = 0x10;
    // Starts from the page the drive reported, so that its other settings go back unchanged and
    // only the compression bit differs.
    std::memcpy(&p[4], &d[at], 16);
    p[4] &= 0x3F;  // PS is reserved in MODE SELECT
    p[6] = uint8_t((p[6] & 0x7F) | (on ? 0x80 : 0));
    sendChecked(vh::scsi::ModeSelect6(uint8_t(p.size())), Direction::kToDevice, p.data(), p.size(),
                timeout(kTimeoutShort), where, "MODE SELECT");
    return 0;
}

int TlTape::writeFileMark() {
    const char* where = "TlTape::writeFileMark";
    m_logicalEOT = false;
    const Outcome o = send(vh::scsi::WriteFilemarks6(1, !m_syncWFM), Direction::kNone, nullptr, 0,
                           timeout(kTimeoutMotion), where, "WRITE FILEMARKS");
    // The mark was written although the end of tape is near, so the call succeeds and the flag
    // tells the caller.
    if (o.condition == Condition::kEarlyWarning) {
        m_logicalEOT = true;
        return 0;
    }
    // The flag is set before ThrowFor throws, so a caller that catches the exception finds it set.
    if (o.condition == Condition::kEndOfTape) m_logicalEOT = true;
    vh::scsi::ThrowFor(o, where, "WRITE FILEMARKS");
    return 0;
}

int TlTape::space(vh::scsi::SpaceCode code, int count, const char* where) {
    Cdb c;
    try {
        c = vh::scsi::Space6(code, count);
    } catch (const std::invalid_argument& e) {
        // Turns a count the command block cannot take into the exception type the other tape
        // failures use. The flags are still untouched at this point.
        throw TlTapeException(where, e.what());
    }
    m_eod = m_eof = false;
    const Outcome o = send(c, Direction::kNone, nullptr, 0, timeout(kTimeoutMotion), where, "SPACE");
    // End of data both sets the flag and throws TlTapeEOD, even for a plain file mark spacing that
    // ran out of marks.
    if (o.condition == Condition::kEndOfData) m_eod = true;
    vh::scsi::ThrowFor(o, where, "SPACE");
    return 0;
}

int TlTape::spaceForward(int fileMarks) {
    if (fileMarks < 0) throw TlTapeException("TlTape::spaceForward", "negative file mark count");
    return space(vh::scsi::kSpaceFilemarks, fileMarks, "TlTape::spaceForward");
}

int TlTape::spaceBackward(int fileMarks) {
    // The method's name alone gives the direction: 2 is sent as -2, and a negative count is
    // refused so that it cannot turn into a forward move.
    if (fileMarks < 0) throw TlTapeException("TlTape::spaceBackward", "negative file mark count");
    return space(vh::scsi::kSpaceFilemarks, -fileMarks, "TlTape::spaceBackward");
}

int TlTape::spaceToEOD() { return space(vh::scsi::kSpaceEndOfData, 0, "TlTape::spaceToEOD"); }

// Checks a transfer and gives the count for its command block: blocks in fixed mode, bytes in
// variable mode. A result of 0 means there is nothing to send, and blockSize is then left as the
// caller set it.
uint32_t TlTape::transferCount(const void* buffer, int length, const char* where, int& blockSize) {
    if (length < 0 || (length > 0 && buffer == nullptr))
        throw TlTapeInvalidBufferLength(where, "invalid length " + std::to_string(length));
    if (length == 0) return 0;
    // May itself send a MODE SENSE when the block size is not known, so it can throw for the
    // drive's reasons as well.
    blockSize = currentBlockSize(where);
    if (blockSize > 0 && length % blockSize != 0)
        throw TlTapeInvalidBlockSize(where, "length " + std::to_string(length) +
                                                " is no multiple of the block size " + std::to_string(blockSize));
    // 65536 bytes are 128 blocks of 512 in fixed mode, but a count of 65536 in variable mode. The
    // count field has 24 bits, so 16777215 is the highest value accepted.
    const uint32_t count = blockSize > 0 ? uint32_t(length / blockSize) : uint32_t(length);
    if (count > 0xFFFFFFu) throw TlTapeInvalidBufferLength(where, "length too large for one command");
    return count;
}

int TlTape::write(const void* buffer, int length) {
    const char* where = "TlTape::write";
    m_logicalEOT = false;
    int bs = 0;
    const uint32_t count = transferCount(buffer, length, where, bs);
    if (count == 0) return 0;
    size_t residue = 0;
    // The const is cast away because one data pointer serves both directions; with kToDevice the
    // buffer is only sent.
    const Outcome o = send(vh::scsi::Write6(bs > 0, count), Direction::kToDevice, const_cast<void*>(buffer),
                           size_t(length), timeout(kTimeoutTransfer), where, "WRITE(6)", &residue);
    const int written = Transferred(length, bs, residue, o);
    switch (o.condition) {
    case Condition::kNone: return written;
    // A write past early warning has succeeded. The caller gets its byte count and must look at
    // the flag to learn that the tape is running out.
    case Condition::kEarlyWarning: m_logicalEOT = true; return written;
    case Condition::kEndOfTape: m_logicalEOT = true; break;
    default: break;
    }
    vh::scsi::ThrowFor(o, where, "WRITE(6)");
    return written;
}

int TlTape::read(void* buffer, int length, size_t bufferCapacity) {
    // The sign is tested first, since a negative length cast to size_t would become a huge number.
    if (length < 0 || size_t(length) > bufferCapacity)
        throw TlTapeInvalidBufferLength("TlTape::read", "read of " + std::to_string(length) +
                                                            " bytes into a buffer of " +
                                                            std::to_string(bufferCapacity));
    return read(buffer, length);
}

// Returns the bytes that arrived and tells a file mark or end of data by flag, not by exception. A
// return of 0 therefore needs a look at the flags, unless 0 bytes were asked for.
int TlTape::read(void* buffer, int length) {
    const char* where = "TlTape::read";
    m_eod = m_eof = false;
    int bs = 0;
    const uint32_t count = transferCount(buffer, length, where, bs);
    if (count == 0) return 0;
    size_t residue = 0;
    const Outcome o = send(vh::scsi::Read6(bs > 0, false, count), Direction::kFromDevice, buffer, size_t(length),
                           timeout(kTimeoutTransfer), where, "READ(6)", &residue);
    // Taken before the switch because several cases return it, and corrected below where the drive
    // gave no count.
    int got = Transferred(length, bs, residue, o);
    // A read that stopped at a file mark or at end of data and gave no count at all
    // (some targets leave the information field invalid and report no residue): a
    // variable-block read moves one record or none, and a one-block read the block or
    // nothing, so nothing came.
    if ((o.condition == Condition::kFileMark || o.condition == Condition::kEndOfData) && !o.infoValid &&
        residue == 0 && (bs == 0 || count == 1))
        got = 0;
    switch (o.condition) {
    case Condition::kNone:
    case Condition::kEarlyWarning: return got;
    case Condition::kFileMark: m_eof = true; return got;
    case Condition::kEndOfData: m_eod = true; return got;
    case Condition::kLength:
        // The length difference is signed: 1000 asked with -500 means a record of 1500 bytes, so
        // its rest would be lost.
        if (o.infoValid && o.information < 0)
            throw TlTapeInvalidBufferLength(where, "a record of " + std::to_string(int64_t(length) - o.information) +
                                                       " bytes does not fit the " + std::to_string(length) +
                                                       " bytes asked for", o.sense);
        // In variable mode 65536 asked with 61440 left over means a record of 4096 bytes. If only
        // 4000 of them arrived, the record is read again; if all did, the short count is returned
        // as it is.
        if (bs == 0 && o.infoValid && o.information > 0 && got < length - o.information)
            return rereadShortRecord(buffer, length - o.information, got, o);
        return got;
    case Condition::kMediumError:
        // Some targets answer a fixed-block read at end of data with MEDIUM ERROR, 31h/00h
        // and no count, where a stream device answers BLANK CHECK with the residue. Taken
        // for end of data only when the drive says so once more for a SPACE.
        if (bs > 0 && !o.infoValid && o.sense.asc() == 0x31 && o.sense.ascq() == 0x00 &&
            confirmEndOfData(where)) {
            m_eod = true;
            // With one block asked, end of data can only mean that nothing was read. With more,
            // the number of good blocks is unknown, so an error is raised with the flag already
            // set.
            if (count == 1) return 0;
            throw TlTapeMediumError(where, "end of data within a read of " + std::to_string(count) +
                                               " blocks; the drive did not say how many it read", o.sense);
        }
        break;
    default: break;
    }
    vh::scsi::ThrowFor(o, where, "READ(6)");
    return got;
}

int TlTape::rereadShortRecord(void* buffer, int recordLength, int got, const Outcome& first) {
    const char* where = "TlTape::read";
    // Some targets move fewer bytes of a shorter record than it holds. The record is
    // read once more with its exact length, which needs no length correction.
    const std::string lost = "a record of " + std::to_string(recordLength) + " bytes arrived with " +
                             std::to_string(got) + " of them";
    // The failed read left the tape behind the record, so one block back puts it in front of the
    // record again.
    const Outcome back = send(vh::scsi::Space6(vh::scsi::kSpaceBlocks, -1), Direction::kNone, nullptr, 0,
                              timeout(kTimeoutMotion), where, "SPACE");
    // Accepts nothing but a plain success, since a read from an uncertain position could return
    // the wrong record.
    if (back.condition != Condition::kNone)
        throw TlTapeMediumError(where, lost + "; cannot step back to it", first.sense);
    size_t residue = 0;
    const Outcome o = send(vh::scsi::Read6(false, false, uint32_t(recordLength)), Direction::kFromDevice, buffer,
                           size_t(recordLength), timeout(kTimeoutTransfer), where, "READ(6)", &residue);
    // With the exact length there is no length difference to excuse, so a condition or a missing
    // byte is final.
    if (o.condition != Condition::kNone || residue != 0)
        throw TlTapeMediumError(where, lost + ", and again when read with its length", o.sense);
    return recordLength;
}

// Tells a disguised end of data from a real medium error by spacing one block forward. This moves
// the tape, so a block that was passed has to be stepped back over.
bool TlTape::confirmEndOfData(const char* where) {
    const Outcome o = send(vh::scsi::Space6(vh::scsi::kSpaceBlocks, 1), Direction::kNone, nullptr, 0,
                           timeout(kTimeoutMotion), where, "SPACE");
    if (o.condition == Condition::kEndOfData) return true;
    // A block was there: the medium error was real. The head goes back where it was.
    if (o.condition == Condition::kNone)
        send(vh::scsi::Space6(vh::scsi::kSpaceBlocks, -1), Direction::kNone, nullptr, 0, timeout(kTimeoutMotion),
             where, "SPACE");
    // Another answer than end of data confirms nothing, and the caller goes on to report its
    // medium error.
    return false;
}
