#pragma once
// What a prune is about to do, written into the site's records before it does it, so
// that a prune killed between its removals and the records that follow them is finished
// by the next one. A removal happens before the records catch up with it: the volume
// whose size still counts the file's bytes, the chunk whose record still names files
// that are gone. Without a record of what was removed, the next prune no longer finds
// the files and leaves the sizes and records wrong for good.
//
// Before any file goes, the path, volume, chunk and size of each are recorded, and made
// to outlive a power cut; each folder that lost a file is synced before the records that
// follow the removal. The records of the volume sizes drop each file's intent in the same
// transaction that gives back its bytes, and a chunk's intent goes with its record. What is left at the start of the
// next prune is what a killed prune did not account for: the bytes of each file that is
// gone are given back once the folder it was in is synced (the killed prune may not have
// got to that), and a chunk whose files are all gone from every folder it may lie in is
// forgotten (one whose volume folder cannot be looked into, or a file of which is gone
// from a folder that cannot be synced, keeps its record).
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

struct PruneResult;

// A file prune is about to remove: its path, the volume and chunk it is of, its size,
// and whether the chunk's record is to go once its files are gone.
struct PruneRemovalIntent {
    int volumeId = 0;
    int64_t chunkId = 0;
    bool chunkForgotten = false;
    std::string path;
    int64_t bytes = 0;
    // Whether the volume's file count counts it: the media count a chunk's file (on the
    // deduplicated library its folder) when they close it, and its trailer; a chunk file
    // a stopped backup left open was never counted.
    bool countedFile = true;
};
// Records the removals `intents` in one transaction, and makes it (with every commit
// before it: the store's records a freed chunk lost) outlive a power cut before any of
// the files goes: a removal that a cut keeps is always one the next prune knows of.
void NotePruneRemovals(DemoSite& site, const std::vector<PruneRemovalIntent>& intents);
// Gives back to each volume the bytes prune removed from it (never below zero) and drops
// the intents of the files `removed`, in one transaction.
void AccountPruneRemovals(DemoSite& site, const std::map<int, int64_t>& freedOfVolume,
                          const std::vector<std::string>& removed);
// Forgets chunk `chunkId` and its intent, in one transaction.
void ForgetPrunedChunk(DemoSite& site, int64_t chunkId);
// Drops every intent left (a prune that ran to its end accounted for all it did).
void EndPruneIntents(DemoSite& site);
// Finishes what a killed prune began (see above), with a note in `result` of what it did.
// A removal is finished only once this prune has synced the folder the file was in (the
// killed prune may have been stopped before its own sync, or that sync failed); where the
// sync fails the intent, the chunk's record and the volume's size stay, and it returns
// false with `kept` saying which folders and why, and which chunks keep their records:
// what is left must then outlive this prune's end for the next one to finish.
struct KilledPruneKept {
    std::string why;
    std::set<int64_t> chunks;
};
bool FinishKilledPrune(DemoSite& site, PruneResult& result, KilledPruneKept& kept);

// Called at the named steps of a prune ("noted": the intents of the disk library's
// removals are on disk, no file is removed yet; "removing": before each removal of a
// file or chunk folder, on either library; "removed": after the removals of the disk
// library and the syncs of their folders, before the records; "dedup noted", "dedup
// removed": the same for the deduplicated library; "forgetting": before the records
// of the freed disk chunks are dropped). Each step is also a point of the file-system
// library's fault injection ("prune <step>", ReachPoint), where a crash test kills a
// prune that runs in a child process. Only tests set
// it, to stop a prune there as a kill would.
void SetPruneStepHookForTest(std::function<void(const std::string& step)> hook);
void PruneStep(const std::string& step);

}  // namespace demo
}  // namespace vh
