#pragma once
// What a host gives its data movers for one job: the media group and copy, the job, the
// client, and the parameters of Init, Open and Create built from them. Plain data, so
// that a forked child builds the same parameters as its parent.
//
//   MoverJob job = Job();                     // from SiteFixture: group, kJobId, kClient
//   mover.Init(job.InitParams(true), nullptr);
//   mover.Create(job.InitParams(true), job.CreateParams(101), nullptr);
#include <cstdint>
#include <string>
#include <vector>

#include "DataMover2/DMInitParams.h"
#include "DataMover2/DataWriterAPI.h"
#include "platform/site/Site.h"

namespace vh {
namespace test {

struct MoverJob {
    int mediaGroupId = 0;
    int copyId = 0;
    int64_t jobId = 0;
    std::string client;
    int64_t quenfieldId = 2;
    int64_t archiveGroupId = 1;
    int32_t streamId = 7;
    std::string jobToken;           // empty: none

    DMInitParams InitParams(bool writeMode) const;
    DMOpenArchiveParams OpenParams(uint32_t afileId) const;
    DMArchiveFileInit CreateParams(uint32_t afileId) const;
};

// Registers archive files of a job with the site's archive manager, as the job manager
// does before the backup that creates them.
void AddArchiveFiles(vh::site::Site& site, const MoverJob& job, const std::vector<uint32_t>& afileIds);

}  // namespace test
}  // namespace vh
