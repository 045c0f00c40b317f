/*
 * Builds the parameters of a mover's Init, Open and Create from one set of job fields, and
 * registers archive files at the site under the same job, group and client. Mover and archive
 * manager therefore agree on the ids a test uses.
 */
#include "tests/support/MoverJob.h"

#include <cstring>

namespace vh {
namespace test {

DMInitParams MoverJob::InitParams(bool writeMode) const {
    DMInitParams p;
    p.mediaGroupId = mediaGroupId;
    p.copyId = copyId;
    p.quenfieldId = quenfieldId;
    p.archiveGroupId = archiveGroupId;
    p.streamId = streamId;
    p.jobId = jobId;
    p.writeMode = writeMode;
    // Copies at most size - 1 characters and never writes the last byte, so a client name or token
    // that fills its array ends in a null only if the structure started out zeroed.
    std::strncpy(p.varnholdClientName, client.c_str(), sizeof(p.varnholdClientName) - 1);
    std::strncpy(p.jobToken, jobToken.c_str(), sizeof(p.jobToken) - 1);
    return p;
}

DMOpenArchiveParams MoverJob::OpenParams(uint32_t afileId) const {
    DMOpenArchiveParams p;
    p.archFileId = static_cast<int32_t>(afileId);
    p.archiveGroupId = archiveGroupId;
    p.copyId = copyId;
    p.quenfieldId = quenfieldId;
    return p;
}

DMArchiveFileInit MoverJob::CreateParams(uint32_t afileId) const {
    DMArchiveFileInit init;
    init.archFileId = static_cast<int32_t>(afileId);
    std::strncpy(init.clientName, client.c_str(), sizeof(init.clientName) - 1);
    return init;
}

void AddArchiveFiles(vh::site::Site& site, const MoverJob& job, const std::vector<uint32_t>& afileIds) {
    for (uint32_t af : afileIds) {
        vh::site::ArchiveFileSpec spec;
        spec.id = af;
        spec.jobId = job.jobId;
        spec.archGroupId = job.archiveGroupId;
        spec.quenfieldId = job.quenfieldId;
        spec.clientName = job.client;
        site.AddArchiveFile(spec);
    }
}

}  // namespace test
}  // namespace vh
