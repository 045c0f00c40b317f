// SingleInstancer_FS: reading the chunk metadata file, containers and the non-deduplicated data file.
//
// Not offered on this media yet: every operation here fails with the store's
// "not available" error until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

long SingleInstancer_FS::ReadFromMedia(char* buffer, long size) { return ReadFromMetaData(buffer, size); }

long SingleInstancer_FS::ReadFromMetaData(char*, long) { return NotAvailable("SingleInstancer_FS::ReadFromMetaData"); }

long SingleInstancer_FS::ReadFromDataFile(char*, long) { return NotAvailable("SingleInstancer_FS::ReadFromDataFile"); }

long SingleInstancer_FS::ReadFromNonSIFile(char*, long) { return NotAvailable("SingleInstancer_FS::ReadFromNonSIFile"); }

long SingleInstancer_FS::ReadFromFile(int, char*, long) { return NotAvailable("SingleInstancer_FS::ReadFromFile"); }

int SingleInstancer_FS::OpenDataFile(char*) { return NotAvailable("SingleInstancer_FS::OpenDataFile"); }

int SingleInstancer_FS::OpenDataFile2(const char*, unsigned long long) { return NotAvailable("SingleInstancer_FS::OpenDataFile2"); }

int SingleInstancer_FS::SetSeekOffset2(unsigned long long, unsigned long long) {
    return NotAvailable("SingleInstancer_FS::SetSeekOffset2");
}
