// SingleInstancer_FS: the chunk metadata index and the container index of a chunk.
//
// Not offered on this media yet: every operation here fails with the store's
// "not available" error until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>

CKoError SingleInstancer_FS::GetChunkMetadataIndexSize(unsigned long long& size) {
    size = 0;
    NotAvailable("SingleInstancer_FS::GetChunkMetadataIndexSize");
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOSYS, "The chunk metadata index is not available on this media yet");
}

CKoError SingleInstancer_FS::GetSfileContainerIndexSize(unsigned long long& size) {
    size = 0;
    NotAvailable("SingleInstancer_FS::GetSfileContainerIndexSize");
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOSYS, "The container index is not available on this media yet");
}

int SingleInstancer_FS::AddChunkMetaDataIndexEntry(SChunkMetaDataIndexEntry&) {
    return NotAvailable("SingleInstancer_FS::AddChunkMetaDataIndexEntry");
}

int SingleInstancer_FS::SearchChunkMetaDataIndex(unsigned long long, SChunkMetaDataIndexEntry&) {
    return NotAvailable("SingleInstancer_FS::SearchChunkMetaDataIndex");
}

int SingleInstancer_FS::SearchChunkMetaDataIndex90(unsigned long long, SChunkMetaDataIndexEntry90&) {
    return NotAvailable("SingleInstancer_FS::SearchChunkMetaDataIndex90");
}

int SingleInstancer_FS::SearchNextChunkMetaDataIndex(unsigned long long, SChunkMetaDataIndexEntry&) {
    return NotAvailable("SingleInstancer_FS::SearchNextChunkMetaDataIndex");
}

int SingleInstancer_FS::SearchNextChunkMetaDataIndex90(unsigned long long, SChunkMetaDataIndexEntry90&) {
    return NotAvailable("SingleInstancer_FS::SearchNextChunkMetaDataIndex90");
}

int SingleInstancer_FS::GetNextFileHdrOffset(unsigned long long, bool& found, ChunkMetaDataIndexEntry&) {
    found = false;
    return NotAvailable("SingleInstancer_FS::GetNextFileHdrOffset");
}

int SingleInstancer_FS::TryOpeningSFileContainerIndex() { return NotAvailable("SingleInstancer_FS::TryOpeningSFileContainerIndex"); }

int SingleInstancer_FS::GetFirstSfileContainerIndexEntry(long*, SSfileContainerIndexEntry&) {
    return NotAvailable("SingleInstancer_FS::GetFirstSfileContainerIndexEntry");
}

int SingleInstancer_FS::GetNextSfileContainerIndexEntry(long* position, SSfileContainerIndexEntry&) {
    if (position != nullptr) *position = -2;
    return NotAvailable("SingleInstancer_FS::GetNextSfileContainerIndexEntry");
}

int SingleInstancer_FS::AddSfileContainerIndexEntry(SSfileContainerIndexEntry&) {
    return NotAvailable("SingleInstancer_FS::AddSfileContainerIndexEntry");
}

int SingleInstancer_FS::GetSfileSizesCloud(std::map<int, unsigned long long>&) {
    return NotAvailable("SingleInstancer_FS::GetSfileSizesCloud");
}

TLBaseRemoteFile* SingleInstancer_FS::GetNewTLRemoteFile() {
    NotAvailable("SingleInstancer_FS::GetNewTLRemoteFile");
    return nullptr;
}
