// SingleInstancer_FS: seeking in the chunk metadata file, and the version text of a chunk map trailer.
//
// Not offered on this media yet: every operation here fails with the store's
// "not available" error until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

int SingleInstancer_FS::SetSeekOffset(long long) {
    NotAvailable("SingleInstancer_FS::SetSeekOffset");
    return 0;
}

int SingleInstancer_FS::GetMetaDataSeekOffset(long long, long long, long long&) {
    NotAvailable("SingleInstancer_FS::GetMetaDataSeekOffset");
    return 0;
}

int SingleInstancer_FS::GetMeridelVersionFromChunkMapTrailer(long long, std::string&) {
    NotAvailable("SingleInstancer_FS::GetMeridelVersionFromChunkMapTrailer");
    return 0;
}
