#pragma once
// Reading a deduplicated backup back the way a host does, and comparing it with what
// the backup sent: one tag header per Read, its data by the next, through a
// deduplicating mover of this process.
//
// A restore may change only what the read path owns: the archive-file id at offset 44,
// the chunk id at 8 with flag 0x40, flag 0x2 cleared, next_offset 0 (a returned tag
// stands alone) and the archive-file id at 80 of unencrypted tags. Links and their
// framing tags never come back.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DMInitParams.h"
#include "tests/support/E2eHost.h"

namespace vh {
namespace test {

struct DedupRestored {
    int rc = 0;              // -1 when a Read failed or the archive file could not be opened
    int error = 0;           // the mover's error code at the end
    std::string text;        // and its text
    std::vector<std::vector<char>> tags;   // each tag returned: header and data
    std::set<int64_t> chunkIds;            // chunk ids the returned headers carry
};

// Restores the archive file `open` names through a fresh deduplicating mover
// initialised with `readParams`, to the end of its data or the first failure; with
// `seekTo` 0 or above, from that physical offset of the archive file on (a failed Seek
// gives rc -1 and no tags). With `cloudMode` the mover reads the store as cloud storage.
DedupRestored RestoreDedupArchiveFile(const DMInitParams& readParams, const DMOpenArchiveParams& open,
                                      int64_t seekTo = -1, bool cloudMode = false);

// The tags of `afId` as the backup sent them, without the signature tags, which the
// backup consumes.
std::vector<std::vector<char>> SentDedupTags(const std::vector<PipelineBuffer>& buffers, uint32_t afId);

// Empty when `got` is the sent tag `wire` with only the read path's own changes; else
// what differs.
std::string RestoredTagDifference(const std::vector<char>& wire, const std::vector<char>& got, uint32_t afId);

// The restore succeeded and returned the sent tags, all of them, or, with
// `prefixOnly`, the first of them in order (a job that died has only part of its
// archive file in committed chunks).
void ExpectRestoredAsSent(const std::vector<std::vector<char>>& sent, const DedupRestored& got, uint32_t afId,
                          bool prefixOnly = false);

}  // namespace test
}  // namespace vh
