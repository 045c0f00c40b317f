#pragma once
// A deduplicating mover whose ring and connection state tests may read and set, and a
// site with a deduplicated disk library and the job kJobId that drives it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"
#include "tests/support/DedupSiteFixture.h"
#include "tests/support/MoverJob.h"

namespace vh {
namespace test {

class RingMover : public DataMoverSingleInstancer {
public:
    explicit RingMover(bool dedupDeviceMode = true, bool cloudMode = false)
        : DataMoverSingleInstancer(dedupDeviceMode, cloudMode) {}

    using DataMoverBase::CreateJobClient;
    using DataMoverBase::m_chunkInfo;
    using DataMoverBase::m_eMode;
    using DataMoverBase::m_jobContext;
    using DataMoverBase::m_nMediaGroupId;
    using DataMoverBase::m_nVolumeId;
    using DataMoverBase::m_pArchiveManager;
    using DataMoverBase::m_pMessageInstance;
    using DataMoverBase::m_pSIDBClient;
    using DataMoverBase::m_sVarnholdClientName;
    using DataMoverBase::m_uCopyId;
    using DataMoverSingleInstancer::m_BlkQ;
    using DataMoverSingleInstancer::m_BytesInMetadataBuf;
    using DataMoverSingleInstancer::m_bCommitByRange;
    using DataMoverSingleInstancer::m_bDisableMediaBasedChunkSize;
    using DataMoverSingleInstancer::m_iCurArchFileId;
    using DataMoverSingleInstancer::m_iMaxChunkSize;
    using DataMoverSingleInstancer::m_iRingError;
    using DataMoverSingleInstancer::m_InsertQ;
    using DataMoverSingleInstancer::m_pCurBlk;
    using DataMoverSingleInstancer::m_pSIFS;
    using DataMoverSingleInstancer::m_uCurEngineId;
};

// A site with one deduplicated disk library (store kEngineId over its copy and volumes)
// and the backup job kJobId of client kClient on the library's media group.
class DedupMoverSite : public DedupSiteFixture {
public:
    static constexpr int64_t kJobId = 2001;
    static constexpr const char* kClient = "vhclient";

protected:
    void SetUp() override {
        DedupSiteFixture::SetUp();
        vh::site::JobSpec job;
        job.jobId = kJobId;
        job.opType = 1;
        job.client = kClient;
        site->AddJob(job);
        vh::clk::SetScale(0);
        temp->SetNumber("Varnhold", "DataMoverDoNotStartMonitoringThread", 1);
    }
    void TearDown() override {
        vh::clk::Reset();
        DedupSiteFixture::TearDown();
    }

    MoverJob Job() const {
        MoverJob job;
        job.mediaGroupId = dedup.group.mediaGroupId;
        job.copyId = dedup.group.copyId;
        job.jobId = kJobId;
        job.client = kClient;
        return job;
    }

    // A writing mover put together by hand, without media: its job, mode, media group,
    // copy, client, message instance, archive manager and job client, and the chunk
    // bookkeeping of a writer; `volumeId` is the volume it would hold (0 none).
    void WireWithoutMedia(RingMover& m, int volumeId) {
        m.m_jobContext.jobId = kJobId;
        m.m_eMode = DM_MODE_WRITE;
        m.m_nMediaGroupId = dedup.group.mediaGroupId;
        m.m_uCopyId = dedup.group.copyId;
        m.m_sVarnholdClientName = kClient;
        m.m_pMessageInstance = new MLMMessageInstance(kJobId);
        ASSERT_EQ(0, m.m_pMessageInstance->Init(2));
        m.m_pArchiveManager = new ArchiveManagerDS(static_cast<int>(kJobId));
        ASSERT_TRUE(m.CreateJobClient());
        m.m_chunkInfo.Init(Job().InitParams(true));
        m.m_nVolumeId = volumeId;
    }

    std::vector<int> PendingCodes() {
        std::vector<int> codes;
        for (const auto& p : site->PendingCauses(kJobId)) codes.push_back(p.code);
        return codes;
    }
    std::vector<std::string> Calls(uint32_t engine) { return vh::site::DedupCalls(*site, engine); }
};

}  // namespace test
}  // namespace vh
