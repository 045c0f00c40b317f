#pragma once
// One restore of a deduplicated archive file run through a deduplicating mover of this
// process the way a host runs it (Open, Seek, one header per Read and its data by the
// next), either with the mover reading every object from its container itself or with
// the look-ahead reader switched on through the mover's test hook, and the two runs
// compared byte for byte.
//
//   const vh::test::LookAheadPair both = vh::test::RestoreBothWays(Params(false), Job().OpenParams(af));
//   vh::test::ExpectSameStreams(both);
//   EXPECT_EQ(0u, both.on.outOfSync);
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DataMover2/DMInitParams.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "tests/support/DedupReadBack.h"

namespace vh {
namespace test {

// A deduplicating mover (container layout) whose look-ahead state a test may look at.
class LookAheadMover : public DataMoverSingleInstancer {
public:
    LookAheadMover() : DataMoverSingleInstancer(true, false) {}
    using DataMoverBase::m_bCrc32OnMedia;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bUseLookAhead;
    using DataMoverSingleInstancer::m_nLookAheadOutOfSyncCount;
    using DataMoverSingleInstancer::m_nLookAheadRestarts;
    using DataMoverSingleInstancer::m_pCurLookAheadLink;
    using DataMoverSingleInstancer::m_pLookAheadReader;
    using DataMoverSingleInstancer::m_vCtrs;
};

// One step of a host's restore: a seek (physical or logical) when `seekTo` is not
// negative, then up to `maxTags` tags read (all of them to the archive file's end by
// default).
struct RestoreStep {
    int64_t seekTo = -1;
    bool logical = false;
    size_t maxTags = SIZE_MAX;
};

struct LookAheadRestore {
    DedupRestored restored;        // rc -1 when a Seek or Read failed
    bool switchOn = false;         // the mover's switch after Init and Open
    bool readerMade = false;       // the mover made a look-ahead reader
    uint32_t outOfSync = 0;        // primary-id mismatches met
    uint32_t restarts = 0;         // reader restarts after a mismatch found no match
    uint64_t linksTaken = 0;       // links the mover took from the reader ("GetLink" samples)
};

// Restores through a fresh mover, following `plan` (empty: read everything); with
// `lookAhead` the test hook switches the look-ahead reader on before Init. `afterInit`
// runs on the mover between Init and Open (a readless copy is set up there).
LookAheadRestore RestoreThroughMover(const DMInitParams& readParams, const DMOpenArchiveParams& open, bool lookAhead,
                                     const std::vector<RestoreStep>& plan = std::vector<RestoreStep>(),
                                     const std::function<void(LookAheadMover&)>& afterInit =
                                         std::function<void(LookAheadMover&)>());

struct LookAheadPair {
    LookAheadRestore off;
    LookAheadRestore on;
};

// The same restore without and with the look-ahead reader.
LookAheadPair RestoreBothWays(const DMInitParams& readParams, const DMOpenArchiveParams& open,
                              const std::vector<RestoreStep>& plan = std::vector<RestoreStep>(),
                              const std::function<void(LookAheadMover&)>& afterInit =
                                  std::function<void(LookAheadMover&)>());

// Both runs succeeded, the look-ahead run really went through the reader, and the two
// returned the same tags byte for byte.
void ExpectSameStreams(const LookAheadPair& both);

}  // namespace test
}  // namespace vh
