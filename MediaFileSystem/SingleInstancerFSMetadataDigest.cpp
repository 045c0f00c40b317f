// SingleInstancer_FS: the digest of a chunk's metadata file.
//
// The writer of a chunk has the digest of its metadata file recorded when it commits the
// chunk, and a restore holds the file against that record before it reads a byte of the
// chunk: the file holds the links and plain tags the restore reads, and every object
// behind a link is proven against the link's signature, so a chunk folder whose metadata
// file is the one recorded restores what was written, and any other (a chunk folder of
// another history of the site carrying the same ids) is refused. A restore reads the file
// once through the reader's own file object, keeps what it read and digests that: a
// second opening by name could meet another file than the one the reader then reads, and
// a second read of the same file could meet other bytes, written in place in between.
// The writer digests through a file object of its own.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"

namespace {

constexpr unsigned int kDigestReadBytes = 1u << 20;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};


// SHA-256 (lower-case hexadecimal) of the first `limit` bytes `read` gives, read in pieces
// from offset 0 on; `read(buffer, want, offset, got)`.
template <typename Read>
CKoError DigestBytes(const std::string& path, uint64_t limit, uint64_t& bytes, std::string& digest, Read read) {
    bytes = 0;
    digest.clear();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOMEM, "Cannot start a digest of [%s]", path.c_str());
    std::vector<char> buffer(kDigestReadBytes);
    while (bytes < limit) {
        const unsigned int want = static_cast<unsigned int>(std::min<uint64_t>(kDigestReadBytes, limit - bytes));
        unsigned int got = 0;
        CKoError err = read(buffer.data(), want, bytes, got);
        if (err.IsError()) return err;
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), got);
        bytes += got;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &mdLength);
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < mdLength; ++i) {
        digest.push_back(kHex[md[i] >> 4]);
        digest.push_back(kHex[md[i] & 15]);
    }
    return CKoError::Success();
}

}  // namespace

std::string SingleInstancer_FS::ChunkMetadataFilePath() const {
    if (m_sChunkDirName.empty() || m_ullChunkId == 0) return std::string();
    return CKoPath::Append(m_sChunkDirName, GetChunkMetadataName(m_ullChunkId));
}

CKoError SingleInstancer_FS::DigestChunkMetadataFile(const std::string& path, uint64_t limit, uint64_t& bytes,
                                                     std::string& digest) {
    bytes = 0;
    digest.clear();
    try {
        CImpersonator impersonator(m_loggedOnUser);
        const bool cloud = m_FileInitParams.iType == CFSInitParams::FS_TYPE_CLOUD;
        std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(m_FileInitParams));
        if (file == nullptr)
            return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, MEDIAFS_ERR_NO_OBJECT, "No file object for [%s]", path.c_str());
        CKoError err = file->Open(path.c_str(), O_RDONLY | O_LARGEFILE | (cloud ? FSOPEN_CLOUD_READ_META : 0), 0400, 0);
        if (err.IsError()) return err;
        err = DigestBytes(path, limit, bytes, digest,
                          [&file](char* buffer, unsigned int want, uint64_t, unsigned int& got) {
                              return file->Read(buffer, want, got);
                          });
        file->Close();
        return err;
    } catch (const TlException& e) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "Cannot read [%s] as the store's user: %s",
                                       path.c_str(), e.getMessage());
    }
}

CKoError SingleInstancer_FS::HoldOpenChunkMetadataFile(uint64_t limit, uint64_t& bytes, std::string& digest) {
    bytes = 0;
    digest.clear();
    const std::string& path = m_sMetaDataFileName;
    if (m_pMetaDataReader == nullptr || !m_pMetaDataReader->IsValid())
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "The metadata file [%s] is not open", path.c_str());
    // Through the descriptor already open, as every read of the chunk that follows.
    CKoError err = m_pMetaDataReader->Hold(limit);
    if (err.IsError()) return err;
    const std::vector<char>& held = *m_pMetaDataReader->HeldBytes();
    return DigestBytes(path, held.size(), bytes, digest,
                       [&held](char* buffer, unsigned int want, uint64_t at, unsigned int& got) {
                           got = static_cast<unsigned int>(std::min<uint64_t>(want, held.size() - at));
                           std::memcpy(buffer, held.data() + at, got);
                           return CKoError::Success();
                       });
}

bool SingleInstancer_FS::MetaDataReaderIdentity(uint64_t& device, uint64_t& inode) {
    CFileInterface* file = m_pMetaDataReader != nullptr ? m_pMetaDataReader->GetFileInterface() : nullptr;
    struct stat st;
    if (file == nullptr || file->GetFD() < 0 || ::fstat(file->GetFD(), &st) != 0) return false;
    device = static_cast<uint64_t>(st.st_dev);
    inode = static_cast<uint64_t>(st.st_ino);
    return true;
}
