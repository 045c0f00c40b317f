#pragma once
// Error numbers and pending reasons of the mover's read paths (restore, seek and the
// whole-chunk readers), shared by their source files.

enum : int {
    DM_ERR_BAD_TAG_ON_MEDIA = 30017,     // a tag read from media is not a whole, sane tag
    DM_ERR_OPEN_AFILE = 30023,
    DM_ERR_AFILE_NOT_IN_MAP = 30024,
    DM_ERR_SEEK = 30025,
    DM_ERR_CRC_ON_MEDIA = 30074,
    DM_ERR_WRONG_CHUNK_ON_MEDIA = 30081,  // the chunk header names another chunk than the one asked
};

enum : int {
    DM_JPR_SEEK = 0x2800001F,
    DM_JPR_BAD_TAG_ON_READ = 0x28000020,
    DM_JPR_CRC_ON_MEDIA = 0x3E00058D,
};

// Message type of the CRC failure's pending reason.
enum : int { DM_MSG_TYPE_CRC_FAILURE = 100 };
