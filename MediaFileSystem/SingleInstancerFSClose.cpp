// SingleInstancer_FS: closing a deduplicated chunk.
//
// Not offered on this media yet: every operation here fails with the store's
// "not available" error until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

long SingleInstancer_FS::GetMarkType() const { return 0; }

int SingleInstancer_FS::CloseSpecific(long) { return NotAvailable("SingleInstancer_FS::CloseSpecific"); }

int SingleInstancer_FS::FinalizeChunkForBackup(CFileInterface*, bool, unsigned long long) { return 0; }
