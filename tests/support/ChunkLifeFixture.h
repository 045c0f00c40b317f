#pragma once
// "A mover mid-chunk": a writing data mover on a site with one disk library, holding a
// reservation of the media group's active volume and a media object on it, with the
// archive files of the chunk recorded at the site's archive manager.
//
// The media object is the in-memory media (TestMedia), told to number its files as disk
// media do and to answer chunk creation with scripted results.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TestMover.h"

namespace vh {
namespace test {

// In-memory media that number their files like disk media and let a test script what
// chunk creation answers and what the drive-encryption calls do.
class ChunkMedia : public TestMedia {
public:
    explicit ChunkMedia(_JobContext* ctx) : TestMedia(ctx) {}

    std::deque<int> createScript;       // results of CreateSpecific, front first
    bool hwSupported = false;
    int enableResult = 1;
    int disableResult = 1;
    std::vector<std::string> hwCalls;
    std::vector<unsigned char> lastKey;  // the key bytes of the last enableHardwareEncryption
    long long remainingSpace = 1LL << 40;   // plenty: no span unless a test asks

    int CreateSpecific(const MediaFSArchiveFileId_t* id) override {
        lastCreated = *id;
        if (!createScript.empty()) {
            createResult = createScript.front();
            createScript.pop_front();
        } else {
            createResult = 0;
        }
        int rc = TestMedia::CreateSpecific(id);
        if (rc == 0 && m_llFileNumber == -1) {
            m_llFileNumber = m_llNumFiles;
            m_llNumFiles += 1;
        }
        return rc;
    }
    long long GetRemainingSpace() override { return remainingSpace; }
    bool isHardWareEncryptionSupported() override { return hwSupported; }
    int enableHardwareEncryption(unsigned int size, unsigned char* key) override {
        hwCalls.push_back("enable:" + std::to_string(size));
        if (key != nullptr) lastKey.assign(key, key + size);
        return enableResult;
    }
    int disableHardwareEncryption() override {
        hwCalls.push_back("disable");
        return disableResult;
    }

    // The bytes of the files of a kind, in the order they were created.
    std::vector<std::string> FilesOfType(int type) const {
        std::vector<std::string> out;
        for (const MediaFile& f : files)
            if (f.type == type) out.push_back(f.bytes);
        return out;
    }

    MediaFSArchiveFileId_t lastCreated;
};

// A mover whose hooks a test may make fail and whose write-side state it may look at.
class ChunkMover : public TestMover {
public:
    using DataMoverBase::m_bAuxCopyWriter;
    using DataMoverBase::m_bCloseChunkArgsFlag;
    using DataMoverBase::m_bSingleInstanced;
    using DataMoverBase::m_MediaObject;
    using DataMoverBase::m_nDrivePoolId;
    using DataMoverBase::m_nWriteBufferSize;
    using DataMoverBase::m_pWriteBuffer;
    using DataMoverBase::m_writeOffset;

    bool closeSpecificResult = true;
    int createSpecificResult = 0;
    int closeSpecificCalls = 0;

    bool CloseChunkSpecific() override {
        ++closeSpecificCalls;
        return closeSpecificResult;
    }
    int CreateChunkSpecific() override { return createSpecificResult; }
    // Chunks whose close failed after CloseChunkSpecific, as the mover was told of them.
    std::vector<long long> closeFailedAfterSpecific;
    void OnChunkCloseFailedAfterSpecific(long long chunkId) override { closeFailedAfterSpecific.push_back(chunkId); }
};

class ChunkLifeTest : public MoverSiteTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh mover (the earlier one is destroyed) with a fresh media object.
    void MakeMover();

    // Records archive file `afId` at the site and in the chunk bookkeeping.
    void AddArchiveFile(int afId);
    // Records archive file `afId` at the site and creates it through the mover, as a
    // backup job does: its chunk starts on the media. The result of Create.
    int CreateThroughMover(int afId);
    // Starts a chunk for `afId` without media (the bookkeeping and the archive manager's
    // chunk only): what the archive-manager close needs.
    void BeginChunkWithoutMedia(const std::vector<int>& afIds);
    // Counts bytes for an archive file as if its tags had been written.
    void CountData(int afId, int64_t physical, int64_t logical);
    // Writes each tag of the builder through the mover's Write entry point.
    void WriteTags(const StreamBuilder& tags) { WriteEachTag(*mover, tags); }

    std::unique_ptr<ChunkMover> mover;
    ChunkMedia* media = nullptr;   // owned by the mover
    int volumeId = 0;
};

}  // namespace test
}  // namespace vh
