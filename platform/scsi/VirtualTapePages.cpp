// The virtual tape drive's identity and pages: INQUIRY, MODE SENSE/SELECT, LOG SENSE,
// SECURITY PROTOCOL IN/OUT (tape data encryption) and PERSISTENT RESERVE IN/OUT.
#include <algorithm>

#include "platform/scsi/VirtualTapeExec.h"

namespace vh {
namespace scsi {

namespace {

// Copies `s` into a fixed-width field, cut at `width` or filled up with spaces, with no
// terminating zero: "VIRTUAL TAPE" in 16 bytes gets four trailing spaces. `d` must already reach
// to `at + width`, as nothing here grows it.
void PutText(std::vector<uint8_t>& d, size_t at, size_t width, const std::string& s) {
    for (size_t i = 0; i < width; ++i) d[at + i] = i < s.size() ? uint8_t(s[i]) : ' ';
}

// A serial number a drive keeps for its folder unless one is set: stable and short, and
// made of the folder as it resolves, so that every spelling of one drive gives one.
std::string DefaultSerial(const std::string& folder) {
    // An FNV-1a hash over the bytes of the name. The cast to uint8_t keeps the result the same
    // whether char is signed or not. Changing any of this gives existing drives new serial
    // numbers.
    uint32_t h = 2166136261u;
    for (char c : folder) h = (h ^ uint8_t(c)) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "VT%08X", h);
    return buf;
}

// Picks the decimal numbers out of free text. Where strtol finds no number the scan moves on by
// one character, so any separator will do: "3, 20" gives 3 and 20. A minus sign belongs to the
// number after it, so "5-7" gives 5 and -7.
std::vector<int> NumberList(const std::string& s) {
    std::vector<int> out;
    size_t at = 0;
    while (at < s.size()) {
        char* end = nullptr;
        const long v = std::strtol(s.c_str() + at, &end, 10);
        if (end == s.c_str() + at) {
            ++at;
            continue;
        }
        out.push_back(int(v));
        at = size_t(end - s.c_str());
    }
    return out;
}

}  // namespace

// Each branch builds its whole answer and give() cuts it to the allocation, so the length fields
// tell the full size even when the initiator took less.
void VirtualTapeDrive::doInquiry(Exec& x) {
    const bool evpd = x.cdb[1] & 1;
    const uint8_t page = x.cdb[2];
    std::vector<uint8_t> d;
    if (!evpd) {
        if (page != 0) return x.invalidCdb();
        d.assign(36, 0);
        d[0] = 0x01;  // sequential-access device
        d[1] = 0x80;  // removable medium
        d[2] = 0x05;  // SPC-3
        d[3] = 0x02;
        // Bytes that follow this one: 36 - 5.
        d[4] = 31;
        PutText(d, 8, 8, x.text("vendor", "VARNHOLD"));
        PutText(d, 16, 16, x.text("model", "VIRTUAL TAPE"));
        PutText(d, 32, 4, x.text("revision", "0100"));
    } else if (page == 0x00) {
        // The list of pages answered here, 0x00 and 0x80, after a length of 2. It has to stay in
        // step with the branches below.
        d = {0x01, 0x00, 0x00, 0x02, 0x00, 0x80};
    } else if (page == 0x80) {
        // The length goes out in one byte; at 251 characters the whole page, with its 4-byte
        // header, is 255 bytes.
        const std::string serial = x.text("serial", DefaultSerial(m_resolved)).substr(0, 251);
        d.assign(4 + serial.size(), 0);
        d[0] = 0x01;
        d[1] = 0x80;
        d[3] = uint8_t(serial.size());
        std::memcpy(&d[4], serial.data(), serial.size());
    } else {
        return x.invalidCdb();
    }
    x.give(d);
}

void VirtualTapeDrive::doModeSense(Exec& x) {
    const bool dbd = x.cdb[1] & 0x08;
    const uint8_t page = x.cdb[2] & 0x3F;
    std::vector<uint8_t> d(4, 0);
    d[1] = uint8_t(x.num("medium_type", 0));
    d[2] = uint8_t((x.flag("write_protect") ? 0x80 : 0) | 0x10);  // WP, buffered mode 1
    if (!dbd) {
        d[3] = 8;
        std::vector<uint8_t> bd(8, 0);
        bd[0] = uint8_t(x.num("density", 0));
        // A block size of 0 means variable-length records; doWrite and doRead then refuse the
        // fixed form.
        Put24(&bd[5], x.st.blockSize);
        d.insert(d.end(), bd.begin(), bd.end());
    }
    bool known = false;
    if (page == kPageCompression || page == kPageAll) {
        std::vector<uint8_t> p(16, 0);
        p[0] = kPageCompression;
        p[1] = 14;
        p[2] = uint8_t(0x40 | (x.st.compression ? 0x80 : 0));  // DCC, DCE
        p[3] = 0x80;                                             // DDE
        Put32(&p[4], x.st.compression ? 1 : 0);
        Put32(&p[8], 1);
        d.insert(d.end(), p.begin(), p.end());
        known = true;
    }
    if (page == kPageMediumConfiguration || page == kPageAll) {
        std::vector<uint8_t> p(32, 0);
        p[0] = kPageMediumConfiguration;
        p[1] = 30;
        p[2] = x.flag("worm") ? 0x01 : 0x00;  // WORMM
        d.insert(d.end(), p.begin(), p.end());
        known = true;
    }
    if (!known) return x.invalidCdb();
    // The length does not count its own byte. With the block descriptor and both pages the answer
    // is 4 + 8 + 16 + 32 = 60 bytes, so 59 goes here.
    d[0] = uint8_t(d.size() - 1);
    x.give(d);
}

// Reads the header, the optional block descriptor and the pages into local values first, and
// stores them only when the whole list has passed. A list refused at its last page therefore
// leaves block size and compression as they were. An empty list is accepted and changes nothing.
void VirtualTapeDrive::doModeSelect(Exec& x) {
    const size_t n = std::min<size_t>(x.cdb[4], x.outLen);
    const uint8_t* p = x.out;
    if (n == 0) return;
    if (n < 4) return x.invalidParameters();
    const size_t bdLength = p[3];
    if (4 + bdLength > n || (bdLength != 0 && bdLength != 8)) return x.invalidParameters();
    uint32_t blockSize = x.st.blockSize;
    if (bdLength == 8) {
        // The block length is the last three bytes of the 8-byte descriptor. 0 selects
        // variable-length records and is exempt from the limits.
        blockSize = Get24(p + 4 + 5);
        if (blockSize != 0 && (blockSize < uint64_t(x.num("min_block", 1)) ||
                               blockSize > uint64_t(x.num("max_block", 8388608))))
            return x.invalidParameters();
    }
    bool compression = x.st.compression;
    for (size_t at = 4 + bdLength; at < n;) {
        // Both bytes of the page header must be there before the length byte is read. As `len`
        // counts those two bytes, every round moves on by at least 2 and the loop ends.
        if (at + 2 > n) return x.invalidParameters();
        const uint8_t code = p[at] & 0x3F;
        const size_t len = size_t(p[at + 1]) + 2;
        if (at + len > n) return x.invalidParameters();
        // A compression page shorter than 16 bytes falls through to the refusal below. The medium
        // configuration page is accepted, but nothing in it is used.
        if (code == kPageCompression && len >= 16) {
            compression = (p[at + 2] & 0x80) != 0;
        } else if (code != kPageMediumConfiguration) {
            return x.invalidParameters();
        }
        at += len;
    }
    x.st.blockSize = blockSize;
    x.st.compression = compression;
    x.dirty = true;
}

void VirtualTapeDrive::doLogSense(Exec& x) {
    const uint8_t page = x.cdb[2] & 0x3F;
    const bool alerts = x.num("tape_alert_support", 1) != 0;
    std::vector<uint8_t> d(4, 0);
    d[0] = page;
    // With `tape_alert_support` set to 0 the alert page is missing from this list and is also
    // refused when asked for.
    if (page == kLogSupportedPages) {
        d.push_back(kLogSupportedPages);
        if (alerts) d.push_back(kLogTapeAlert);
    } else if (page == kLogTapeAlert && alerts) {
        const std::vector<int> set = NumberList(x.text("tape_alerts", ""));
        // All 64 flags are reported, set or not, at 5 bytes each, so the page length is always
        // 320. Numbers in the setting outside 1 to 64 match no flag and have no effect.
        for (int flag = 1; flag <= 64; ++flag) {
            const bool on = std::find(set.begin(), set.end(), flag) != set.end();
            d.insert(d.end(), {uint8_t(flag >> 8), uint8_t(flag), 0x03, 0x01, uint8_t(on ? 1 : 0)});
        }
    } else {
        return x.invalidCdb();
    }
    Put16(&d[2], uint32_t(d.size() - 4));
    x.give(d);
}

void VirtualTapeDrive::doSecurityIn(Exec& x) {
    if (x.cdb[1] != kTapeDataEncryptionProtocol) return x.invalidCdb();
    const uint16_t page = uint16_t(Get16(x.cdb + 2));
    std::vector<uint8_t> d(4, 0);
    Put16(&d[0], page);
    if (page == kSpInSupportedPages) {
        for (uint16_t p : {kSpInSupportedPages, kSpOutSupportedPages, kSpDataEncryptionCapabilities,
                           kSpDataEncryptionStatus})
            d.insert(d.end(), {uint8_t(p >> 8), uint8_t(p)});
    } else if (page == kSpOutSupportedPages) {
        d.insert(d.end(), {uint8_t(kSpSetDataEncryption >> 8), uint8_t(kSpSetDataEncryption)});
    } else if (page == kSpDataEncryptionCapabilities) {
        // The fixed part grows to 20 bytes, the page's 4-byte header included. With the 24-byte
        // algorithm descriptor that makes 44, and a page length of 40.
        d.resize(20, 0);
        std::vector<uint8_t> a(24, 0);
        a[0] = 1;  // algorithm index
        Put16(&a[2], 20);
        // Two bits for each direction, decryption above encryption: the default of 2 for both
        // gives 0x0A. doSecurityOut refuses a mode whose setting is 0.
        a[4] = uint8_t(((x.num("decrypt_c", 2) & 3) << 2) | (x.num("encrypt_c", 2) & 3));
        Put16(&a[10], 32);                // key size
        Put32(&a[20], 0x00010014u);       // AES-256-GCM as the standard numbers it
        d.insert(d.end(), a.begin(), a.end());
    } else if (page == kSpDataEncryptionStatus) {
        d.resize(24, 0);
        d[5] = uint8_t(x.st.encryptMode);
        d[6] = uint8_t(x.st.decryptMode);
        // The algorithm index, the same 1 that the capabilities page gives, or 0 while both modes
        // are off.
        d[7] = x.st.encryptMode || x.st.decryptMode ? 1 : 0;
        Put32(&d[8], x.st.keyInstance);
    } else {
        return x.invalidCdb();
    }
    Put16(&d[2], uint32_t(d.size() - 4));
    x.give(d);
}

// Checks the whole page before it touches the state, so a refused page leaves the modes and the
// key in force. The state then takes modes, key instance and key together, and doWrite and doRead
// go by them.
void VirtualTapeDrive::doSecurityOut(Exec& x) {
    if (x.cdb[1] != kTapeDataEncryptionProtocol || Get16(x.cdb + 2) != kSpSetDataEncryption) return x.invalidCdb();
    const size_t n = std::min<size_t>(Get32(x.cdb + 6), x.outLen);
    const uint8_t* p = x.out;
    if (n < 20 || Get16(p) != kSpSetDataEncryption || size_t(Get16(p + 2)) + 4 > n) return x.invalidParameters();
    const int encryptMode = p[6], decryptMode = p[7];
    const uint32_t keyLength = Get16(p + 18);
    if (encryptMode != 0 && encryptMode != 2) return x.invalidParameters();
    if (decryptMode > 3) return x.invalidParameters();
    if ((encryptMode && x.num("encrypt_c", 2) == 0) || (decryptMode && x.num("decrypt_c", 2) == 0))
        return x.invalidParameters();
    std::vector<uint8_t> key;
    // Only these modes need a key. It starts at byte 20, so with its 32 bytes the data must be at
    // least 52 long.
    if (encryptMode == 2 || decryptMode == 2 || decryptMode == 3) {
        if (p[8] != 1 || p[9] != 0 || keyLength != 32 || 20 + keyLength > n) return x.invalidParameters();
        key.assign(p + 20, p + 20 + keyLength);
    }
    x.st.encryptMode = encryptMode;
    x.st.decryptMode = decryptMode;
    ++x.st.keyInstance;
    // Without a key in use `key` is empty, and setDataKey then forgets the one held before:
    // turning both modes off also drops the key.
    setDataKey(x.st, key);
    x.dirty = true;
}

void VirtualTapeDrive::doPersistentIn(Exec& x) {
    const uint8_t action = x.cdb[1] & 0x1F;
    std::vector<uint8_t> d(8, 0);
    // The generation lets an initiator notice that registrations changed between two reads.
    // Register, clear and preempt raise it; reserve and release do not.
    Put32(&d[0], x.st.prGeneration);
    if (action == kPrReadKeys) {
        for (const auto& k : x.st.prKeys) {
            uint8_t b[8];
            Put64(b, k.second);
            d.insert(d.end(), b, b + 8);
        }
    } else if (action == kPrReadReservation) {
        // With no reservation held only the 8-byte header goes out, with length 0. The holder is
        // kept by initiator name, so its key is looked up among the registrations.
        if (!x.st.prHolder.empty()) {
            std::vector<uint8_t> r(16, 0);
            for (const auto& k : x.st.prKeys)
                if (k.first == x.st.prHolder) Put64(&r[0], k.second);
            r[13] = uint8_t(x.st.prType & 0x0F);
            d.insert(d.end(), r.begin(), r.end());
        }
    } else {
        return x.invalidCdb();
    }
    Put32(&d[4], uint32_t(d.size() - 8));
    x.give(d);
}

void VirtualTapeDrive::doPersistentOut(Exec& x) {
    const uint8_t action = x.cdb[1] & 0x1F;
    const int type = x.cdb[2] & 0x0F;
    if (x.outLen < 24 || Get32(x.cdb + 5) < 24) return x.invalidParameters();
    const uint64_t key = Get64(x.out), saKey = Get64(x.out + 8);
    State& st = x.st;
    // `mine` points into prKeys and is no longer valid once a registration is added or erased; the
    // branches that do so must not use it afterwards.
    auto mine = std::find_if(st.prKeys.begin(), st.prKeys.end(),
                             [&](const std::pair<std::string, uint64_t>& k) { return k.first == x.initiator; });
    const bool registered = mine != st.prKeys.end();
    auto conflict = [&] { x.reply.status = kStatusReservationConflict; };
    // Takes out a registration together with the reservation its initiator holds, so that the
    // holder is always a registered initiator.
    auto unregister = [&](const std::string& who) {
        st.prKeys.erase(std::remove_if(st.prKeys.begin(), st.prKeys.end(),
                                       [&](const std::pair<std::string, uint64_t>& k) { return k.first == who; }),
                        st.prKeys.end());
        if (st.prHolder == who) {
            st.prHolder.clear();
            st.prType = 0;
        }
    };
    if (action == kPrRegister || action == kPrRegisterIgnore) {
        // A registered initiator must show its current key, an unregistered one must show 0. The
        // ignoring variant skips this check.
        if (action == kPrRegister && (registered ? key != mine->second : key != 0)) return conflict();
        // A new key of 0 asks to unregister. From an initiator that has no registration it
        // succeeds too, and still raises the generation.
        if (saKey == 0) {
            if (registered) unregister(x.initiator);
        } else if (registered) {
            mine->second = saKey;
        } else {
            st.prKeys.emplace_back(x.initiator, saKey);
        }
        ++st.prGeneration;
        x.dirty = true;
        return;
    }
    // Every other service action needs this initiator's own registered key.
    if (!registered || key != mine->second) return conflict();
    switch (action) {
    case kPrReserve:
        // Repeating one's own reservation with the same type succeeds and changes nothing; another
        // type or another holder is a conflict.
        if (st.prHolder.empty()) {
            st.prHolder = x.initiator;
            st.prType = type;
        } else if (st.prHolder != x.initiator || st.prType != type) {
            return conflict();
        }
        break;
    case kPrRelease:
        // A release from a registered initiator that does not hold the reservation succeeds
        // without effect.
        if (st.prHolder == x.initiator) {
            if (st.prType != type) return x.sense(5, 0x26, 0x04);  // invalid release
            st.prHolder.clear();
            st.prType = 0;
            postAttention(st, x.initiator, 0x2A, 0x04);
        }
        break;
    case kPrClear:
        // The attentions are queued before prKeys is emptied, as that list says whom to tell.
        for (const auto& k : st.prKeys)
            if (k.first != x.initiator) st.attention[k.first].emplace_back(0x2A, 0x03);
        st.prKeys.clear();
        st.prHolder.clear();
        st.prType = 0;
        ++st.prGeneration;
        break;
    case kPrPreempt: {
        if (saKey == 0) return x.invalidParameters();
        // The names are collected first, because unregister erases from the list being walked.
        // Several initiators may share one key, and all of them except the caller lose their
        // registration.
        std::vector<std::string> gone;
        for (const auto& k : st.prKeys)
            if (k.second == saKey && k.first != x.initiator) gone.push_back(k.first);
        uint64_t holderKey = 0;
        for (const auto& k : st.prKeys)
            if (k.first == st.prHolder) holderKey = k.second;
        // Worked out before unregister runs, which clears the holder. It can hold with `gone`
        // empty: a holder that names its own key keeps the reservation and gives it the new type.
        const bool takesReservation = !st.prHolder.empty() && holderKey == saKey;
        if (gone.empty() && !takesReservation) return conflict();
        for (const std::string& who : gone) {
            unregister(who);
            // The preempted initiator learns of it at its next command.
            st.attention[who].emplace_back(0x2A, 0x03);
        }
        if (takesReservation) {
            st.prHolder = x.initiator;
            st.prType = type;
        }
        ++st.prGeneration;
        break;
    }
    default: return x.invalidCdb();
    }
    // Reached only by actions that succeeded; conflicts and refusals return earlier without
    // marking the state as changed.
    x.dirty = true;
}

}  // namespace scsi
}  // namespace vh
