#pragma once
// A store object holding a chunk open for writing, laid out by hand the way a chunk create
// leaves it (chunk folder, metadata file open, pools built for writing), so that the write
// caches and the container writer are tested on their own. SIChunkWriteProbe opens the
// writer's state to the tests; SIChunkWrite is the fixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/CallLog.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileFlusher.h"
#include "platform/util/KoFile.h"
#include "tests/MediaFileSystem/SIMountedStoreFixture.h"

namespace vh {
namespace test {

class SIChunkWriteProbe : public SIStoreProbe {
public:
    using SIStoreProbe::SIStoreProbe;

    // What a fresh chunk create leaves: the pools built for writing, the chunk folder, the
    // metadata file created and open, no container yet.
    void BeginChunk(const std::string& volumeFolder, unsigned long long chunkId) {
        m_bWriteMode = true;
        ASSERT_TRUE(InitFileInterfaceCache());
        m_ullChunkId = chunkId;
        m_sChunkDirName = CKoPath::Append(volumeFolder, GetChunkDirName(chunkId));
        ASSERT_EQ(0, ::mkdir(m_sChunkDirName.c_str(), 0770)) << m_sChunkDirName;
        m_sMetaDataFileName = CKoPath::Append(m_sChunkDirName, GetChunkMetadataName(chunkId));
        m_sSFileIdxFileName = CKoPath::Append(m_sChunkDirName, "SFILE_CONTAINER.idx");
        ASSERT_FALSE(m_pFdMetaDataFile->Open(m_sMetaDataFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660, 0).IsError());
        m_uCurSFileNumber = 0;
        m_ullMetaDataFileOffset = 0;
    }
    void SetContainerLimits(unsigned long long bytes, unsigned long long items) {
        m_ullMaxSFileContainerSize = bytes;
        m_ullMaxSFileContainerItems = items;
    }
    void SetMinFreeSpaceMB(long long mb) { m_llMinFreeSpaceMB = mb; }
    void SetDedupDeviceMode(bool on) { m_bTLSIDevice = on; }
    // The guard words around each cache (`data` the data cache, else the metadata cache).
    char* CacheStart(bool data) { return data ? m_pDataCacheBuf : m_pMetaCacheBuf; }
    unsigned int CacheFree(bool data) const { return data ? m_uDataCacheFree : m_uMetaCacheFree; }
    CSfileContainerIndexFile& ContainerIndex() { return m_fdSFileIdx; }
    const std::string& ContainerIndexPath() const { return m_sSFileIdxFileName; }
    unsigned int ObjectsInContainer() const { return m_uCurSFileItems; }
    unsigned long long DataFileOffset() const { return m_ullDataFileOffset; }
    unsigned long long MetaDataFileOffset() const { return m_ullMetaDataFileOffset; }
};

class SIChunkWrite : public SIMountedStore {
protected:
    static constexpr unsigned long long kChunkId = 9;
    static constexpr unsigned int kKB = 1024;
    static constexpr unsigned int kMB = 1048576;

    void SetUp() override {
        SIMountedStore::SetUp();
        vh::fs::ResetFlusherSwitches();
        vh::fs::CallLog::Clear();
        vh::fs::CallLog::Enable(false);
    }
    void TearDown() override {
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        vh::fs::ResetFlusherSwitches();
        SIMountedStore::TearDown();
    }

    // A writer (data mover mode 1, dedup-device mode) holding chunk kChunkId open. Settings
    // the test wants must be in place before.
    std::unique_ptr<SIChunkWriteProbe> MakeWriter(int mode = 0) {
        CFSInitParams fsParams;
        fsParams.host.sPath = site->MountPath(dedup.disk.mountPathIds[0]).path;
        fsParams.llJobId = kJobId;
        std::unique_ptr<SIChunkWriteProbe> store(new SIChunkWriteProbe(&ctx, fsParams, true, 0));
        EXPECT_EQ(0, store->Init(MediaInitParams(*mount, msg.get(), volumeFolder, "vhclient", 1, mode), false));
        store->BeginChunk(volumeFolder, kChunkId);
        store->SetContainerLimits(67108864, 100);
        return store;
    }

    std::string ChunkFolder() const { return volumeFolder + "/CHUNK_9"; }
    std::string ContainerPath(unsigned int number) const {
        return ChunkFolder() + "/" + SingleInstancer_FS::GetSFileContainerName(number);
    }
    std::string MetaDataPath() const { return ChunkFolder() + "/CHUNK_META_DATA_9"; }

    static std::vector<char> ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // `n` bytes of a pattern that differs at every offset of a few MiB, starting at `from`.
    static std::vector<char> Pattern(size_t n, size_t from = 0) {
        std::vector<char> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((from + i) * 131 + (from + i) / 4093) & 0xFF);
        return out;
    }
    // The media-manager calls of the volume named `name`.
    int VolumeCallCount(const std::string& name) {
        int count = 0;
        for (const std::string& call : site->VolumeCalls(volId)) count += call == name ? 1 : 0;
        return count;
    }
};

}  // namespace test
}  // namespace vh
