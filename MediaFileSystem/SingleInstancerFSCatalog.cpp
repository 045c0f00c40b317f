// SingleInstancer_FS: the catalog scan of a volume for a reader that has no backup
// database: every chunk metadata file and chunk map trailer on the volume, one full path
// a line, in the chunk collect file; the standalone reader's open then takes its next
// file from that list.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs/FSInterface.h"
#include "platform/util/KoFile.h"

namespace {

// Opens `path` as a new regular file for writing and reading (or an existing one for
// reading), never through a link; null with `why` set on failure.
FILE* OpenListFile(const std::string& path, bool create, std::string& why) {
    const int fd = create ? vh::fs::OpenRegularFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &why)
                          : vh::fs::OpenRegularFile(path.c_str(), O_RDONLY, 0, &why);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, create ? "w+" : "r");
    if (file == nullptr) {
        why = std::strerror(errno);
        ::close(fd);
    }
    return file;
}

}  // namespace

void SingleInstancer_FS::SChunkCollectLocation::Remove(_TlLogDef* log) {
    if (!sFile.empty() && ::unlink(sFile.c_str()) != 0 && errno != ENOENT && log != nullptr) {
        TLlog(log, 1, "Cannot remove the chunk collect file [%s]: %s", sFile.c_str(), std::strerror(errno));
    }
    if (!sFolder.empty() && ::rmdir(sFolder.c_str()) != 0 && errno != ENOENT && log != nullptr) {
        TLlog(log, 1, "Cannot remove the folder of the chunk collect file [%s]: %s", sFolder.c_str(),
              std::strerror(errno));
    }
    sFile.clear();
    sFolder.clear();
}

void SingleInstancer_FS::RemoveChunkCollectFile() {
    if (m_pChunkCollectFile != nullptr) {
        std::fclose(m_pChunkCollectFile);
        m_pChunkCollectFile = nullptr;
    }
    m_chunkCollect.Remove(m_pLogDef);
}

int SingleInstancer_FS::InitCatalogOperationOnMedia(int listNumber) {
    const std::string name = GetChunkCollectFileName(listNumber);
    RemoveChunkCollectFile();
    // The list goes into a folder of its own that only this user can enter, never into
    // the working directory (as the disk media's list does): nothing planted under its
    // name there, a link to another file or a FIFO, is followed or written, and readers
    // that run side by side never share a list, whatever their list numbers.
    std::string why;
    const std::string folder = vh::util::MakePrivateFolder("varnhold-catalog-", &why);
    if (!folder.empty()) {
        m_chunkCollect.sFolder = folder;
        m_chunkCollect.sFile = folder + "/" + name;
        m_pChunkCollectFile = OpenListFile(m_chunkCollect.sFile, true, why);
    }
    if (m_pChunkCollectFile == nullptr) {
        MediaFSSetLastError(SIFS_ERR_COLLECT_CREATE);
        TLlog(m_pLogDef, 1, "Failed to create and open a the chunk collect file [%s]", name.c_str());
        TLlog(m_pLogDef, 1, "The chunk collect file [%s] cannot be made: %s", name.c_str(), why.c_str());
        RemoveChunkCollectFile();
        return -1;
    }

    m_nChunkCollectWriteErrno = 0;
    const int walked = TraverseMountPathDirectory(m_szPath);
    // Every line must have reached the file: a line lost to a full disk would make the
    // reader pass over chunks as if the volume did not hold them.
    errno = 0;
    if (m_nChunkCollectWriteErrno == 0 && (std::fflush(m_pChunkCollectFile) != 0 || std::ferror(m_pChunkCollectFile)))
        m_nChunkCollectWriteErrno = errno != 0 ? errno : EIO;
    errno = 0;
    if (std::fclose(m_pChunkCollectFile) != 0 && m_nChunkCollectWriteErrno == 0)
        m_nChunkCollectWriteErrno = errno != 0 ? errno : EIO;
    m_pChunkCollectFile = nullptr;
    if (m_nChunkCollectWriteErrno != 0) {
        MediaFSSetLastError(SIFS_ERR_COLLECT_CREATE);
        TLlog(m_pLogDef, 1, "Failed to write the chunk collect file [%s]: %s", name.c_str(),
              std::strerror(m_nChunkCollectWriteErrno));
        RemoveChunkCollectFile();
        return -1;
    }
    if (walked != 0) {
        MediaFSSetLastError(SIFS_ERR_COLLECT_WALK);
        TLlog(m_pLogDef, 1, "Failed to traverse the mount path [%s] ", m_szPath);
        RemoveChunkCollectFile();
        return walked;
    }

    m_pChunkCollectFile = OpenListFile(m_chunkCollect.sFile, false, why);
    if (m_pChunkCollectFile == nullptr) {
        MediaFSSetLastError(SIFS_ERR_COLLECT_REOPEN);
        TLlog(m_pLogDef, 1, "Failed to open the chunk collect file [%s] for reading ", name.c_str());
        RemoveChunkCollectFile();
        return -1;
    }
    return 0;
}

int SingleInstancer_FS::TraverseMountPathDirectory(const std::string& folder) {
    CKoError rc = m_pFSInterface != nullptr
                      ? m_pFSInterface->Walk(folder.c_str(), this, -1, false, &SingleInstancer_FS::MountPathWalkerStatic)
                      : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The store has no file-system interface");
    if (rc.IsError()) {
        ConvertAndSetLastMMError(rc);
        return -1;
    }
    return 0;
}

CKoError SingleInstancer_FS::MountPathWalkerStatic(const char* folder, const char* name, bool isFolder, void* context) {
    SingleInstancer_FS* self = static_cast<SingleInstancer_FS*>(context);
    if (self == nullptr) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The catalog walk was given no media object");
    CKoError rc = self->MountPathWalker(folder, name, isFolder);
    if (rc.IsError()) return rc.Push(FX_CODE_LOCATION);
    return CKoError::Success();
}

CKoError SingleInstancer_FS::MountPathWalker(const char* folder, const char* name, bool isFolder) {
    // Chunk metadata files and chunk map trailers; not their indexes, not containers,
    // not the chunk folders.
    if (isFolder || name == nullptr || std::strncmp(name, "CHUNK", 5) != 0 || std::strstr(name, ".idx") != nullptr)
        return CKoError::Success();
    const std::string path = CKoPath::Append(folder != nullptr ? folder : "", name);
    errno = 0;
    if (m_pChunkCollectFile == nullptr || std::fprintf(m_pChunkCollectFile, "%s\n", path.c_str()) < 0) {
        m_nChunkCollectWriteErrno = errno != 0 ? errno : EIO;
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, m_nChunkCollectWriteErrno,
                                       "Cannot write [%s] to the chunk collect file", path.c_str());
    }
    return CKoError::Success();
}
