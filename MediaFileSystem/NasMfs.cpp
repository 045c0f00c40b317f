/*
 * Hands out the filer's name as a copy, independent of later changes.
 */
#include "MediaFileSystem/NasMfs.h"

std::string NasMfs::GetFilerName() { return m_sFilerName; }
