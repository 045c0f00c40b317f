/*
 * Loads the compaction map from the head of a container and uses it to turn one logical offset
 * into a physical one. The head comes either from an open file, whose position is put back
 * afterwards, or from a slot buffer that a read has already filled. Both forms check in the same
 * order: container magic, version, map magic, count and size, CRC. The entries reach the map after
 * the last check, so a rejected head leaves its entries as they were. A container below version 2
 * counts as success and also leaves them alone, so callers should pass in a fresh map.
 */
#include "MediaFileSystem/SFileCompactionMapRead.h"

#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SFileFormat.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/FSInterface.h"
#include "platform/perf/Timers.h"
#include "platform/util/KoCRC.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

const char kMapTag[] = "GetCompactionMap";
const char kOffsetTag[] = "GetCompactedOffset";
// Both forms report a size mismatch from inside EntriesFit, so file, function and line are the
// same for both; this text is what tells the file form from the slot form.
const char kSizeAssert[] = "sizeof (SCompactionMapEntry) * MapHdr.uEntryCount == MapHdr.uSizeOnMedia";
const char kSlotSizeAssert[] = "sizeof (SCompactionMapEntry) * pMapHdr->uEntryCount == pMapHdr->uSizeOnMedia";

// Built on first use and shared by every later call, so messages of the two loading functions go
// to one log whatever log the passed map is bound to.
EvDebug& MapLog() {
    static EvDebug log;
    return log;
}

EvDebug& OffsetLog() {
    static EvDebug log;
    return log;
}

// The text goes in as an argument of "%s", so a percent sign in it would not be read as a format.
CKoError BadMap(const char* text) { return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SFILE_ERR_BAD_MAP, "%s", text); }

// Reads exactly `length` bytes at the file position; fewer is a failed read (the
// container ends too early).
CKoError ReadExact(CFileInterface* file, void* buffer, unsigned int length) {
    unsigned int got = 0;
    CKoError rc = file->Read(buffer, length, got);
    if (rc.IsError()) return rc;
    if (got != length) {
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SFILE_ERR_BAD_MAP, "Short read of [%s]: %u of %u bytes",
                                    file->GetPath().c_str(), got, length);
    }
    return rc;
}

// Whether `count` entries fit in `size` bytes; reports a size that is not exactly theirs.
bool EntriesFit(const SCompactionMapHeader& h, const char* assertText) {
    // The product is taken in 64 bits because the count comes from media: 178956971 entries need
    // 4294967304 bytes, which would wrap to 8 in 32 bits and seem to fit. With 2 entries (48
    // bytes), a size of 48 passes silently, 72 is reported but still fits, and 24 is reported and
    // refused.
    const uint64_t need = sizeof(SCompactionMapEntry) * static_cast<uint64_t>(h.uEntryCount);
    if (need != h.uSizeOnMedia) TlAssertFailed(assertText, __FILE__, __func__, __LINE__);
    return need <= h.uSizeOnMedia;
}

uint32_t CrcOf(const unsigned char* bytes, uint32_t length) {
    CKoCRC32 crc;
    crc.UpdateCRC32(bytes, length);
    return crc.GetCRC32();
}

// Steps 3 on of the file form, with the position taken; the caller restores it.
CKoError ReadMapAt0(CFileInterface* file, CSFileCompactionMap& map) {
    // Reads strictly forward from offset 0: container header, map header at 128, entries at 256.
    // The reads rely on the position left by the one before, so a seek added in between would make
    // the later ones pick up the wrong bytes.
    EvDebug& log = MapLog();
    CKoError rc = file->Seek(0, 0);
    if (rc.IsError()) {
        log.DebugLvl(1, kMapTag, "Cannot seek to the beginning of SFILE. Error [%s].", rc.AsString().c_str());
        return rc;
    }
    SDataFileHeader hdr;
    rc = ReadExact(file, &hdr, sizeof hdr);
    if (rc.IsError()) {
        log.DebugLvl(1, kMapTag, "Failed to read header from SFILE. Error [%s].", rc.AsString().c_str());
        return rc;
    }
    hdr.ConvertToHBO();
    if (!hdr.HasMagic(SFILE_HEADER_MAGIC)) {
        log.DebugLvl(1, kMapTag, "Error: Sfile contains invalid header size [%lu] with [%.8s]. Expected [%s].", 8ul,
                     hdr.szMagic, SFILE_HEADER_MAGIC);
        return BadMap("Invalid container header");
    }
    // Must come before the map header is read: an older container has ordinary data at offset 128,
    // or nothing at all, and would fail the magic check there. Success with no entries means that
    // offsets need no translation.
    if (hdr.uVersion < 2) {
        log.DebugLvl(10, kMapTag, "Sfile version [%u] doesn't support compaction.", hdr.uVersion);
        return CKoError::Success();
    }
    SCompactionMapHeader mh;
    rc = ReadExact(file, &mh, sizeof mh);
    if (rc.IsError()) {
        log.DebugLvl(1, kMapTag, "Failed to read compaction map header from SFILE. Error [%s].", rc.AsString().c_str());
        return rc;
    }
    mh.ConvertToHBO();
    if (!mh.HasMagic()) {
        log.DebugLvl(1, kMapTag, "Error: Compaction map in Sfile contains invalid header size [%lu] with [%.8s]. Expected [%s].",
                     8ul, mh.szMagic, COMPACTION_MAP_MAGIC);
        return BadMap("Invalid compaction map header");
    }
    // From version 2 on a map has to hold entries, so a zero count or size is an error here,
    // unlike the older version above, which is a success without a map.
    if (mh.uEntryCount == 0 || mh.uSizeOnMedia == 0) {
        log.DebugLvl(10, kMapTag, "Compaction map is empty on media. Count [%u]. Size [%u].", mh.uEntryCount, mh.uSizeOnMedia);
        return BadMap("Empty compaction map");
    }
    if (!EntriesFit(mh, kSizeAssert)) {
        log.DebugLvl(1, kMapTag, "Error: Compaction map entries [%u] do not fit in its size [%u].", mh.uEntryCount,
                     mh.uSizeOnMedia);
        return BadMap("Compaction map entries do not fit in its size");
    }
    // The size comes from media: it must lie inside the file before a buffer is made
    // for it.
    uint64_t fileSize = 0;
    rc = file->GetSize(fileSize);
    if (rc.IsError()) {
        log.DebugLvl(1, kMapTag, "Cannot get the size of SFILE. Error [%s].", rc.AsString().c_str());
        return rc;
    }
    // The sum is made in 64 bits, since a stored size of 4294967280 plus 256 would wrap to 240 in
    // 32 bits and pass for any file longer than that.
    if (COMPACTION_MAP_ENTRIES_OFFSET + static_cast<uint64_t>(mh.uSizeOnMedia) > fileSize) {
        log.DebugLvl(1, kMapTag, "Error: Compaction map of size [%u] runs beyond the end of SFILE [%llu].", mh.uSizeOnMedia,
                     static_cast<unsigned long long>(fileSize));
        return BadMap("Compaction map runs beyond the end of the file");
    }
    std::vector<unsigned char> entries(mh.uSizeOnMedia);
    rc = ReadExact(file, entries.data(), mh.uSizeOnMedia);
    if (rc.IsError()) {
        log.DebugLvl(1, kMapTag, "Failed to read compaction map from SFILE. SizeOnMedia [%u]. Error [%s].", mh.uSizeOnMedia,
                     rc.AsString().c_str());
        return rc;
    }
    // The checksum covers the entries in their stored big-endian form, so it is computed before
    // Unserialize brings them to host order. It runs over the full stored size, including bytes
    // beyond the last entry, if there are any.
    const uint32_t crc = CrcOf(entries.data(), mh.uSizeOnMedia);
    if (crc != mh.uCRC) {
        log.DebugLvl(1, kMapTag, "CRC32 mismatch between compaction map and header. CRC32 [%u] Header [%u]. uSizeOnMedia [%u].",
                     crc, mh.uCRC, mh.uSizeOnMedia);
        return BadMap("CRC32 mismatch between compaction map and header");
    }
    map.Unserialize(reinterpret_cast<const SCompactionMapEntry*>(entries.data()), mh);
    return CKoError::Success();
}

}  // namespace

CKoError SFileCompactionMapReader::GetCompactionMap(CFileInterface* file, CSFileCompactionMap& map) {
    EvDebug& log = MapLog();
    if (file == nullptr) {
        log.DebugLvl(1, kMapTag, "Invalid input. SFILE interface is %s", "NULL");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SFILE_ERR_NO_FILE, "Invalid input. SFILE interface is NULL");
    }
    // Set before the remaining checks, so the map names its file even when loading fails.
    map.SetSFilePath(file->GetPath().c_str());
    CStopWatch watch;
    watch.Start();
    if (!file->IsValid()) {
        log.DebugLvl(1, kMapTag, "Invalid input. SFILE interface is %s", "not open");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SFILE_ERR_NO_FILE, "Invalid input. SFILE interface is not open");
    }
    int64_t pos = 0;
    // A move of 0 from the current position changes nothing and just reports where the file
    // stands, for the restore below.
    CKoError rc = file->Seek(0, 1, &pos);
    if (rc.IsError()) {
        log.DebugLvl(1, kMapTag, "Cannot get cursor position from SFILE. Error [%s].", rc.AsString().c_str());
        return rc;
    }
    CKoError result = ReadMapAt0(file, map);
    // Runs whether or not the map could be read, so the caller finds the file position unchanged
    // in both cases. When both steps fail, the error of the read is the one returned; when just
    // the restore fails, its error is returned although the map is already filled.
    rc = file->Seek(pos, 0);
    if (rc.IsError()) {
        log.DebugLvl(1, kMapTag, "Cannot restore the cursor position [%lld] of SFILE. Error [%s].", static_cast<long long>(pos),
                     rc.AsString().c_str());
        if (!result.IsError()) result = rc;
    }
    if (!result.IsError()) {
        watch.Stop();
        map.SetMapReadTime(static_cast<float>(watch.Time()));
    }
    return result;
}

// Parses a head already in memory, without any file access. `bytesNeeded` is set just where
// SFILE_ERR_SLOT_SHORT is returned, telling the caller how many bytes from the start of the
// container to read before calling again; on every other return it keeps its old value.
CKoError SFileCompactionMapReader::GetCompactionMapBySlot(IoSlot* slot, CSFileCompactionMap& map, int& bytesNeeded) {
    EvDebug& log = MapLog();
    if (slot == nullptr || slot->pBuffer == nullptr) {
        log.DebugLvl(1, kMapTag, "Invalid input. Slot is %s", slot == nullptr ? "NULL" : "without a buffer");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SFILE_ERR_NO_FILE, "Invalid input. Slot is NULL");
    }
    CStopWatch watch;
    watch.Start();
    // Only what the read returned counts, and never more than the buffer holds. The
    // headers are converted in copies: the slot stays as it was read.
    const uint64_t read =
        slot->llBytesRead <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(slot->llBytesRead), slot->uBufSize);
    // The buffer is taken to begin at container offset 0, since the headers are looked up at its
    // start and at 128. The slot's own offset and status go into the log texts and decide nothing.
    const unsigned char* buf = reinterpret_cast<const unsigned char*>(slot->pBuffer);
    const unsigned long long offset = slot->llOffset;
    const std::string status = slot->status.AsString();

    SDataFileHeader hdr;
    // Tested before the length check below, so a container of an older version that ends right
    // after its header still succeeds instead of being refused as too short.
    if (read >= sizeof hdr) {
        std::memcpy(&hdr, buf, sizeof hdr);
        hdr.ConvertToHBO();
        if (!hdr.HasMagic(SFILE_HEADER_MAGIC)) {
            log.DebugLvl(1, kMapTag,
                         "Error: Sfile contains invalid header size [%lu] with [%.8s]. Expected [%s]. Offset [%llu], Read [%u], "
                         "Err [%s]",
                         8ul, hdr.szMagic, SFILE_HEADER_MAGIC, offset, static_cast<unsigned>(read), status.c_str());
            return BadMap("Invalid container header");
        }
        if (hdr.uVersion < 2) {
            log.DebugLvl(10, kMapTag, "Error: Sfile version [%u] doesn't support compaction.", hdr.uVersion);
            return CKoError::Success();
        }
    }
    // Tells a small buffer from a short container. With 200 bytes read into a 200-byte buffer the
    // caller is asked for 256; with 200 bytes read into a 4096-byte buffer a larger slot would not
    // help, so the map is reported as bad.
    if (read < COMPACTION_MAP_ENTRIES_OFFSET) {
        if (slot->uBufSize < COMPACTION_MAP_ENTRIES_OFFSET) {
            // The slot is too small for the two headers: the reader can read again.
            bytesNeeded = static_cast<int>(COMPACTION_MAP_ENTRIES_OFFSET);
            log.DebugLvl(1, kMapTag, "Error: Slot of [%u] bytes holds less than the container and map headers [%u].",
                         slot->uBufSize, static_cast<unsigned>(COMPACTION_MAP_ENTRIES_OFFSET));
            return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SFILE_ERR_SLOT_SHORT, "Slot smaller than the headers");
        }
        log.DebugLvl(1, kMapTag, "Error: Slot read [%u] bytes, fewer than the container and map headers. Offset [%llu], Err [%s]",
                     static_cast<unsigned>(read), offset, status.c_str());
        return BadMap("Container head too short");
    }
    SCompactionMapHeader mh;
    std::memcpy(&mh, buf + COMPACTION_MAP_HEADER_OFFSET, sizeof mh);
    mh.ConvertToHBO();
    if (!mh.HasMagic()) {
        log.DebugLvl(1, kMapTag,
                     "Error: Compaction map in Sfile contains invalid header size [%lu] with [%.8s]. Expected [%s]. Offset "
                     "[%llu], Read [%u], Err [%s]",
                     8ul, mh.szMagic, COMPACTION_MAP_MAGIC, offset, static_cast<unsigned>(read), status.c_str());
        return BadMap("Invalid compaction map header");
    }
    if (mh.uEntryCount == 0 || mh.uSizeOnMedia == 0) {
        log.DebugLvl(10, kMapTag, "Compaction map is empty on media. Count [%u]. Size [%u].", mh.uEntryCount, mh.uSizeOnMedia);
        return BadMap("Empty compaction map");
    }
    const uint64_t needed = COMPACTION_MAP_ENTRIES_OFFSET + static_cast<uint64_t>(mh.uSizeOnMedia);
    // `bytesNeeded` is an int, so a larger sum could not be handed back. The largest size that
    // passes is 2147483391, which makes 2147483647 with the 256 bytes in front.
    if (needed > static_cast<uint64_t>(INT_MAX)) {
        log.DebugLvl(1, kMapTag, "Error: Compaction map size [%u] is beyond any container head.", mh.uSizeOnMedia);
        return BadMap("Compaction map size out of range");
    }
    // With 3 entries the size is 72 and 328 bytes are needed; a slot with 300 bytes read returns
    // 328 in `bytesNeeded`. This has to precede the CRC, which would otherwise run past the bytes
    // that were read.
    if (read < needed) {
        log.DebugLvl(1, kMapTag,
                     "Error: Compac map size is greater than slot size. SlotSize [%u], TransSize [%u], EntrySize [Actual:%u, "
                     "Read:%u], EntryCount [%u]",
                     slot->uBufSize, static_cast<unsigned>(read), mh.uSizeOnMedia,
                     static_cast<unsigned>(read - COMPACTION_MAP_ENTRIES_OFFSET), mh.uEntryCount);
        bytesNeeded = static_cast<int>(needed);
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SFILE_ERR_SLOT_SHORT, "Compaction map larger than the slot");
    }
    if (!EntriesFit(mh, kSlotSizeAssert)) {
        log.DebugLvl(1, kMapTag, "Error: Compaction map entries [%u] do not fit in its size [%u].", mh.uEntryCount,
                     mh.uSizeOnMedia);
        return BadMap("Compaction map entries do not fit in its size");
    }
    const uint32_t crc = CrcOf(buf + COMPACTION_MAP_ENTRIES_OFFSET, mh.uSizeOnMedia);
    if (crc != mh.uCRC) {
        log.DebugLvl(1, kMapTag, "Error: CRC32 mismatch between compaction map and header. CRC32 [%X] Header [%u]. uSizeOnMedia [%u].",
                     crc, mh.uCRC, mh.uSizeOnMedia);
        return BadMap("CRC32 mismatch between compaction map and header");
    }
    map.Unserialize(reinterpret_cast<const SCompactionMapEntry*>(buf + COMPACTION_MAP_ENTRIES_OFFSET), mh);
    watch.Stop();
    // Adds the duration of the slot's read and then the parsing time to what the map already
    // holds, whereas the file form replaces the value. An attempt that ended with a slot too short
    // has added nothing.
    map.UpdateMapReadTime(static_cast<float>(slot->tiElapsed.AsSeconds()));
    map.UpdateMapReadTime(static_cast<float>(watch.Time()));
    return CKoError::Success();
}

// Loads the whole map anew for each call, so a caller with many offsets does better to keep a map
// and ask it directly. `physicalOffset` is untouched when loading fails, and kNoOffset when the
// offset has no data or the file size cannot be had.
CKoError SFileCompactionMapReader::GetCompactedOffset(CFileInterface* file, uint64_t logicalOffset, bool prunerMode,
                                                      uint64_t& physicalOffset) {
    EvDebug& log = OffsetLog();
    CSFileCompactionMap map(&log, 0);
    CKoError rc = GetCompactionMap(file, map);
    if (rc.IsError()) {
        log.DebugLvl(1, kOffsetTag, "Failed to get compaction map from SFILE. Error [%s].", rc.AsString().c_str());
        return rc;
    }
    // The map starts out fresh, and a version 2 container without entries has already failed
    // above, so an empty map here means an older container, where logical and physical offsets are
    // the same.
    if (map.Empty()) {
        physicalOffset = logicalOffset;
        return CKoError::Success();
    }
    // Take the entries 128 to 304 and 1000 to 704: the first run is 400 bytes long, so 200 gives
    // 376. Offset 600 lies in the hole from 528 to 999 and gives kNoOffset, or 704 in pruner mode.
    physicalOffset = map.GetPhysicalOffset(logicalOffset, prunerMode);
    if (physicalOffset != CSFileCompactionMap::kNoOffset) {
        // The last run has no hole behind it in the map: data cut from the end of the
        // container translates past the end of the file, where nothing lies.
        uint64_t fileSize = 0;
        rc = file->GetSize(fileSize);
        if (rc.IsError()) {
            log.DebugLvl(1, kOffsetTag, "Cannot get the size of SFILE. Error [%s].", rc.AsString().c_str());
            physicalOffset = CSFileCompactionMap::kNoOffset;
            return rc;
        }
        // With a last entry of 1000 to 704 and a file of 1204 bytes, logical 1499 gives 1203, the
        // last byte, while 1500 gives 1204 and is turned into kNoOffset.
        if (physicalOffset >= fileSize) physicalOffset = CSFileCompactionMap::kNoOffset;
    }
    if (physicalOffset == CSFileCompactionMap::kNoOffset) {
        log.DebugLvl(1, kOffsetTag, "Invalid logical offset [%lu] encountered. File [%s].", static_cast<unsigned long>(logicalOffset),
                     file->GetPath().c_str());
        map.Dump("Invalid logical offset");
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, SFILE_ERR_NO_OFFSET, "Invalid logical offset encountered.");
    }
    return CKoError::Success();
}
