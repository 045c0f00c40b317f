// What the deduplication timing programs share: signed streams of objects built before
// anything is timed, a site with one deduplicated disk library (and a plain one for
// reference), backups and restores through the movers, and the plain-syscall baselines.
//
// A stream is a single archive file of objects, each in tags of 64 KiB (header included)
// and closed by its signature tag, one pipeline buffer an object, as a client that
// deduplicates at the source sends it. The client hashes (SHA-256, padded to the
// signature field), not the mover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DMInitParams.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedupLibrary.h"

class DataMoverSingleInstancer;

namespace vhbench {

constexpr size_t kDedupObjectBytes = 1048576;
constexpr uint32_t kDedupBlockSize = 64 * 1024;
constexpr int64_t kDedupJobId = 6001;
constexpr uint32_t kDedupEngineId = 1;

// The objects of one stream: their pipeline buffers (data tags and signature tag).
struct DedupStream {
    std::vector<std::shared_ptr<std::vector<char>>> buffers;
    std::vector<uint64_t> seeds;
    size_t objectBytes = kDedupObjectBytes;
    uint64_t dataBytes = 0;
    uint64_t streamBytes = 0;
};

// Builds the objects of `seeds` (each `objectBytes` bytes of a fast pattern distinct for
// every seed) on all cores.
DedupStream BuildDedupStream(const std::vector<uint64_t>& seeds, uint32_t afId,
                             size_t objectBytes = kDedupObjectBytes);
// The 64-byte signature field of object `seed` as the stream signs it.
std::string DedupObjectSignature(uint64_t seed, size_t objectBytes = kDedupObjectBytes);

struct DedupSite {
    std::string folder;
    std::shared_ptr<vh::site::Site> site;
    vh::site::DedupDiskLibrary dedup;
    vh::site::DiskLibrary disk;
    vh::site::MediaGroup diskGroup;
    int64_t nextAf = 401;
};

// A fresh site in `dir`/site (anything there before is removed) whose database answers
// after `latencyMs`.
DedupSite MakeDedupSite(const std::string& dir, int64_t latencyMs);
void CloseDedupSite(DedupSite& s);

DMInitParams DedupInitParams(const vh::site::MediaGroup& g, bool write, bool dedup);

// Backs `stream` up as a new archive file; its id.
int64_t DedupBackup(DedupSite& s, const DedupStream& stream, bool dedup);
// Reads archive file `af` back; the data bytes of its data tags. `beforeInit` runs on a
// deduplicating mover before its Init.
uint64_t DedupRestore(DedupSite& s, int64_t af, bool dedup,
                      const std::function<void(DataMoverSingleInstancer&)>& beforeInit =
                          std::function<void(DataMoverSingleInstancer&)>());

// The plain baselines: the stream written into one file with write(2) and fsync; a file
// read with read(2).
uint64_t PlainStreamWrite(const std::string& path, const DedupStream& stream);
uint64_t PlainFileRead(const std::string& path);

}  // namespace vhbench
