#pragma once
// The media manager's volume-size record: a volume id and its size in MB.
#include <cstdint>

struct MMVolumeSize {
    int32_t m_nVolumeId;
    int32_t m_nSizeMB;

    MMVolumeSize() : m_nVolumeId(0), m_nSizeMB(0) {}
    MMVolumeSize(int32_t volumeId, int32_t sizeMB) : m_nVolumeId(volumeId), m_nSizeMB(sizeMB) {}
};
