// SingleInstancer_FS: the compaction map reads that outside compaction programs call.
//
// The store's own readers (the container reader, the look-ahead block reader) use the map
// reader directly; these members are the exported names of the same operations.
#include "MediaFileSystem/SingleInstancerFS.h"

#include "MediaFileSystem/SFileCompactionMapRead.h"

CKoError SingleInstancer_FS::GetCompactionMap(CFileInterface* file, CSFileCompactionMap& map) {
    return SFileCompactionMapReader::GetCompactionMap(file, map);
}

CKoError SingleInstancer_FS::GetCompactionMapBySlot(IoSlot* slot, CSFileCompactionMap& map, int& bytesNeeded) {
    return SFileCompactionMapReader::GetCompactionMapBySlot(slot, map, bytesNeeded);
}

CKoError SingleInstancer_FS::GetCompactedOffset(CFileInterface* file, uint64_t logicalOffset, bool prunerMode,
                                                uint64_t& physicalOffset) {
    return SFileCompactionMapReader::GetCompactedOffset(file, logicalOffset, prunerMode, physicalOffset);
}

CKoError SingleInstancer_FS::GetCompactedOffset(CFileInterface* file, uint64_t logicalOffset, uint64_t& physicalOffset) {
    return SFileCompactionMapReader::GetCompactedOffset(file, logicalOffset, false, physicalOffset);
}
