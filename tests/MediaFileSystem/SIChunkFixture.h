#pragma once
// A store media object on the mounted volume of a deduplicated library, opened to the
// tests' eyes (SIChunkProbe), and chunks laid on disk as an earlier backup left them:
// a chunk folder with its metadata file, a container index that lists objects in chosen
// containers, and those containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/FileFlusher.h"
#include "tests/MediaFileSystem/SIMountedStoreFixture.h"
#include "tests/support/SFileFormatHelpers.h"

namespace vh {
namespace test {

class SIChunkProbe : public SIStoreProbe {
public:
    using SIStoreProbe::SIStoreProbe;

    unsigned long long MetaDataOffset() const { return m_ullMetaDataFileOffset; }
    int MDIdxState() const { return m_MDIdxState; }
    unsigned long long MaxContainerSize() const { return m_ullMaxSFileContainerSize; }
    unsigned long long MaxContainerItems() const { return m_ullMaxSFileContainerItems; }
    CSfileContainerIndexFile& ContainerIndex() { return m_fdSFileIdx; }
    CChunkMetaDataIndexFile& MetaDataIndex() { return m_fdChunkMetaDataIdx; }
    std::string ContainerIndexPath() const { return m_sSFileIdxFileName; }
    bool HotTier() const { return m_bHotTier; }
    bool WriteMode() const { return m_bWriteMode; }
    void SetContainerNumber(unsigned int number) { m_uCurSFileNumber = number; }
    // Takes the current container out of the pool into a pending flush request, as a
    // rollover does.
    void RollCurrentContainerToPending() {
        WriteCacheBuffersToFile(1, true);
        SFlushReq* request = AllocFlushReq();
        request->pFile = m_pFdDataFile;
        request->sFileName = m_sCurDataFileName;
        request->bKeepOpen = false;
        m_lstPendingFlushReqs.push_back(request);
        m_lstDataFileCache.pop_front();
        m_pFdDataFile = nullptr;
    }
    bool AnyPoolFileOpen() const {
        for (CFileInterface* file : m_lstDataFileCache)
            if (file->IsValid()) return true;
        return false;
    }
    // Lets a test run without the volume record, and gives it back before the object goes.
    TLMMvolInfo* TakeVolumeRecord() {
        TLMMvolInfo* record = m_pVolInfo;
        m_pVolInfo = nullptr;
        return record;
    }
    void PutVolumeRecord(TLMMvolInfo* record) { m_pVolInfo = record; }
    // Makes the pool's first object the current container again.
    void TakeNextPoolObject() { m_pFdDataFile = m_lstDataFileCache.front(); }
};

class SIChunkTest : public SIMountedStore {
protected:
    void SetUp() override {
        SIMountedStore::SetUp();
        vh::fs::ResetFlusherSwitches();
        vh::fs::CallLog::Clear();
        vh::fs::CallLog::Enable(true);
    }
    void TearDown() override {
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        vh::fs::ResetFlusherSwitches();
        vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
        vh::base::SetImpersonationFaultAfter(0);
        SIMountedStore::TearDown();
    }

    // A store object on the mounted volume: dedup-device mode or not, a disk mount path
    // (cloudType 0) or a cloud store, for writing (1) or reading (2).
    std::unique_ptr<SIChunkProbe> MakeProbe(bool dedupDevice = true, int cloudType = 0, int dataMoverMode = 1) {
        CFSInitParams fsParams;
        fsParams.host.sPath = site->MountPath(dedup.disk.mountPathIds[0]).path;
        fsParams.llJobId = kJobId;
        if (cloudType != 0) fsParams.iType = CFSInitParams::FS_TYPE_CLOUD;
        std::unique_ptr<SIChunkProbe> store(new SIChunkProbe(&ctx, fsParams, dedupDevice, cloudType));
        EXPECT_EQ(0, store->Init(MediaInitParams(*mount, msg.get(), volumeFolder, "vhclient", dataMoverMode, 0), false));
        return store;
    }

    static MediaFSArchiveFileId_t FileId(int64_t chunkId, int type = ARCHIVE_CHUNK, bool append = false) {
        MediaFSArchiveFileId_t id;
        id.type = type;
        id.chunkId = chunkId;
        id.formatVersion = 4;
        id.reuseChunk = append;
        return id;
    }

    std::string ChunkFolder(int64_t chunkId) const { return volumeFolder + "/CHUNK_" + std::to_string(chunkId); }
    std::string MetaDataPath(int64_t chunkId) const {
        return ChunkFolder(chunkId) + "/CHUNK_META_DATA_" + std::to_string(chunkId);
    }
    std::string ContainerPath(int64_t chunkId, unsigned int number) const {
        return ChunkFolder(chunkId) + "/" + SingleInstancer_FS::GetSFileContainerName(number);
    }
    std::string ContainerIndexPath(int64_t chunkId) const { return ChunkFolder(chunkId) + "/SFILE_CONTAINER.idx"; }

    // A chunk as an earlier backup left it: `metaData` in its metadata file and, for each
    // entry of `containerOfObject`, one object in that container (listed in the container
    // index in object order, each container file written with its objects).
    void LayDownChunk(int64_t chunkId, const std::string& metaData, const std::vector<uint32_t>& containerOfObject) {
        ASSERT_EQ(0, ::mkdir(ChunkFolder(chunkId).c_str(), 0770));
        WriteBytes(MetaDataPath(chunkId), metaData);
        if (containerOfObject.empty()) return;
        CFSInitParams params;
        CSfileContainerIndexFile index(nullptr, &params);
        index.SetEngineId(kEngineId);
        ASSERT_FALSE(index.Create(ContainerIndexPath(chunkId)).IsError());
        std::vector<std::vector<std::string>> objects;
        for (size_t i = 0; i < containerOfObject.size(); ++i) {
            const uint32_t container = containerOfObject[i];
            if (objects.size() < container) objects.resize(container);
            objects[container - 1].push_back("object " + std::to_string(i + 1));
            SSfileContainerIndexEntry entry;
            entry.AFileOffset = 4096 * i;
            entry.ObjectNumber = i + 1;
            entry.SFileNumber = container;
            entry.SFileOffset = 128;
            entry.StoredSize = 8;
            ASSERT_FALSE(index.AddEntry(&entry).IsError());
        }
        ASSERT_FALSE(index.Close().IsError());
        for (size_t c = 0; c < objects.size(); ++c) {
            if (!objects[c].empty()) WriteBytes(ContainerPath(chunkId, static_cast<unsigned>(c + 1)), ContainerBytes(objects[c]));
        }
    }

    // Every file below the volume folder with its bytes, for "nothing changed" checks.
    std::vector<std::pair<std::string, std::string>> VolumeContents() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& item : std::filesystem::recursive_directory_iterator(volumeFolder)) {
            const std::string path = item.path().string();
            out.emplace_back(path, item.is_directory() ? std::string("<folder>") : ReadBytes(path));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static unsigned int ModeOf(const std::string& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    // The open calls made on paths that contain `part`, oldest first.
    static std::vector<vh::fs::FsCall> Opens(const std::string& part) {
        return vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open, part);
    }
};

}  // namespace test
}  // namespace vh
