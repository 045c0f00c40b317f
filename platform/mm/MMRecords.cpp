/*
 * Starts the media manager's in-memory records at all zeros; the byte-wise clearing works because
 * they hold nothing but plain numbers and character arrays.
 */
#include "platform/mm/MMRecords.h"

#include <cstring>

REL100MMMediaInfoForDM::REL100MMMediaInfoForDM() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
MMDriveInfoForDM::MMDriveInfoForDM() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
MMLibTypeInfo::MMLibTypeInfo() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
MMLibInfoForDM::MMLibInfoForDM() : libraryId(0), reserved(0), libType() {
    std::memset(libAliasName, 0, sizeof(libAliasName));
}
