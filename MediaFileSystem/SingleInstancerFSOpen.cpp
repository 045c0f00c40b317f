// SingleInstancer_FS: opening a deduplicated chunk for reading.
//
// Not offered on this media yet: every operation here fails with the store's
// "not available" error until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

int SingleInstancer_FS::OpenSpecific(const MediaFSArchiveFileId_t*) {
    // The pools are built at every open, so a reader gets its one file object here.
    if (!InitFileInterfaceCache()) {
        SetErrorString("Failed to start the file flusher thread.");
        return -1;
    }
    return NotAvailable("SingleInstancer_FS::OpenSpecific");
}
