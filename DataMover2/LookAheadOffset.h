#pragma once
// A position in a chunk of a deduplicated store, as the restore's look-ahead reading
// keeps it: where a tag header stands in the chunk metadata file, which archive-file
// offset that tag stands for, and the archive-file offset of the last file header
// passed. The link reader seeks to it and reports it; the look-ahead link reader and its
// consumer hand it around as CLookAheadLinkReader::SOffset, which names this very type
// (`using SOffset = SLookAheadOffset;` in that class), so the link reader does not need
// the look-ahead reader's header.
#include <cstdint>

struct SLookAheadOffset {
    // All ones: the coordinate is not known.
    static constexpr uint64_t kUnset = static_cast<uint64_t>(-1);

    uint64_t MdOffset;  // byte offset of a tag header in the chunk metadata file
    uint64_t AfOffset;  // archive-file offset the tag at MdOffset stands for
    // Archive-file offset of a file header: the last one the link reader passed, or in a
    // start position the first wanted offset of a partial restore. With MdOffset unset,
    // a set FsOffset makes the link reader look AfOffset up in the chunk metadata index.
    uint64_t FsOffset;

    SLookAheadOffset() : MdOffset(kUnset), AfOffset(kUnset), FsOffset(kUnset) {}
    SLookAheadOffset(uint64_t md, uint64_t af, uint64_t fs) : MdOffset(md), AfOffset(af), FsOffset(fs) {}

    bool IsMdSet() const { return MdOffset != kUnset; }
    bool IsAfSet() const { return AfOffset != kUnset; }
    bool IsFsSet() const { return FsOffset != kUnset; }
    void Reset() { MdOffset = AfOffset = FsOffset = kUnset; }

    bool operator==(const SLookAheadOffset& o) const {
        return MdOffset == o.MdOffset && AfOffset == o.AfOffset && FsOffset == o.FsOffset;
    }
    bool operator!=(const SLookAheadOffset& o) const { return !(*this == o); }
};
