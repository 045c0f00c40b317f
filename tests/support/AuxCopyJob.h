#pragma once
// What a copy job's host knows and does, for the auxiliary-copy tests: the copy job at
// the site (its id, token and the job context its movers run under) and a source chunk
// described to the reader mover from the archive manager's records.
//
//   _JobContext ctx = AddCopyJob(*site, kClient);
//   DmAuxCopyOpenChunkArgs args; std::list<AuxCopyDataInfo> afiles;
//   DescribeSourceChunk(*site, chunkRecord, args, afiles);
//   reader.Open(args, afiles);
#include <cstring>
#include <list>

#include "DataMover2/DataMoverBase.h"
#include "platform/site/Site.h"

namespace vh {
namespace test {

constexpr int64_t kCopyJobId = 2002;
constexpr const char* kCopyJobToken = "2002:5:1";

// Adds the copy job (operation type 13) of `client`; the client gets an id, which the
// writer asks the application manager for. Returns the context of the copy's movers.
inline _JobContext AddCopyJob(vh::site::Site& site, const char* client) {
    vh::site::JobSpec job;
    job.jobId = kCopyJobId;
    job.opType = 13;
    job.client = client;
    job.token = kCopyJobToken;
    site.AddJob(job);
    site.SetClientId(client, 1);
    _JobContext ctx = _JobContext();
    ctx.jobId = kCopyJobId;
    ctx.RCID = 9;
    std::strncpy(ctx.jobToken, kCopyJobToken, sizeof(ctx.jobToken) - 1);
    return ctx;
}

// The host's description of a source chunk, from the archive manager's records.
inline void DescribeSourceChunk(vh::site::Site& site, const vh::site::ChunkRecord& c, DmAuxCopyOpenChunkArgs& args,
                                std::list<AuxCopyDataInfo>& afiles) {
    args = DmAuxCopyOpenChunkArgs();
    args.chunkId = c.id;
    args.volumeId = c.volumeId;
    args.fileNumber = c.fileMarker;
    args.chunkHeaderVersion = c.hdrVersion;
    args.physicalSize = c.physicalSize;
    args.logicalSize = c.logicalSize;
    args.chunkFlags = c.flags;
    afiles.clear();
    for (const vh::site::ChunkAfileRecord& part : site.ChunkArchiveFiles(c.id)) {
        AuxCopyDataInfo info;
        info.archFileId = part.afileId;
        info.chunkSeqNumber = part.seqNo;
        info.physicalStartOffset = part.physicalOffset;
        info.logicalStartOffset = part.logicalOffset;
        info.physicalSizeInChunk = part.physicalSize;
        info.logicalSizeInChunk = part.logicalSize;
        info.physicalReadStartOffset = part.physicalOffset;
        info.logicalReadStartOffset = part.logicalOffset;
        info.backupJobId = static_cast<int32_t>(part.jobId);
        afiles.push_back(info);
    }
}

}  // namespace test
}  // namespace vh
