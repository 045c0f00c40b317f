#pragma once
// Data movers on a tape library: TapeMoverTest is a TapeSiteFixture (virtual drives,
// labelled media in one media group, the job kJobId) set up for movers as SiteFixture's
// QuietMovers does (the clock at scale 0, no file-system faults, no reservation monitor
// thread) with chunks of 1 MB; Job() is the job on the tape media group, for the whole
// runs of E2eHost.h and for movers a test drives itself.
#include <gtest/gtest.h>

#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"
#include "tests/support/MoverJob.h"
#include "tests/support/TapeSiteFixture.h"

namespace vh {
namespace test {

class TapeMoverTest : public TapeSiteFixture {
protected:
    void SetUp() override {
        TapeSiteFixture::SetUp();
        vh::clk::SetScale(0);
        vh::fs::ResetAll();
        temp->SetNumber("Varnhold", "DataMoverDoNotStartMonitoringThread", 1);
        temp->SetNumber("Varnhold", "DMMBCHUNKSIZE", 1);
    }
    void TearDown() override {
        vh::fs::ResetAll();
        vh::clk::Reset();
        TapeSiteFixture::TearDown();
    }

    MoverJob Job() const {
        MoverJob job;
        job.mediaGroupId = lib.group.mediaGroupId;
        job.copyId = lib.group.copyId;
        job.jobId = kJobId;
        job.client = kClient;
        return job;
    }
    // Makes a volume's media type differ from the library's.
    void SetVolumeMediaType(int volumeId, int mediaType) {
        site->db().Exec("UPDATE volumes SET media_type = ? WHERE id = ?", {mediaType, volumeId});
    }
};

}  // namespace test
}  // namespace vh
