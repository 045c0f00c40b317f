/*
 * Implements the tape drive calls that go beyond moving and transferring data: identity, position,
 * reservations, WORM tests, raw commands and encryption pages, plus delivery over several paths.
 * Most calls build a command block, pass it to sendChecked, which throws on failure, and decode
 * the bytes that the residue says arrived. Calls that must give some refusals back as a result use
 * send and inspect the outcome first; testUnitReady and sendSCSI use deliver and return the raw
 * status. TlTapeDual overrides deliver, so failover happens beneath these calls without their
 * knowing.
 */
#include <algorithm>
#include <cstring>

#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeException.h"

using vh::scsi::Cdb;
using vh::scsi::Condition;
using vh::scsi::Direction;
using vh::scsi::Outcome;
using vh::scsi::Reply;

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A key text: empty for 0; 1..16 hexadecimal digits for the key as a number; any other
// text of 1..8 characters for the key's bytes themselves, left-aligned and padded with
// zero bytes. A longer text is refused, never cut: a cut key could be another host's.
uint64_t KeyValue(const std::string& text, const char* where) {
    // An empty text passes as hexadecimal and gives 0. Hexadecimal wins over characters: "BEEF" is
    // the number 0xBEEF, not four letters.
    bool hex = text.size() <= 16;
    for (char c : text) hex = hex && IsHexDigit(c);
    uint64_t v = 0;
    if (hex) {
        for (char c : text) {
            // Setting bit 0x20 makes a letter lowercase, so "A" and "a" both give 10.
            const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            v = (v << 4) | uint64_t(d);
        }
        return v;
    }
    if (text.size() > 8)
        throw TlTapeException(where, "reservation key \"" + text + "\" is longer than 8 characters");
    // "HOST" becomes 0x484F535400000000. The cast to uint8_t keeps a character above 0x7F from
    // sign-extending over the bytes already placed.
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < text.size() ? uint8_t(text[i]) : 0);
    return v;
}

// The text a key is read back as: the characters when the key is a text that KeyValue
// takes as characters (printable, not all hexadecimal digits, padded with zero bytes
// only), so such a key reads back as it was given; otherwise 16 lowercase digits.
std::string KeyText(uint64_t v) {
    // Takes the bytes from the highest down. A character after a zero byte clears printable, so a
    // small number such as 0xBEEF, which starts with zero bytes, is shown as digits.
    std::string chars;
    bool padding = false, printable = true, hexOnly = true;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const char c = char((v >> shift) & 0xFF);
        if (c == 0) {
            padding = true;
            continue;
        }
        printable = printable && !padding && c > ' ' && c < 0x7F;
        hexOnly = hexOnly && IsHexDigit(c);
        chars += c;
    }
    // Either form goes back through KeyValue to the same key. A key whose bytes spell "BEEF" must
    // be shown as 4245454600000000, since KeyValue would take "BEEF" as a number.
    if (!chars.empty() && printable && !hexOnly) return chars;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Strips blanks and zero bytes at the end but only blanks at the start; a text of nothing but
// padding becomes empty.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

}  // namespace

TlTapePT::TlTapePT(const UXScsiTarget& target, int options) : TlTape(target, options) {
    const char* where = "TlTapePT::TlTapePT";
    // Has to come before the INQUIRY, so that a path that cannot be opened is reported as no
    // device, with the reason for the open failure. For a TlTapeDual this means the first path
    // must be open at construction, as no other path has been added yet.
    if (!m_target.isOpen())
        throw TlScsiNoDevice(where, "cannot open \"" + m_target.getPath() + "\": " + m_target.getOpenError());
    std::vector<uint8_t> d(36, 0);
    sendChecked(vh::scsi::Inquiry(false, 0, 36), Direction::kFromDevice, d.data(), d.size(), timeout(kTimeoutShort),
                where, "INQUIRY");
    // The low five bits hold the device type, 1 being sequential access; the upper three are
    // masked off, so 0x81 still counts as tape.
    if (!(options & kAnyDeviceType) && (d[0] & 0x1F) != 0x01)
        throw TlScsiNoDevice(where, "\"" + m_target.getPath() + "\" is no tape drive (device type " +
                                        std::to_string(d[0] & 0x1F) + ")");
}

TlTapePT::~TlTapePT() = default;

int TlTapePT::testUnitReady(unsigned char* sense, int senseLength) {
    const char* where = "TlTapePT::testUnitReady";
    // Cleared before sending, so old sense is not left behind when the command throws.
    if (sense && senseLength > 0) std::memset(sense, 0, size_t(senseLength));
    const Cdb c = vh::scsi::TestUnitReady();
    // Uses deliver, not sendChecked, because a drive that is not ready is an answer here: its
    // CHECK CONDITION status is returned and the sense tells why.
    const Reply r = deliver(c, Direction::kNone, nullptr, 0, timeout(kTimeoutShort));
    if (r.delivery != vh::scsi::Delivery::kDone) throw TlScsiException(where, "TEST UNIT READY: " + r.error, -1);
    if (r.status == vh::scsi::kStatusReservationConflict)
        throw TlTapeReservationConflict(where, "TEST UNIT READY: reservation conflict");
    if (sense && senseLength > 0 && !r.sense.empty())
        std::memcpy(sense, r.sense.data(), std::min(r.sense.size(), size_t(senseLength)));
    return r.status;
}

int TlTapePT::readPosition(int& position) {
    const char* where = "TlTapePT::readPosition";
    std::vector<uint8_t> d(20, 0);
    size_t residue = 0;
    sendChecked(vh::scsi::ReadPosition(), Direction::kFromDevice, d.data(), d.size(), timeout(kTimeoutShort), where,
                "READ POSITION", &residue);
    // The position lies in bytes 4 to 7, so fewer than 8 bytes cannot hold it. The return value is
    // 0 in this case too; callers must test position for -1.
    if (d.size() - residue < 8 || (d[0] & 0x04)) {  // BPU: the drive does not know
        position = -1;
        return 0;
    }
    position = int(vh::scsi::Get32(&d[4]));
    return 0;
}

int TlTapePT::getMediaType(int& mediaType) {
    const std::vector<uint8_t> d = modeSense(vh::scsi::kPageCompression, "TlTapePT::getMediaType");
    mediaType = d[1];
    return 0;
}

std::string TlTapePT::getSerialNumber() {
    const char* where = "TlTapePT::getSerialNumber";
    std::vector<uint8_t> d(255, 0);
    size_t residue = 0;
    sendChecked(vh::scsi::Inquiry(true, 0x80, 255), Direction::kFromDevice, d.data(), d.size(),
                timeout(kTimeoutShort), where, "INQUIRY (unit serial number)", &residue);
    const size_t got = d.size() - residue;
    if (got < 4 || d[1] != 0x80) throw TlTapeException(where, "the drive gave no unit serial number page");
    // Trusts neither length alone: if the page claims 12 characters but only 10 bytes came, 6 are
    // taken after the 4-byte header.
    const size_t n = std::min<size_t>(d[3], got - 4);
    return Trim(std::string(reinterpret_cast<const char*>(&d[4]), n));
}

std::string TlTapePT::inquiryText(size_t at, size_t width, const char* where) {
    std::vector<uint8_t> d(36, 0);
    size_t residue = 0;
    sendChecked(vh::scsi::Inquiry(false, 0, 36), Direction::kFromDevice, d.data(), d.size(), timeout(kTimeoutShort),
                where, "INQUIRY", &residue);
    const size_t got = d.size() - residue;
    // A short answer shortens the text instead of failing: with 20 bytes received, the model at
    // offset 16 gets 4 characters.
    if (got < at) return std::string();
    return Trim(std::string(reinterpret_cast<const char*>(&d[at]), std::min(width, got - at)));
}

std::string TlTapePT::getVendor() { return inquiryText(8, 8, "TlTapePT::getVendor"); }
std::string TlTapePT::getModel() { return inquiryText(16, 16, "TlTapePT::getModel"); }

int TlTapePT::readBlockLimits(int& minimum, int& maximum) {
    std::vector<uint8_t> d(6, 0);
    sendChecked(vh::scsi::ReadBlockLimits(), Direction::kFromDevice, d.data(), d.size(), timeout(kTimeoutShort),
                "TlTapePT::readBlockLimits", "READ BLOCK LIMITS");
    // The maximum is a 3-byte field and the minimum a 2-byte one, so both fit an int.
    maximum = int(vh::scsi::Get24(&d[1]));
    minimum = int(vh::scsi::Get16(&d[4]));
    return 0;
}

int TlTapePT::ReserveDrive() {
    const char* where = "TlTapePT::ReserveDrive";
    // Uses send because sendChecked would throw on BUSY before it could be turned into the return
    // value 0.
    const Outcome o = send(vh::scsi::Reserve6(), Direction::kNone, nullptr, 0, timeout(kTimeoutShort), where,
                           "RESERVE(6)");
    // BUSY status: the drive could not take the command now, a plain refusal. A drive
    // that answers with sense that it is becoming ready throws TlScsiBusy instead, so
    // the caller learns why.
    if (o.condition == Condition::kBusy && o.status != vh::scsi::kStatusCheckCondition) return 0;
    vh::scsi::ThrowFor(o, where, "RESERVE(6)");
    return 1;
}

int TlTapePT::ReleaseDrive() {
    sendChecked(vh::scsi::Release6(), Direction::kNone, nullptr, 0, timeout(kTimeoutShort), "TlTapePT::ReleaseDrive",
                "RELEASE(6)");
    return 0;
}

int TlTapePT::ResetDrive() {
    std::string error;
    // Resets go straight to m_target, not through deliver, so a TlTapeDual does not try another
    // path when one fails.
    if (!m_target.resetDevice(error)) throw TlScsiException("TlTapePT::ResetDrive", "device reset: " + error, -1);
    return 0;
}

int TlTapePT::ResetBus() {
    std::string error;
    if (!m_target.resetBus(error)) throw TlScsiException("TlTapePT::ResetBus", "bus reset: " + error, -1);
    return 0;
}

int TlTapePT::persistReserveIn(bool readKeys, uint64_t& generation, std::list<std::string>& keys,
                               std::list<unsigned char>& bytes) {
    const char* where = "TlTapePT::persistReserveIn";
    // The size doubles as the 16-bit allocation length. After the 8-byte header it has room for
    // 1023 keys.
    std::vector<uint8_t> d(8192, 0);
    size_t residue = 0;
    sendChecked(vh::scsi::PersistentReserveIn(readKeys ? vh::scsi::kPrReadKeys : vh::scsi::kPrReadReservation,
                                              uint16_t(d.size())),
                Direction::kFromDevice, d.data(), d.size(), timeout(kTimeoutShort), where, "PERSISTENT RESERVE IN",
                &residue);
    const size_t got = d.size() - residue;
    if (got < 8) throw TlTapeException(where, "PERSISTENT RESERVE IN answered fewer than 8 bytes");
    generation = vh::scsi::Get32(&d[0]);
    // Only what both the drive's length and the bytes received cover.
    const size_t end = std::min<size_t>(got, 8 + size_t(vh::scsi::Get32(&d[4])));
    if (readKeys) {
        // Appends without clearing the caller's list. A length of 24 gives end = 32 and keys at 8,
        // 16 and 24; if only 20 bytes came, just the key at 8 is taken.
        for (size_t at = 8; at + 8 <= end; at += 8) keys.push_back(KeyText(vh::scsi::Get64(&d[at])));
    } else if (end >= 8 + 16) {
        // The descriptor starts at byte 8: the holder's key comes first, and the low half of its
        // byte 13 is the type, the high half being the scope. With no reservation the descriptor
        // is absent and both lists stay as they were.
        keys.push_back(KeyText(vh::scsi::Get64(&d[8])));
        bytes.push_back(d[8 + 13] & 0x0F);
    }
    return 0;
}

int TlTapePT::persistentReserveOut(const std::string& key, const std::string& serviceActionKey, _PR_OP op,
                                   _PR_TYPE type) {
    const char* where = "TlTapePT::persistentReserveOut";
    // The service action is a five-bit field in the command block, so larger values are refused
    // before anything is sent.
    if (unsigned(op) > 0x1F) throw TlTapeException(where, "invalid service action " + std::to_string(unsigned(op)));
    std::vector<uint8_t> p = vh::scsi::PrOutParameters(KeyValue(key, where), KeyValue(serviceActionKey, where));
    sendChecked(vh::scsi::PersistentReserveOut(uint8_t(op), uint8_t(type)), Direction::kToDevice, p.data(), p.size(),
                timeout(kTimeoutShort), where, "PERSISTENT RESERVE OUT");
    return 0;
}

bool TlTapePT::wormMedium(int& mediaWorm, const char* where) {
    // The page follows the 4-byte mode parameter header and the block descriptors (their
    // length in header byte 3); its byte 2 bit 0 (WORMM) says the medium is WORM.
    const std::vector<uint8_t> d = modeSense(vh::scsi::kPageMediumConfiguration, where);
    // With one 8-byte block descriptor the page starts at 12 and the WORM bit is in byte 14. The
    // size test on the next line must stay first, as it guards both reads.
    const size_t at = 4 + d[3];
    bool worm = d.size() > at + 2 && (d[at] & 0x3F) == vh::scsi::kPageMediumConfiguration && (d[at + 2] & 1);
    // tgt's virtual tape reports WORMM set for every medium it serves, a data medium as
    // a WORM one (its mode pages, medium type and device-specific byte are the same for
    // both, and it answers neither READ ATTRIBUTE nor REPORT DENSITY SUPPORT), and it
    // lets a WORM medium be written over: its page says nothing of the medium.
    if (worm && getVendor() == "IET" && getModel() == "VIRTUAL-TAPE") worm = false;
    mediaWorm = worm ? 1 : 0;
    return worm;
}

// These five tests send the same command and read the same bit; they differ only in the place
// named in an exception.
bool TlTapePT::isAITWormCartridge(int& w) { return wormMedium(w, "TlTapePT::isAITWormCartridge"); }
bool TlTapePT::is3592WormCartridge(int& w) { return wormMedium(w, "TlTapePT::is3592WormCartridge"); }
bool TlTapePT::isSTKVolSafeWormCartridge(int& w) { return wormMedium(w, "TlTapePT::isSTKVolSafeWormCartridge"); }
bool TlTapePT::isDLTWormCartridge(int& w) { return wormMedium(w, "TlTapePT::isDLTWormCartridge"); }
bool TlTapePT::isLTOWormCartridge(int& w) { return wormMedium(w, "TlTapePT::isLTOWormCartridge"); }

bool TlTapePT::convertToDLTWormCartridge(int /*mediaType*/) { return false; }

int TlTapePT::sendSCSI(void* cdb, int cdbLength, void* data, int dataLength, bool toDevice, bool quiet,
                       unsigned char* sense, int senseLength, int timeoutMs) {
    const char* where = "TlTapePT::sendSCSI";
    if (cdb == nullptr || cdbLength < 6 || cdbLength > 16)
        throw TlTapeException(where, "command block of length " + std::to_string(cdbLength));
    if (dataLength < 0 || (dataLength > 0 && data == nullptr))
        throw TlTapeInvalidBufferLength(where, "invalid data length " + std::to_string(dataLength));
    // Done after the argument checks, so a refused call leaves the sense buffer untouched, while a
    // command that is not delivered leaves it zeroed.
    if (sense && senseLength > 0) std::memset(sense, 0, size_t(senseLength));
    const Cdb c(static_cast<uint8_t*>(cdb), static_cast<uint8_t*>(cdb) + cdbLength);
    // toDevice decides first, even with no data; otherwise the length tells a read from a command
    // without data.
    const Direction dir = toDevice ? Direction::kToDevice : dataLength > 0 ? Direction::kFromDevice : Direction::kNone;
    // A positive timeoutMs beats even the limit set with setCommandTimeout, which applies only
    // when the caller leaves the choice open.
    const uint32_t limit = timeoutMs > 0 ? uint32_t(timeoutMs) : timeout(kTimeoutShort);
    (void)quiet;
    const Reply r = deliver(c, dir, data, size_t(dataLength), limit);
    if (r.delivery == vh::scsi::Delivery::kTimedOut) throw TlScsiException(where, "timed out: " + r.error, -1);
    if (r.delivery != vh::scsi::Delivery::kDone) throw TlScsiException(where, r.error, -1);
    if (sense && senseLength > 0 && !r.sense.empty())
        std::memcpy(sense, r.sense.data(), std::min(r.sense.size(), size_t(senseLength)));
    // CHECK CONDITION also gives 0, so a caller must look at the sense key before taking 0 as
    // success.
    if (r.status == vh::scsi::kStatusGood || r.status == vh::scsi::kStatusCheckCondition) return 0;
    return r.status;
}

std::vector<uint8_t> TlTapePT::securityProtocolIn(uint16_t page, uint32_t allocation) {
    std::vector<uint8_t> d(allocation, 0);
    size_t residue = 0;
    sendChecked(vh::scsi::SecurityProtocolIn(vh::scsi::kTapeDataEncryptionProtocol, page, allocation),
                Direction::kFromDevice, d.data(), d.size(), timeout(kTimeoutShort), "TlTapePT::securityProtocolIn",
                "SECURITY PROTOCOL IN", &residue);
    // Cuts the buffer to what arrived, so the vector's size tells the caller how many bytes are
    // valid.
    d.resize(d.size() - residue);
    return d;
}

void TlTapePT::securityProtocolOut(uint16_t page, const std::vector<uint8_t>& data) {
    // The transport interface takes a non-const pointer for both directions, hence a copy of the
    // caller's data.
    std::vector<uint8_t> copy(data);
    sendChecked(vh::scsi::SecurityProtocolOut(vh::scsi::kTapeDataEncryptionProtocol, page, uint32_t(copy.size())),
                Direction::kToDevice, copy.data(), copy.size(), timeout(kTimeoutShort),
                "TlTapePT::securityProtocolOut", "SECURITY PROTOCOL OUT");
}

bool TlTapePT::isEncryptionSupported() {
    const char* where = "TlTapePT::isEncryptionSupported";
    std::vector<uint8_t> d(256, 0);
    size_t residue = 0;
    const Outcome o = send(vh::scsi::SecurityProtocolIn(vh::scsi::kTapeDataEncryptionProtocol,
                                                        vh::scsi::kSpInSupportedPages, uint32_t(d.size())),
                           Direction::kFromDevice, d.data(), d.size(), timeout(kTimeoutShort), where,
                           "SECURITY PROTOCOL IN", &residue);
    // Must come before ThrowFor: a drive that refuses the command with ILLEGAL REQUEST is a plain
    // "no", while other failures still throw.
    if (o.condition == Condition::kOther && o.sense.key() == 5) return false;
    vh::scsi::ThrowFor(o, where, "SECURITY PROTOCOL IN");
    const size_t got = d.size() - residue;
    // Page code, page length, then the page codes two bytes each.
    if (got < 4) return false;
    // A page length of 6 gives end = 10 and codes at 4, 6 and 8; the smaller of the two lengths
    // keeps the loop off bytes that never came.
    const size_t end = std::min<size_t>(got, 4 + vh::scsi::Get16(&d[2]));
    bool capabilities = false, status = false;
    for (size_t at = 4; at + 2 <= end; at += 2) {
        capabilities |= vh::scsi::Get16(&d[at]) == vh::scsi::kSpDataEncryptionCapabilities;
        status |= vh::scsi::Get16(&d[at]) == vh::scsi::kSpDataEncryptionStatus;
    }
    // Both pages must be listed; a drive offering just one of them counts as unsupported.
    return capabilities && status;
}

TlTapeDual::TlTapeDual(const UXScsiTarget& target, int options) : TlTapePT(target, options) {}

TlTapeDual::~TlTapeDual() = default;

// Sends nothing to the new path, so the caller must be sure that it leads to the same drive. A
// path that is not open is accepted here and passed over in deliver.
void TlTapeDual::addPath(const UXScsiTarget& target) { m_otherPaths.push_back(target); }

Reply TlTapeDual::deliver(const Cdb& cdb, Direction direction, void* data, size_t length, uint32_t timeoutMs) {
    Reply r = TlTapePT::deliver(cdb, direction, data, length, timeoutMs);
    // Only a transport failure moves on to another path. A time-out ends the loop, since the drive
    // may already be carrying out the command and a repeat could move the tape twice. When no path
    // delivers, the last failure is returned and the order of paths stays.
    for (size_t i = 0; i < m_otherPaths.size() && r.delivery == vh::scsi::Delivery::kTransportFailure; ++i) {
        if (!m_otherPaths[i].isOpen()) continue;
        UXScsi::log(1, m_target.getPath() + ": trying the path " + m_otherPaths[i].getPath());
        // With A first and B, C behind it, if A and B fail and C delivers, C becomes first and A
        // takes its place in the list. Later commands, resets and getTarget() then use C.
        r = m_otherPaths[i].execute(cdb.data(), cdb.size(), direction, data, length, timeoutMs);
        // A path that carried the command becomes the first one.
        if (r.delivery != vh::scsi::Delivery::kTransportFailure) std::swap(m_target, m_otherPaths[i]);
    }
    return r;
}
