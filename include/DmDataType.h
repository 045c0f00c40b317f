#pragma once
// The kind of bytes a data mover hands to the media object on the write side.
enum DmDataType {
    DM_DATA_TYPE_NONE = 0,
    DM_DATA_TYPE_PIPELINE_DATA = 1,
    DM_DATA_TYPE_CHUNK_HEADER = 2,
    DM_DATA_TYPE_CHUNK_MAP_TRAILER = 3,
    DM_DATA_TYPE_FLUSH_PAD = 4,   // the '0' bytes that complete a flushed partial block
};
