/* The file-system recorder's log (FsRecorder.c writes it, FsCut.cpp reads it): one entry
 * per change, a fixed header followed by its path, its second path and its bytes. */
#ifndef VH_FSRECORD_FORMAT_H
#define VH_FSRECORD_FORMAT_H
#include <stdint.h>

#define FSREC_MAGIC 0x46535231u /* "FSR1" */

enum FsRecOp {
    FSREC_CREATE = 1,      /* path made as an empty file: dev/ino, permissions in flags */
    FSREC_WRITE = 2,       /* bytes at off into dev/ino */
    FSREC_TRUNCATE = 3,    /* dev/ino cut or grown to len */
    FSREC_FSYNC = 4,       /* dev/ino synced (a file's bytes, or a folder's names) */
    FSREC_FDATASYNC = 5,   /* the same for the model */
    FSREC_SYNCALL = 6,     /* sync() or syncfs(): everything */
    FSREC_RANGESYNC = 7,   /* sync_file_range: no promise */
    FSREC_RENAME = 8,      /* path -> path2, the moved entry dev/ino; flags as renameat2 */
    FSREC_RENAME_IN = 9,   /* from outside the watched folders to path2 */
    FSREC_RENAME_OUT = 10, /* path to outside the watched folders */
    FSREC_UNLINK = 11,     /* the name path removed */
    FSREC_RMDIR = 12,      /* the folder path removed */
    FSREC_MKDIR = 13,      /* the folder path made: dev/ino, permissions in flags */
    FSREC_LINK = 14,       /* a new name path for dev/ino */
    FSREC_SYMLINK = 15,    /* a link path pointing at path2 */
    FSREC_TMPFILE = 16,    /* an unnamed file dev/ino made in the folder path */
    FSREC_ALLOCATE = 17,   /* space for off..off+len of dev/ino (flags: fallocate mode) */
    FSREC_MMAP_SHARED = 18,/* a writable shared map of dev/ino (path) */
    FSREC_MARK = 19,       /* a note of the test's own: path says what happened */
    FSREC_MODE = 20        /* dev/ino's permissions set to flags */
};

struct FsRecHeader {
    uint32_t magic;
    uint32_t op;
    uint64_t dev;
    uint64_t ino;
    int64_t off;
    int64_t len;
    uint32_t pathLen;
    uint32_t path2Len;
    uint64_t dataLen;
    int32_t pid;
    uint32_t flags;
};

#endif
