#pragma once
// A deduplicating data mover on a site with one deduplicated disk library
// (DedupSiteFixture), and what tests of the mover do there: the mover's parameters for
// the job, archive files recorded at the archive manager and created through the mover,
// settings of the "Varnhold" section.
//
//   class MyTest : public vh::test::DedupMoverTest {};
//   TEST_F(MyTest, ...) {
//       DedupTestMover mover;                       // container layout, not cloud
//       ASSERT_EQ(0, mover.Init(Params(true), nullptr));
//       ASSERT_EQ(0, CreateArchiveFile(mover, 41));
//   }
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "tests/support/DedupSiteFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/MoverJob.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

// A deduplicating mover whose inner state tests may look at and set.
class DedupTestMover : public DataMoverSingleInstancer {
public:
    explicit DedupTestMover(bool dedupDeviceMode = true, bool cloudMode = false)
        : DataMoverSingleInstancer(dedupDeviceMode, cloudMode) {}

    // Base members.
    using DataMoverBase::m_bCheckCloudMountPath;
    using DataMoverBase::m_blockSize;
    using DataMoverBase::m_bCloudLaptopClient;
    using DataMoverBase::m_bCrc32OnMedia;
    using DataMoverBase::m_bDedupDeviceMode;
    using DataMoverBase::m_bErrorOccured;
    using DataMoverBase::m_bWebStorage;
    using DataMoverBase::m_chunkInfo;
    using DataMoverBase::m_eMode;
    using DataMoverBase::m_eUserApplicationType;
    using DataMoverBase::m_jobContext;
    using DataMoverBase::m_MediaObject;
    using DataMoverBase::m_mountPathInfo;
    using DataMoverBase::m_nDedupDeviceParam;
    using DataMoverBase::m_nVolumeId;
    using DataMoverBase::m_pSIDBClient;
    using DataMoverBase::m_sAccessPath;
    using DataMoverBase::m_tlmmReserveMount;
    // Own members.
    using DataMoverSingleInstancer::m_BlkQ;
    using DataMoverSingleInstancer::m_bCommitByRange;
    using DataMoverSingleInstancer::m_bDebugTraceTag;
    using DataMoverSingleInstancer::m_bDisableMediaBasedChunkSize;
    using DataMoverSingleInstancer::m_bIsSIData;
    using DataMoverSingleInstancer::m_bLookForAltPrimary;
    using DataMoverSingleInstancer::m_bMarkInaccessibleDataBad;
    using DataMoverSingleInstancer::m_bSIDirectSeek;
    using DataMoverSingleInstancer::m_bUseLookAhead;
    using DataMoverSingleInstancer::m_bWaitForCommitResp;
    using DataMoverSingleInstancer::m_BytesInMetadataBuf;
    using DataMoverSingleInstancer::m_iCurArchFileId;
    using DataMoverSingleInstancer::m_iMaxChunkSize;
    using DataMoverSingleInstancer::m_InsertQ;
    using DataMoverSingleInstancer::m_iWebDeviceType;
    using DataMoverSingleInstancer::m_pCtrGroup;
    using DataMoverSingleInstancer::m_pCurBlk;
    using DataMoverSingleInstancer::m_pSIFS;
    using DataMoverSingleInstancer::m_uCurEngineId;
    using DataMoverSingleInstancer::m_ullChunkPhysicalBytes;
    using DataMoverSingleInstancer::m_ullCurTagAFileOffset;
    using DataMoverSingleInstancer::m_ullLastFileHdrAFileOffset;
    using DataMoverSingleInstancer::m_uLookAheadLinkSlots;
    using DataMoverSingleInstancer::m_uMaxAsyncAddRefs;
    using DataMoverSingleInstancer::m_uMaxDedupBlkSize;
    using DataMoverSingleInstancer::m_uMinDedupBlkSize;
    using DataMoverSingleInstancer::m_uNonDedupBlkSize;
    using DataMoverSingleInstancer::m_uObjectCounter;
    using DataMoverSingleInstancer::m_uScratchMemSize;
    using DataMoverSingleInstancer::m_uSIDBCommitThreshold;
    using DataMoverSingleInstancer::m_vCtrs;
};

// The whole content of a file of the store; empty when it cannot be read.
std::vector<char> ReadWholeFile(const std::string& path);

class DedupMoverTest : public DedupSiteFixture {
public:
    static constexpr int64_t kJobId = 1001;
    static constexpr const char* kClient = "vhclient";
    static constexpr const char* kJobToken = "1001:7:1";

protected:
    // The dedup site with job kJobId of client kClient, the clock at scale 0, no
    // file-system faults and no reservation monitor thread.
    void SetUp() override;
    void TearDown() override;

    // The job on the library's media group; Params is what a host gives Init and Create
    // (the stream is deduplicated: its dedup word is 1).
    MoverJob Job() const;
    DMInitParams Params(bool writeMode) const;

    // Records archive files of the job at the archive manager.
    void RecordArchiveFiles(const std::vector<uint32_t>& afileIds);
    // Records archive file `afId` and creates it through `mover`; the result of Create.
    int CreateArchiveFile(DataMoverBase& mover, int afId);
    // A whole backup of `stream` as archive file `afId` on a fresh deduplicating mover
    // (pipeline buffers of 256 KB); the chunks the archive manager holds for it, in order.
    std::vector<int64_t> BackUpArchiveFile(int afId, const StreamBuilder& stream);
    // The same backup where a test expects it may fail: the first failing step and the
    // mover's error then (the mover is still closed and destroyed, as a host does). With
    // `cloudMode` the mover works the store as cloud storage.
    BackupOutcome TryBackUpArchiveFile(int afId, const StreamBuilder& stream, bool cloudMode = false);
    // A whole multiplexed backup on a fresh deduplicating mover in this process, as a
    // host that multiplexes runs it: the archive files recorded, Init, EnableMux, Create
    // of each, the buffers, Close of each, Destroy. A failing step fails the test, the
    // mover's error text (and the buffer that failed) in its message.
    void BackUpMultiplexed(const std::vector<PipelineBuffer>& buffers, const std::vector<uint32_t>& afIds);

    // A setting of the "Varnhold" section.
    void SetSetting(const char* name, uint64_t value) { temp->SetNumber("Varnhold", name, value); }
};

}  // namespace test
}  // namespace vh
