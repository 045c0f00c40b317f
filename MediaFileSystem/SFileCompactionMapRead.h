#pragma once
// Reading the compaction map of a container: from an open file (the container reader),
// from the head of a container already read into an asynchronous read slot (the
// look-ahead block reader), and the translation of one offset that outside compaction
// tools call. Nothing is cached between calls; each call reads and checks the whole map.
//
// Results (CKoError): media-manager error 994 for a missing or closed file, 1204 for a
// damaged map (wrong magic, empty map, CRC mismatch, a size that does not hold the
// entries or does not fit in the file), 1210 when a slot holds less than the whole map
// (`bytesNeeded` then tells how much the slot must read), the file's own error for a
// failed position, seek or read, and the Win32-style error 0x306 for a logical offset
// without a physical one. A container of version 1 has no map: success, map untouched.
#include "MediaFileSystem/SFileCompactionMap.h"
#include "platform/util/KoError.h"

#include <cstdint>

class CFileInterface;
struct IoSlot;

enum : uint32_t {
    SFILE_ERR_NO_FILE = 994,      // no file object, or the file is not open
    SFILE_ERR_BAD_MAP = 1204,     // damaged container head or compaction map
    SFILE_ERR_SLOT_SHORT = 1210,  // the read slot holds less than the map
    SFILE_ERR_NO_OFFSET = 0x306,  // Win32-style: no physical offset for a logical one
};

class SFileCompactionMapReader {
public:
    // Fills `map` from the container open in `file`; the file position is the same
    // afterwards, whatever the outcome (unless taking or restoring it failed).
    static CKoError GetCompactionMap(CFileInterface* file, CSFileCompactionMap& map);
    // Fills `map` from a slot that read the container from offset 0. The slot is only
    // read: parsing it again gives the same map.
    static CKoError GetCompactionMapBySlot(IoSlot* slot, CSFileCompactionMap& map, int& bytesNeeded);
    // `physicalOffset` = where `logicalOffset` lies in the container open in `file`; an
    // offset whose data was cut out (or, in pruner mode, that has no data behind it
    // either) gives 0x306 and all ones.
    static CKoError GetCompactedOffset(CFileInterface* file, uint64_t logicalOffset, bool prunerMode,
                                       uint64_t& physicalOffset);
    static CKoError GetCompactedOffset(CFileInterface* file, uint64_t logicalOffset, uint64_t& physicalOffset) {
        return GetCompactedOffset(file, logicalOffset, false, physicalOffset);
    }
};
