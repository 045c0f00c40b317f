// SingleInstancer_FS: where every file of a deduplicated store lies and how it is named.
//
// Every part of the system that reaches a store's files (this media object, the container
// reader, the compaction tools, the deduplicating mover) builds paths with these builders
// and nothing else, so a name is formed in exactly one place.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cstdio>
#include <cstdarg>

#include "platform/base/EvDebug.h"
#include "platform/util/KoFile.h"

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[128];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    return text;
}

std::string VolumeFolder(const std::string& mountPath, unsigned int volId) {
    return CKoPath::Append(mountPath, SingleInstancer_FS::GetVolumeDirName(volId));
}

std::string ChunkFolder(const std::string& mountPath, unsigned int volId, unsigned long long chunkId) {
    return CKoPath::Append(VolumeFolder(mountPath, volId), SingleInstancer_FS::GetChunkDirName(chunkId));
}

// 1 the path exists, 0 it does not, -1 the test failed (logged with the caller's tag).
int TestPath(const char* function, const std::string& path) {
    bool exists = false;
    CKoError err = CKoPath::Exists(path.c_str(), exists);
    if (err.IsError()) {
        EvDebug log;
        log.DebugLvl(1, function, "Error in determining whether the file [%s] exists or not, error=%s", path.c_str(),
                     err.AsString().c_str());
        return -1;
    }
    return exists ? 1 : 0;
}

}  // namespace

std::string SingleInstancer_FS::GetVolumeDirName(unsigned int volId) { return Format("V_%u", volId); }

std::string SingleInstancer_FS::GetChunkDirName(unsigned long long chunkId) { return Format("CHUNK_%llu", chunkId); }

std::string SingleInstancer_FS::GetChunkMetadataName(unsigned long long chunkId) {
    return Format("CHUNK_META_DATA_%llu", chunkId);
}

std::string SingleInstancer_FS::GetChunkMapTrailerName(unsigned long long chunkId) {
    return Format("CHUNKMAP_TRAILER_%llu", chunkId);
}

std::string SingleInstancer_FS::GetSFileContainerName(unsigned int containerNumber) {
    // At least three digits; the number is unsigned, so 2^31 and above never turn negative.
    return Format("%s%03u", "SFILE_CONTAINER_", containerNumber);
}

std::string SingleInstancer_FS::GetSIFileName(unsigned long long afileOffset, unsigned long long metaOffset,
                                              int objectNumber, unsigned long long objectOffset, bool dedupData) {
    return Format("%cFILE_%llu-%llu_%d-%llu", dedupData ? 'S' : 'N', afileOffset, metaOffset, objectNumber, objectOffset);
}

std::string SingleInstancer_FS::GetChunkCollectFileName(int listNumber) {
    if (listNumber == 0) return "ChunkCollectFile.Txt";
    return Format("%d_ChunkCollectFile.Txt", listNumber);
}

int SingleInstancer_FS::DoesVolFolderExist(const std::string& mountPath, unsigned int volId) {
    return TestPath("SingleInstancer_FS::DoesVolFolderExist", VolumeFolder(mountPath, volId));
}

int SingleInstancer_FS::DoesChunkFolderExist(const std::string& mountPath, unsigned int volId, unsigned long long chunkId) {
    return TestPath("SingleInstancer_FS::DoesChunkFolderExist", ChunkFolder(mountPath, volId, chunkId));
}

int SingleInstancer_FS::DoesChunkMetadataExist(const std::string& mountPath, unsigned int volId,
                                               unsigned long long chunkId) {
    return TestPath("SingleInstancer_FS::DoesChunkMetadataExist",
                    CKoPath::Append(ChunkFolder(mountPath, volId, chunkId), GetChunkMetadataName(chunkId)));
}

int SingleInstancer_FS::DoesSFileContainerExist(const std::string& mountPath, unsigned int volId,
                                                 unsigned long long chunkId, unsigned int containerNumber) {
    return TestPath("SingleInstancer_FS::DoesSFileContainerExist",
                    CKoPath::Append(ChunkFolder(mountPath, volId, chunkId), GetSFileContainerName(containerNumber)));
}

int SingleInstancer_FS::DoesPrimaryFileExist(const std::string& mountPath, unsigned int volId, unsigned long long chunkId,
                                             unsigned long long afileOffset, unsigned long long metaOffset,
                                             int objectNumber, unsigned long long objectOffset) {
    return TestPath("SingleInstancer_FS::DoesPrimaryFileExist",
                    CKoPath::Append(ChunkFolder(mountPath, volId, chunkId),
                                    GetSIFileName(afileOffset, metaOffset, objectNumber, objectOffset, true)));
}

bool ParseMountPathAndVolId(const std::string& path, std::string& mountPath, unsigned int& volId) {
    const size_t magnetic = path.find("TL_MAGNETIC");
    if (magnetic == std::string::npos) return false;
    const size_t slash = path.find('/', magnetic);
    if (slash == std::string::npos) return false;
    const size_t vol = path.find("V_", slash);
    if (vol == std::string::npos) return false;
    // The separator in front of the volume folder is not part of the mount path.
    mountPath = path.substr(0, vol - 1);
    // The decimal digits after "V_", up to the first other character (no sign, no blanks).
    unsigned int id = 0;
    for (size_t at = vol + 2; at < path.size() && path[at] >= '0' && path[at] <= '9'; ++at) {
        id = id * 10U + static_cast<unsigned int>(path[at] - '0');
    }
    volId = id;
    return true;
}
