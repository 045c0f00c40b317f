#pragma once
// The deduplicating mover with its ring and connection state open to tests, on the dedup
// site of DedupMoverTest: a mover wired by hand without media, a whole backup through
// the write entry points, and the chunk files it left, read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

class RingMover : public DedupTestMover {
public:
    explicit RingMover(bool dedupDeviceMode = true, bool cloudMode = false)
        : DedupTestMover(dedupDeviceMode, cloudMode) {}

    using DataMoverBase::CreateJobClient;
    using DataMoverBase::m_nMediaGroupId;
    using DataMoverBase::m_pArchiveManager;
    using DataMoverBase::m_pMessageInstance;
    using DataMoverBase::m_sVarnholdClientName;
    using DataMoverBase::m_uCopyId;
    using DataMoverSingleInstancer::m_iRingError;
    using DataMoverSingleInstancer::m_uLastSubmitSeqNo;
};

// The chunk files of a backup: each chunk's metadata file and its containers, by name
// (the chunk folder's name, then the file's).
struct ChunkFiles {
    std::map<std::string, std::vector<char>> metadata;
    std::map<std::string, std::vector<char>> containers;
};

// One 96-byte tag of a metadata file, with where it lies and its data.
struct MetaTag {
    size_t offset = 0;
    uint32_t bufType = 0, afileId = 0;
    std::vector<char> bytes;   // header and data as stored
};

class DedupMoverSite : public DedupMoverTest {
protected:
    // A writing mover put together by hand, without media: its job, mode, media group,
    // copy, client, message instance, archive manager and job client, and the chunk
    // bookkeeping of a writer; `volumeId` is the volume it would hold (0 none).
    void WireWithoutMedia(RingMover& m, int volumeId);

    std::vector<int> PendingCodes();
    std::vector<std::string> Calls(uint32_t engine) { return vh::site::DedupCalls(*site, engine); }

    // Every chunk file the site's mount paths hold.
    ChunkFiles ReadChunkFiles() const;
    // The tags of a metadata file after its chunk header block (whose first tag is
    // skipped with the block it fills).
    static std::vector<MetaTag> MetaTags(const std::vector<char>& metadata);

    // Writes each buffer of `writes` (archive file, bytes) with WritePipeLineBuffer,
    // carrying each archive file's offset on from the calls before; the first failing
    // result, or 0.
    int WriteAll(RingMover& mover, const std::vector<std::pair<int, std::vector<char>>>& writes);
    void ForgetOffsets() { m_afOffsets.clear(); }

private:
    std::map<int, unsigned long long> m_afOffsets;
};

}  // namespace test
}  // namespace vh
