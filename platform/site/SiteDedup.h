// Deduplication stores of the site: the configuration API and read-back for hosts and
// tests. A store is known by its engine id and found by its storage copies or
// volumes; it holds primaries (pending until committed, good until marked bad),
// references to them, the commits and bad marks it received, what its writers recorded
// of each container file and the damage reads found in them, and a log of the client
// calls made on it. The client (platform/sidb) keeps its semantics; this file only
// lays out and reads the tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/sidb/SIDBRecords.h"

namespace vh {
namespace site {

class Site;
class SiteDb;

struct DedupStoreSpec {
    uint32_t engineId = 1;
    int version = 2;
    std::vector<int> copyIds;
    std::vector<int> volumeIds;
    std::vector<std::string> groupClients;   // client name of each group, in group order
    int numSplits = 1;                       // 1 to 16; split i has substore id engineId * 100 + i
    // The digest the store's objects are signed with (the crypto library's name, e.g.
    // "SHA256"), against which every reader checks the objects it reads; "none" for a
    // store whose signatures are not digests of the data (its objects are read
    // unchecked, and readers say so); "" keeps what the store has, and a store that
    // never had one refuses to be read until it is given one (SetDedupStoreDigest).
    std::string digest;
};

struct DedupLatency {
    int64_t fixedMs = 0;                     // every answer is held back this long
    int64_t jitterMs = 0;                    // plus a random 0..jitterMs, drawn from the seed
    uint64_t seed = 0;
};

struct DedupPrimary {
    CPrimaryRecord record;                   // host order, as stored
    bool committed = false, bad = false;
    int64_t references = 0;
};

struct DedupReference {
    uint64_t secondaryId = 0, primaryId = 0, afileOffset = 0;
    uint32_t afileId = 0;
    std::string how;                         // "insert", "query", "addReference"
};

struct DedupCommit {
    uint64_t primaryId = 0, objectOffset = 0;
};

struct DedupBadMark {
    std::string kind;                        // "volume", "chunk", "primary"; "chunk metadata":
                                             // a "chunk" mark of the same chunk came of its
                                             // metadata file found not as recorded
    uint64_t value = 0;
};

// ---- configuration
void AddDedupStore(Site& site, const DedupStoreSpec& spec);
void SetDedupLatency(Site& site, uint32_t engineId, const DedupLatency& latency);
// Records the digest of an existing store (see DedupStoreSpec::digest).
void SetDedupStoreDigest(Site& site, uint32_t engineId, const std::string& digest);
// The digest recorded for a store; false when none is.
bool DedupStoreDigest(Site& site, uint32_t engineId, std::string& digest);
// False when the site has no such store.
bool FindDedupStore(Site& site, uint32_t engineId, DedupStoreSpec& spec, DedupLatency& latency);
// Engine id of the store of a copy or a volume; 0 when none.
uint32_t DedupStoreOfCopy(Site& site, int copyId);
uint32_t DedupStoreOfVolume(Site& site, int volumeId);

// ---- read back
// Each of these first has the clients of the process do the requests they accepted and
// have not yet done (they do them in batches), so that it shows all that was asked.
// The deduplication database client sets the runner; none is set without a client.
void SetDedupPendingRunner(void (*runner)());
std::vector<DedupPrimary> DedupPrimaries(Site& site, uint32_t engineId);
bool FindDedupPrimary(Site& site, uint32_t engineId, uint64_t primaryId, DedupPrimary& out);
std::vector<DedupReference> DedupReferences(Site& site, uint32_t engineId);
std::vector<DedupCommit> DedupCommits(Site& site, uint32_t engineId);
std::vector<DedupBadMark> DedupBadMarks(Site& site, uint32_t engineId);
// What the store keeps of its containers (the writers' records and the damage found),
// by chunk and container.
std::vector<SIDBContainerState> DedupContainers(Site& site, uint32_t engineId);
// What the store keeps of one container; false (and `out` naming it, Recorded and
// Damaged false) when it keeps nothing.
bool FindDedupContainer(SiteDb& db, uint32_t engineId, uint64_t chunkId, uint32_t container, SIDBContainerState& out);
// What the store keeps of a committed chunk's metadata file; false (and `out` naming
// the chunk, Recorded false) when it keeps nothing.
bool FindDedupChunkMetadata(SiteDb& db, uint32_t engineId, uint64_t chunkId, SIDBChunkMetadataRecord& out);
// Records it (a later record of the same chunk replaces it).
void RecordDedupChunkMetadata(SiteDb& db, uint32_t engineId, const SIDBChunkMetadataRecord& record);
// The client calls made on a store, oldest first: "<call> <detail>".
std::vector<std::string> DedupCalls(Site& site, uint32_t engineId);

// Runs in the committing process when a client commits primaries to a store, before
// the commit is recorded, so that a test can look at the files on disk at that moment.
using DedupCommitHook = std::function<void(uint32_t engineId, const std::vector<SIDBCommitPrimaryData>& list)>;
void SetDedupCommitHook(DedupCommitHook hook);
void RunDedupCommitHook(uint32_t engineId, const std::vector<SIDBCommitPrimaryData>& list);

// ---- giving back the chunks of backups that are never read again
struct DedupChunkRelease {
    std::set<uint64_t> dropped;                     // chunks whose store records went
    std::map<uint64_t, std::set<int64_t>> keptFor;  // chunk still linked to -> archive files linking
    // Of them, chunks that hold an alternate of a copy marked bad -> the archive files whose
    // links name that copy: their restores are read through the alternate.
    std::map<uint64_t, std::set<int64_t>> keptForAlternates;
    uint64_t primaries = 0;                         // primaries dropped
    uint64_t references = 0;                        // references dropped
};
// In one write transaction of the site: drops the references that the archive files
// `goneAfiles` made (their backups are never read again, so their links count for
// nothing); then each chunk of `chunks` whose primaries no reference names any more
// loses its primaries, their commits and bad marks, its own bad marks and what the store
// keeps of its containers, so that no client finds its objects again. A chunk that some
// other archive file still links into keeps all of it, and so does a chunk that holds a
// committed copy, not marked bad, of an object whose linked copy is marked bad: a restore
// of those links reads that copy (an alternate) in place of the bad one. The look and the
// drop are one
// transaction: a client that links to one of the chunk's objects does so before (and
// the chunk is kept) or finds it gone.
DedupChunkRelease ReleaseDedupChunks(Site& site, uint32_t engineId, const std::set<uint64_t>& chunks,
                                     const std::set<int64_t>& goneAfiles);

// The tables, created with the rest of the site's schema.
const char* DedupSchema();

// A primary record as stored: hexadecimal text of its network-order bytes.
std::string DedupRecordToText(const CPrimaryRecord& hostOrder);
bool DedupRecordFromText(const std::string& text, CPrimaryRecord& hostOrder);
std::string DedupSignatureText(const unsigned char* signature);

}  // namespace site
}  // namespace vh
