// SingleInstancer_FS: seeking in the chunk metadata file, and the version text of a chunk map trailer.
//
// A restore that starts in the middle of an archive file positions the metadata reader at
// the link it needs. Offsets handed in count from the end of the chunk header, which fills
// the metadata file's first volume block. Chunks of the legacy per-object layouts find the
// metadata offset of an object by its data file's name; chunks written by an older
// version are recognised by the version text of their chunk map trailer.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/KoFile.h"

namespace {

const char kSeekTag[] = "SingleInstancer_FS::SetSeekOffset";
const char kLegacyTag[] = "SingleInstancer_FS::GetMetaDataSeekOffset";
const char kTrailerTag[] = "SingleInstancer_FS::GetMeridelVersionFromChunkMapTrailer";

// The decimal number that fills `text`; false for anything else (an empty text, a sign,
// other characters, a value beyond 64 bits).
bool ParseUnsigned(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.size() > 20) return false;
    unsigned long long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (result > (~0ULL - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// The metadata offset a legacy data file's name carries. Dedup-device names are the
// letter, "FILE_", the archive-file offset, "-", the metadata offset, "_", the object
// number, "-" and the object offset; the older names are "FILE_", the ordinal, "_", the
// archive-file offset, "-" and the metadata offset.
bool MetaOffsetFromDataFileName(const std::string& name, bool dedupDevice, unsigned long long& metaOffset) {
    if (!dedupDevice) {
        const size_t dash = name.rfind('-');
        return dash != std::string::npos && ParseUnsigned(name.substr(dash + 1), metaOffset);
    }
    const size_t underscore = name.rfind('_');
    if (underscore == std::string::npos || underscore == 0) return false;
    const size_t dash = name.rfind('-', underscore - 1);
    if (dash == std::string::npos) return false;
    return ParseUnsigned(name.substr(dash + 1, underscore - dash - 1), metaOffset);
}

}  // namespace

int SingleInstancer_FS::SetSeekOffset(long long offset) {
    // The chunk header fills the first volume block; offsets count from its end.
    const unsigned long long position = static_cast<unsigned long long>(m_ulVolBlockSize) +
                                        static_cast<unsigned long long>(offset);
    CKoError err = m_pMetaDataReader != nullptr
                       ? m_pMetaDataReader->Seek(position, 0, nullptr)
                       : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "The store has no metadata reader");
    if (!err.IsError()) return 1;
    TLlog(m_pLogDef, 1, "%s: Cannot seek to position [%lld], error=%s", kSeekTag, offset, err.AsString().c_str());
    const long long code = ConvertAndSetLastMMError(err);
    DisplayError(static_cast<unsigned long>(code), 1, "Failed to seek to the metadata offset");
    return 0;
}

int SingleInstancer_FS::GetMetaDataSeekOffset(long long afileOffset, long long chunkId, long long& metaOffset) {
    bool beforeIdentity = true;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        beforeIdentity = false;
        char folder[MEDIAFS_TEXT_SIZE + 64];
        char pattern[96];
        if (m_bTLSIDevice) {
            std::snprintf(folder, sizeof folder, "%s%cCHUNK_%llu", m_szPath, '/', static_cast<unsigned long long>(chunkId));
            std::snprintf(pattern, sizeof pattern, "?FILE_%llu-*_*-*", static_cast<unsigned long long>(afileOffset));
        } else {
            std::snprintf(folder, sizeof folder, "%s%cCHUNK_%lld", m_szPath, '/', chunkId);
            std::snprintf(pattern, sizeof pattern, "FILE_*_%lld-*", afileOffset);
        }
        CKoDirectory listing;
        if (listing.Open(folder, pattern, true).IsError()) return 0;
        SKoDirEntry entry;
        bool end = false;
        const CKoError err = listing.GetEntry(entry, end);
        listing.Close();
        if (err.IsError() || end) return 0;
        unsigned long long value = 0;
        const std::string name = entry.m_sName.c_str();
        if (!MetaOffsetFromDataFileName(name, m_bTLSIDevice, value)) {
            TLlog(m_pLogDef, 1, "%s: The data file name [%s] carries no metadata offset", kLegacyTag, name.c_str());
            return 0;
        }
        metaOffset = static_cast<long long>(value);
        return 1;
    } catch (const TlException& e) {
        if (beforeIdentity) {
            TLlog(m_pLogDef, 1, "%s: Caught exception in impersonation", kLegacyTag);
            m_llLastMMError = SIFS_ERR_IMPERSONATION;
        } else {
            TLlog(m_pLogDef, -1, "%s: Caught exception %s", kLegacyTag, e.getMessage());
            m_nLastExceptionErrno = e.getErrno();
        }
        return 0;
    }
}

int SingleInstancer_FS::GetMeridelVersionFromChunkMapTrailer(long long chunkId, std::string& version) {
    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(m_FileInitParams));
    if (file == nullptr) {
        TLlog(m_pLogDef, -1, "%s: Cannot create FileInterface instance for reading map trailer [%s].", kTrailerTag, "");
        return 0;
    }
    const std::string folder = !m_sOtherMountPathVolumeDir.empty() ? m_sOtherMountPathVolumeDir : std::string(m_szPath);
    const std::string path = CKoPath::Append(folder, GetChunkMapTrailerName(static_cast<unsigned long long>(chunkId)));
    CKoFile::EnableLongNamespace(path);
    bool beforeIdentity = true;
    try {
        std::unique_ptr<CImpersonator> impersonator(m_sOtherMountPathVolumeDir.empty()
                                                        ? new CImpersonator(m_loggedOnUser)
                                                        : new CImpersonator(m_pOtherMountPathToken));
        beforeIdentity = false;
        CKoError err = file->Open(path.c_str(), 0, 0400, 0);
        if (err.IsError()) {
            TLlog(m_pLogDef, -1, "%s: Cannot open the chunk map trailer [%s], error=%s", kTrailerTag, path.c_str(),
                  err.AsString().c_str());
            const long long code = ConvertAndSetLastMMError(err);
            DisplayError(static_cast<unsigned long>(code), 1,
                         "Failed to open the chunk trailer file on the media to read Meridel version");
            return 0;
        }
        // One volume block holds the trailer's name/value text; the zero after it ends the
        // text for the parser whatever the block holds.
        const unsigned int blockSize = static_cast<unsigned int>(m_ulVolBlockSize);
        std::vector<char> block(static_cast<size_t>(blockSize) + 1, '\0');
        unsigned int got = 0;
        err = file->Read(block.data(), blockSize, got);
        if (!err.IsError() && got < blockSize) {
            err = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO, "The chunk map trailer [%s] ends after [%u] bytes",
                                          path.c_str(), got);
        }
        if (err.IsError()) {
            TLlog(m_pLogDef, -1, "%s: Cannot read from the chunk map trailer [%s]. Expected [%d], Read [%d], error=%s",
                  kTrailerTag, path.c_str(), static_cast<int>(blockSize), static_cast<int>(got), err.AsString().c_str());
            const long long code = ConvertAndSetLastMMError(err);
            DisplayError(static_cast<unsigned long>(code), 1,
                         "Failed to read chunk trailer file on the media to read Meridel version");
            return 0;
        }
        file->Close();
        ChunkMapTrailerInfo info;
        if (GetMediaInfoFromChunkMapTrailer(block.data(), info) != 0) {
            TLlog(m_pLogDef, 1, "Failed to parse and get Meridel Version from Chunk map. ");
            return 0;
        }
        version = info.MeridelVersion;
        return 1;
    } catch (const TlException& e) {
        reportIdentityException(kTrailerTag, e, beforeIdentity);
        return 0;
    }
}
