// SingleInstancer_FS: the digest of a chunk's metadata file.
//
// The writer of a chunk has the digest of its metadata file recorded when it commits the
// chunk, and a restore holds the file against that record before it reads a byte of the
// chunk: the file holds the links and plain tags the restore reads, and every object
// behind a link is proven against the link's signature, so a chunk folder whose metadata
// file is the one recorded restores what was written, and any other (a chunk folder of
// another history of the site carrying the same ids) is refused. The file is read through
// a file object of its own, so the reader's position in it does not move.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"

namespace {

constexpr unsigned int kDigestReadBytes = 1u << 20;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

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
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
            file->Close();
            return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOMEM, "Cannot start a digest of [%s]", path.c_str());
        }
        std::vector<char> buffer(kDigestReadBytes);
        while (bytes < limit) {
            const unsigned int want =
                static_cast<unsigned int>(std::min<uint64_t>(kDigestReadBytes, limit - bytes));
            unsigned int got = 0;
            err = file->Read(buffer.data(), want, got);
            if (err.IsError()) {
                file->Close();
                return err;
            }
            if (got == 0) break;
            EVP_DigestUpdate(ctx.get(), buffer.data(), got);
            bytes += got;
        }
        file->Close();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLength = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &mdLength);
        static const char kHex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < mdLength; ++i) {
            digest.push_back(kHex[md[i] >> 4]);
            digest.push_back(kHex[md[i] & 15]);
        }
        return CKoError::Success();
    } catch (const TlException& e) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "Cannot read [%s] as the store's user: %s",
                                       path.c_str(), e.getMessage());
    }
}
