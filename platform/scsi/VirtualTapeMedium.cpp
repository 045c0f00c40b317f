// The virtual tape drive's medium: records, file marks and end of data in medium.img.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base/Tlc.h"
#include "platform/fs/FaultInjection.h"
#include "platform/scsi/VirtualTapeExec.h"

namespace vh {
namespace scsi {

namespace {

struct Entry {
    uint8_t kind = 0, flags = 0;
    uint32_t length = 0;  // payload bytes
    int64_t at = 0;
    int64_t next() const { return at + int64_t(kEntryHeader + kEntryTrailer) + length; }
};

int64_t ImageSize(int fd) {
    struct stat sb;
    return fstat(fd, &sb) == 0 ? int64_t(sb.st_size) : 0;
}

bool EntryAt(int fd, int64_t at, int64_t size, Entry& e) {
    uint8_t h[kEntryHeader];
    if (at + int64_t(kEntryHeader + kEntryTrailer) > size) return false;
    if (pread(fd, h, sizeof h, at) != ssize_t(sizeof h)) return false;
    if (h[0] != kEntryRecord && h[0] != kEntryFilemark) return false;
    e.kind = h[0];
    e.flags = h[1];
    e.length = Get32(h + 4);
    e.at = at;
    return e.next() <= size;
}

bool EntryBefore(int fd, int64_t end, int64_t size, Entry& e) {
    uint8_t t[kEntryTrailer];
    if (end < int64_t(kEntryHeader + kEntryTrailer)) return false;
    if (pread(fd, t, sizeof t, end - int64_t(kEntryTrailer)) != ssize_t(sizeof t)) return false;
    const int64_t at = end - int64_t(kEntryHeader + kEntryTrailer) - int64_t(Get32(t));
    return at >= 0 && EntryAt(fd, at, size, e) && e.next() == end;
}

}  // namespace

bool WholeMedium(int fd, std::string& why) {
    const int64_t size = ImageSize(fd);
    if (size == 0) {
        why = "it holds nothing";
        return false;
    }
    Entry e;
    int64_t at = 0;
    for (int64_t n = 0; at < size; ++n, at = e.next()) {
        uint8_t t[kEntryTrailer];
        if (!EntryAt(fd, at, size, e) || pread(fd, t, sizeof t, e.next() - int64_t(kEntryTrailer)) != ssize_t(sizeof t) ||
            Get32(t) != e.length) {
            why = "it is cut short or damaged in its entry " + std::to_string(n) + " at byte " + std::to_string(at) +
                  " of " + std::to_string(size);
            return false;
        }
    }
    return true;
}

bool WholeButItsLastEntry(int fd, std::string& why) {
    if (WholeMedium(fd, why)) return true;
    const int64_t size = ImageSize(fd);
    if (size == 0) return false;
    // The entries run whole up to the first that is not; what follows its start must be
    // the first bytes of one entry: a header (or the first bytes of one) whose payload
    // reaches past the end of the image. A write puts an entry on the medium in one
    // piece at the end of the data, so a kill inside it leaves exactly that.
    Entry e;
    int64_t at = 0;
    while (at < size && EntryAt(fd, at, size, e)) {
        uint8_t t[kEntryTrailer];
        if (pread(fd, t, sizeof t, e.next() - int64_t(kEntryTrailer)) != ssize_t(sizeof t) || Get32(t) != e.length)
            return false;  // damaged within, not cut at its end
        at = e.next();
    }
    if (at == 0) return false;  // not even its first entry (the label) is whole
    uint8_t h[kEntryHeader] = {};
    const size_t left = size_t(std::min<int64_t>(size - at, int64_t(kEntryHeader)));
    if (pread(fd, h, left, at) != ssize_t(left)) return false;
    if (h[0] != kEntryRecord && h[0] != kEntryFilemark) return false;
    if (left == kEntryHeader && at + int64_t(kEntryHeader + kEntryTrailer) + int64_t(Get32(h + 4)) <= size)
        return false;  // a whole entry that did not read as one
    return true;
}

bool SameBytes(int a, int b) {
    const int64_t size = ImageSize(a);
    if (size != ImageSize(b)) return false;
    std::vector<uint8_t> x(1 << 20), y(1 << 20);
    for (int64_t at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, int64_t(x.size())));
        if (pread(a, x.data(), n, at) != ssize_t(n) || pread(b, y.data(), n, at) != ssize_t(n)) return false;
        if (std::memcmp(x.data(), y.data(), n) != 0) return false;
        at += int64_t(n);
    }
    return true;
}

std::string MediumLabel(int fd) {
    static const char kHeader[] = "MEDIA_HEADER_VERSION";
    Entry e;
    const int64_t size = ImageSize(fd);
    if (!EntryAt(fd, 0, size, e) || e.kind != kEntryRecord || e.flags != 0 || e.length < sizeof kHeader - 1)
        return std::string();
    std::string label(kEntryHeader + e.length, '\0');
    if (pread(fd, &label[0], label.size(), 0) != ssize_t(label.size())) return std::string();
    if (label.compare(kEntryHeader, sizeof kHeader - 1, kHeader) != 0) return std::string();
    return label;
}

namespace {

bool PutEntry(int fd, int64_t at, uint8_t kind, uint8_t flags, const uint8_t* payload, uint32_t length) {
    std::vector<uint8_t> buf(kEntryHeader + length + kEntryTrailer, 0);
    buf[0] = kind;
    buf[1] = flags;
    Put32(&buf[4], length);
    if (length) std::memcpy(&buf[kEntryHeader], payload, length);
    Put32(&buf[kEntryHeader + length], length);
    // A crash test can stop a record's write half way, as a kill inside the write of a
    // large record leaves it (the first bytes on the medium, the rest not).
    if (kind == kEntryRecord && vh::fs::detail::Active()) {
        const size_t half = buf.size() / 2;
        if (pwrite(fd, buf.data(), half, at) != ssize_t(half)) return false;
        vh::fs::ReachPoint("vtape-record-half-written");
        return pwrite(fd, buf.data() + half, buf.size() - half, at + int64_t(half)) == ssize_t(buf.size() - half);
    }
    return pwrite(fd, buf.data(), buf.size(), at) == ssize_t(buf.size());
}

// The key check stored with an encrypted record: the first 8 bytes of the key's MD5,
// so that a record is never "decrypted" with a key other than its own.
void KeyCheck(const std::vector<uint8_t>& key, uint8_t out[8]) {
    TlcMD5 md5;
    md5.addData(key.data(), key.size());
    uint8_t d[16];
    md5.finish(d, sizeof d);
    std::memcpy(out, d, 8);
}

bool Crypt(const std::vector<uint8_t>& key, int64_t block, const uint8_t* in, uint8_t* out, size_t n) {
    std::unique_ptr<TlcBlockCipher> c(Tlc::createCipher(Tlc::CIPHER_AES_256));
    if (!c || !c->setKey(TlcBucket(key.data(), unsigned(key.size())))) return false;
    uint8_t iv[16] = {0};
    Put64(iv, uint64_t(block));
    return n == 0 || c->crypt(in, out, n, iv);
}

}  // namespace

bool VirtualTapeDrive::mayChangeMedium(Exec& x) {
    if (x.flag("write_protect")) {
        x.sense(7, 0x27, 0x00);
        return false;
    }
    // WORM media take data only at end of data: nothing written may be overwritten.
    if (x.flag("worm") && x.st.offset < ImageSize(m_imageFd)) {
        x.sense(7, 0x30, 0x0C);
        return false;
    }
    // The medium changes from here on: the state remembers the first byte changed since
    // the load, which a put-back holds the medium against the slot's up to. It is on disk
    // before the medium changes (once per job, at its first write), so that after a kill
    // or a power cut inside the write the put-back knows what the job wrote over.
    if (x.st.wroteFrom < 0 || x.st.offset < x.st.wroteFrom) {
        x.st.wroteFrom = x.st.offset;
        x.dirty = true;
        if (!saveState(x.st, true)) {
            x.sense(3, 0x0C, 0x00);
            return false;
        }
    }
    return true;
}

bool VirtualTapeDrive::dataKey(const State& st, std::vector<uint8_t>& key) {
    if (st.wrappedKey.empty()) return false;
    if (st.wrappedKey == "mem") {
        key = m_memoryKey;
        return !key.empty();
    }
    TlcBucket b = Tlc::unWrapKey(st.wrappedKey.c_str());
    if (b.isEmpty()) return false;
    key.assign(b.data(), b.data() + b.getSize());
    return true;
}

void VirtualTapeDrive::setDataKey(State& st, const std::vector<uint8_t>& key) {
    m_memoryKey.clear();
    st.wrappedKey.clear();
    if (key.empty()) return;
    TlcBucket wrapped = Tlc::wrapKey(TlcBucket(key.data(), unsigned(key.size())));
    if (wrapped.isEmpty()) {
        // Without a site there is nothing to wrap with: the key stays in this process.
        m_memoryKey = key;
        st.wrappedKey = "mem";
    } else {
        st.wrappedKey = Tlc::bin2hex(wrapped);
    }
}

void VirtualTapeDrive::doWrite(Exec& x) {
    const bool fixed = x.cdb[1] & 1;
    const uint32_t n = Get24(x.cdb + 2);
    if (fixed && x.st.blockSize == 0) return x.invalidCdb();
    if (n == 0) return;
    const uint64_t bytes = fixed ? uint64_t(n) * x.st.blockSize : n;
    if (bytes > x.outLen) return x.invalidCdb();
    const uint32_t recordLength = fixed ? x.st.blockSize : n;
    if (!fixed && (n > uint64_t(x.num("max_block", 8388608)) || n < uint64_t(x.num("min_block", 1))))
        return x.invalidCdb();
    if (!mayChangeMedium(x)) return;
    std::vector<uint8_t> key;
    const bool encrypt = x.st.encryptMode == 2;
    if (encrypt && !dataKey(x.st, key)) return x.sense(7, 0x74, 0x00);  // no key to encrypt with
    // Writing in mid-tape ends the medium there: what followed is gone.
    if (ftruncate(m_imageFd, x.st.offset) != 0) return x.sense(3, 0x0C, 0x00);
    x.dirty = true;
    const int64_t physicalEnd = x.num("physical_end", -1);
    const int64_t earlyWarning = x.num("early_warning", -1);
    uint32_t records = fixed ? n : 1;
    uint32_t length = recordLength;
    // A drive in its early-warning zone may take only part of a transfer: what it kept
    // is on the medium (a record of its own), and the sense gives the residue.
    int64_t residue = 0;
    const int64_t partial = x.num("early_warning_partial", -1);
    const int64_t entryCost = int64_t(kEntryHeader + kEntryTrailer) + (encrypt ? 8 : 0);
    if (earlyWarning >= 0 && partial >= 0 &&
        x.st.offset + int64_t(records) * (entryCost + int64_t(recordLength)) >= earlyWarning &&
        uint64_t(partial) < bytes) {
        if (fixed) {
            const uint32_t kept = uint32_t(uint64_t(partial) / recordLength);
            residue = int64_t(records - kept);
            records = kept;
        } else {
            residue = int64_t(n) - partial;
            length = uint32_t(partial);
            records = length > 0 ? 1 : 0;
        }
    }
    std::vector<uint8_t> payload;
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* data = x.out + uint64_t(i) * recordLength;
        const uint32_t stored = length + (encrypt ? 8 : 0);
        if (physicalEnd >= 0 && x.st.offset + int64_t(kEntryHeader + kEntryTrailer + stored) > physicalEnd)
            return x.sense(0xD, 0x00, 0x02, kBitEom, true, int32_t(fixed ? n - i : n));
        uint8_t flags = 0;
        if (encrypt) {
            payload.assign(stored, 0);
            KeyCheck(key, payload.data());
            if (!Crypt(key, x.st.block, data, payload.data() + 8, length)) return x.sense(4, 0x44, 0x00);
            data = payload.data();
            flags = kEntryEncrypted;
        }
        if (!PutEntry(m_imageFd, x.st.offset, kEntryRecord, flags, data, stored)) return x.sense(3, 0x0C, 0x00);
        x.st.offset += int64_t(kEntryHeader + kEntryTrailer + stored);
        ++x.st.block;
    }
    if (residue > 0) return x.sense(0, 0x00, 0x02, kBitEom, true, int32_t(residue));
    if (earlyWarning >= 0 && x.st.offset >= earlyWarning) x.sense(0, 0x00, 0x02, kBitEom, true, 0);
}

void VirtualTapeDrive::doWriteFilemarks(Exec& x) {
    const uint32_t n = Get24(x.cdb + 2);
    // No marks only asks for the records written to reach the medium; marks end a tape
    // file, which the job counts once they are on the medium (and the state says where
    // the medium ends) should the power go.
    if (n == 0) {
        if (!syncImage()) x.sense(3, 0x0C, 0x00);
        return;
    }
    if (!mayChangeMedium(x)) return;
    if (ftruncate(m_imageFd, x.st.offset) != 0) return x.sense(3, 0x0C, 0x00);
    x.dirty = true;
    const int64_t physicalEnd = x.num("physical_end", -1);
    for (uint32_t i = 0; i < n; ++i) {
        if (physicalEnd >= 0 && x.st.offset + int64_t(kEntryHeader + kEntryTrailer) > physicalEnd)
            return x.sense(0xD, 0x00, 0x02, kBitEom, true, int32_t(n - i));
        if (!PutEntry(m_imageFd, x.st.offset, kEntryFilemark, 0, nullptr, 0)) return x.sense(3, 0x0C, 0x00);
        x.st.offset += int64_t(kEntryHeader + kEntryTrailer);
        ++x.st.block;
    }
    if (!syncImage()) return x.sense(3, 0x0C, 0x00);
    x.durable = true;
    const int64_t earlyWarning = x.num("early_warning", -1);
    if (earlyWarning >= 0 && x.st.offset >= earlyWarning) x.sense(0, 0x00, 0x02, kBitEom, true, 0);
}

void VirtualTapeDrive::doRead(Exec& x) {
    const bool fixed = x.cdb[1] & 1;
    const bool sili = x.cdb[1] & 2;
    const uint32_t n = Get24(x.cdb + 2);
    if (fixed && (x.st.blockSize == 0 || sili)) return x.invalidCdb();
    if (n == 0) return;
    const uint64_t want = fixed ? uint64_t(n) * x.st.blockSize : n;
    if (want > x.in.size()) return x.invalidCdb();
    const int64_t size = ImageSize(m_imageFd);
    const uint32_t records = fixed ? n : 1;
    std::vector<uint8_t> key;
    std::vector<uint8_t> payload;
    for (uint32_t i = 0; i < records; ++i) {
        const int32_t residue = int32_t(fixed ? records - i : n);
        if (x.st.offset >= size) return x.sense(8, 0x00, 0x05, 0, true, residue);
        Entry e;
        if (!EntryAt(m_imageFd, x.st.offset, size, e)) return x.sense(3, 0x11, 0x00);
        if (e.kind == kEntryFilemark) {
            x.st.offset = e.next();
            ++x.st.block;
            x.dirty = true;
            return x.sense(0, 0x00, 0x01, kBitFilemark, true, residue);
        }
        payload.assign(e.length, 0);
        if (e.length && pread(m_imageFd, payload.data(), e.length, e.at + int64_t(kEntryHeader)) != ssize_t(e.length))
            return x.sense(3, 0x11, 0x00);
        if (e.flags & kEntryEncrypted) {
            uint8_t check[8];
            if (e.length < 8 || (x.st.decryptMode != 2 && x.st.decryptMode != 3) || !dataKey(x.st, key))
                return x.sense(7, 0x74, 0x01);
            KeyCheck(key, check);
            if (std::memcmp(check, payload.data(), 8) != 0) return x.sense(7, 0x74, 0x01);
            std::vector<uint8_t> plain(e.length - 8);
            if (!Crypt(key, x.st.block, payload.data() + 8, plain.data(), plain.size())) return x.sense(4, 0x44, 0x00);
            payload.swap(plain);
        }
        const uint32_t recordLength = uint32_t(payload.size());
        x.st.offset = e.next();
        ++x.st.block;
        x.dirty = true;
        if (fixed) {
            if (recordLength != x.st.blockSize) {
                // A record of another length ends the transfer; none of its bytes go out.
                x.given = size_t(i) * x.st.blockSize;
                return x.sense(0, 0x00, 0x00, kBitIli, true, residue);
            }
            std::memcpy(x.in.data() + size_t(i) * x.st.blockSize, payload.data(), recordLength);
            x.given = size_t(i + 1) * x.st.blockSize;
        } else {
            const uint32_t c = recordLength < n ? recordLength : n;
            if (c) std::memcpy(x.in.data(), payload.data(), c);
            x.given = c;
            if (recordLength > n || (recordLength < n && !sili))
                x.sense(0, 0x00, 0x00, kBitIli, true, int32_t(int64_t(n) - int64_t(recordLength)));
        }
    }
}

void VirtualTapeDrive::doSpace(Exec& x) {
    const uint8_t code = x.cdb[1] & 7;
    const int32_t count = GetSigned24(x.cdb + 2);
    const int64_t size = ImageSize(m_imageFd);
    Entry e;
    x.dirty = true;
    if (code == kSpaceEndOfData) {
        while (x.st.offset < size) {
            if (!EntryAt(m_imageFd, x.st.offset, size, e)) return x.sense(3, 0x11, 0x00);
            x.st.offset = e.next();
            ++x.st.block;
        }
        return;
    }
    if (code != kSpaceFilemarks && code != kSpaceBlocks) return x.invalidCdb();
    const bool marks = code == kSpaceFilemarks;
    if (count > 0) {
        for (int32_t done = 0; done < count;) {
            if (x.st.offset >= size) return x.sense(8, 0x00, 0x05, 0, true, count - done);
            if (!EntryAt(m_imageFd, x.st.offset, size, e)) return x.sense(3, 0x11, 0x00);
            x.st.offset = e.next();
            ++x.st.block;
            if (e.kind == kEntryFilemark) {
                if (!marks) return x.sense(0, 0x00, 0x01, kBitFilemark, true, count - done);
                ++done;
            } else if (!marks) {
                ++done;
            }
        }
    } else if (count < 0) {
        const int32_t want = -count;
        for (int32_t done = 0; done < want;) {
            if (x.st.offset == 0) return x.sense(0, 0x00, 0x04, kBitEom, true, want - done);
            if (!EntryBefore(m_imageFd, x.st.offset, size, e)) return x.sense(3, 0x11, 0x00);
            // Stepping back over an entry leaves the position on its beginning-of-tape side.
            x.st.offset = e.at;
            --x.st.block;
            if (e.kind == kEntryFilemark) {
                if (!marks) return x.sense(0, 0x00, 0x01, kBitFilemark, true, want - done);
                ++done;
            } else if (!marks) {
                ++done;
            }
        }
    }
}

void VirtualTapeDrive::doErase(Exec& x) {
    if (!mayChangeMedium(x)) return;
    if (ftruncate(m_imageFd, x.st.offset) != 0) return x.sense(3, 0x0C, 0x00);
}

void VirtualTapeDrive::doReadPosition(Exec& x) {
    if ((x.cdb[1] & 0x1F) != 0) return x.invalidCdb();  // the short form only
    std::vector<uint8_t> d(20, 0);
    if (x.flag("position_unknown")) {  // BPU: the drive has lost track of its position
        d[0] = 0x04;
        return x.give(d);
    }
    const int64_t earlyWarning = x.num("early_warning", -1);
    if (x.st.block == 0) d[0] |= 0x80;
    if (earlyWarning >= 0 && x.st.offset >= earlyWarning) d[0] |= 0x40;
    Put32(&d[4], uint32_t(x.st.block));
    Put32(&d[8], uint32_t(x.st.block));
    x.give(d);
}

}  // namespace scsi
}  // namespace vh
