#pragma once
// Chunks written by the store-level writer and store objects that open them for reading,
// with the state the open sets opened to the tests' eyes (SIReadProbe).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/LoggedOnUser.h"
#include "platform/fs/CallLog.h"
#include "tests/MediaFileSystem/SIStoreWriterFixture.h"
#include "tests/support/SFileFormatHelpers.h"

namespace vh {
namespace test {

class SIReadProbe : public SIIndexProbe {
public:
    using SIIndexProbe::SIIndexProbe;
    CBufferedFileReader* MetaDataReader() { return m_pMetaDataReader; }
    CChunkMetaDataIndexFile90& MetaIdx90() { return m_fdChunkMetaDataIdx90; }
    CFileInterface* NonSIFile() { return m_pFdNonSIFile; }
    std::string NonSIFilePath() const { return m_sNonSIFileName; }
    int& Mode() { return m_nMode; }
    std::string& OtherMountPathVolumeDir() { return m_sOtherMountPathVolumeDir; }
    int LastExceptionErrno() const { return m_nLastExceptionErrno; }
    // Makes `file` the chunk collect file the standalone open walks (the object closes it).
    void UseCollectFile(FILE* file) {
        if (m_pChunkCollectFile != nullptr) std::fclose(m_pChunkCollectFile);
        m_pChunkCollectFile = file;
    }
};

class SIChunkOpenTest : public SIStoreWriter {
protected:
    void SetUp() override {
        SIStoreWriter::SetUp();
        vh::fs::CallLog::Clear();
        vh::fs::CallLog::Enable(true);
    }
    void TearDown() override {
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
        vh::base::SetImpersonationFaultAfter(0);
        SIStoreWriter::TearDown();
    }

    // A store object for reading (data mover mode 2) as the deduplicating mover makes it;
    // `mode` 16 is the standalone reader.
    std::unique_ptr<SIReadProbe> MakeReader(bool dedupDevice = true, int cloudType = 0, int mode = 0) {
        CFSInitParams fsParams;
        fsParams.host.sPath = site->MountPath(dedup.disk.mountPathIds[0]).path;
        fsParams.llJobId = kJobId;
        if (cloudType != 0) fsParams.iType = CFSInitParams::FS_TYPE_CLOUD;
        std::unique_ptr<SIReadProbe> store(new SIReadProbe(&ctx, fsParams, dedupDevice, cloudType));
        EXPECT_EQ(0, store->Init(MediaInitParams(*mount, msg.get(), volumeFolder, "vhclient", 2, mode), false));
        return store;
    }

    static MediaFSArchiveFileId_t OpenRequest(int64_t chunkId, int type = ARCHIVE_CHUNK, int formatVersion = 4) {
        MediaFSArchiveFileId_t id;
        id.type = type;
        id.chunkId = chunkId;
        id.archFileId = 1;
        id.formatVersion = formatVersion;
        id.fileMark = 1;
        return id;
    }

    // Chunk `chunkId` written and closed by the writer: two files, the first with three
    // objects, the second with one.
    WriterLedger WriteChunk(int64_t chunkId) {
        WriterLedger ledger;
        std::unique_ptr<SIIndexProbe> writer = MakeWriter();
        EXPECT_EQ(0, CreateChunk(*writer, chunkId, false, ledger));
        EXPECT_EQ(0, WriteFileHeader(*writer, ledger, "first"));
        for (uint32_t seed = 1; seed <= 3; ++seed) EXPECT_EQ(0, WriteObject(*writer, ledger, 1000 * seed, seed));
        EXPECT_EQ(0, WriteFileHeader(*writer, ledger, "second"));
        EXPECT_EQ(0, WriteObject(*writer, ledger, 5000, 9));
        EXPECT_EQ(0, Flush(*writer, ledger));
        EXPECT_EQ(0, Close(*writer));
        return ledger;
    }

    std::string MetaDataPath(int64_t chunkId) const {
        return ChunkFolder(chunkId) + "/" + SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(chunkId));
    }
    std::string MetaIndexPath(int64_t chunkId) const { return MetaDataPath(chunkId) + ".idx"; }

    // Descriptors of this process open on `path` (the open's objects, and anything leaked).
    static int OpenDescriptorsOn(const std::string& path) {
        char resolved[4096];
        if (::realpath(path.c_str(), resolved) == nullptr) return 0;
        int count = 0;
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) return -1;
        while (dirent* entry = ::readdir(dir)) {
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            char target[4096];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::string(target) == resolved) ++count;
        }
        ::closedir(dir);
        return count;
    }

    static std::vector<vh::fs::FsCall> Calls(vh::fs::FsOp op, const std::string& part) {
        return vh::fs::CallLog::Snapshot(op, part);
    }
};

}  // namespace test
}  // namespace vh
