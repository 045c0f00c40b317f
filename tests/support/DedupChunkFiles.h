#pragma once
// What a deduplicating backup left in a chunk folder, read without the mover, and one
// pipeline buffer sent through a mover, for the tests of the deduplicating mover.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "include/SIDB/SILinkHdr.h"

class DataMoverBase;

namespace vh {
namespace test {

// The entries of the chunk's container index (SFILE_CONTAINER.idx in `chunkFolder`), in
// file order; empty when there is none.
std::vector<SSfileContainerIndexEntry> ContainerIndexEntries(const std::string& chunkFolder);

// The links of a chunk metadata file in the container layout, in order (host order),
// walking its tags behind the chunk header of `chunkHeaderBytes`.
std::vector<SILinkHdr> ChunkMetadataLinks(const std::string& metaFile, size_t chunkHeaderBytes);

// Where each link unit (tag header and link record) starts in the bytes of a chunk
// metadata file, in file order.
std::vector<size_t> LinkUnitOffsets(const std::string& metadataBytes);

// A whole tag of a chunk metadata file: where its header starts, its size with the
// header, and its header's type, archive file and number.
struct MetadataTag {
    size_t at = 0, size = 0;
    uint32_t type = 0, afId = 0;
    uint64_t seqNo = 0;
};
// The whole tags of a chunk metadata file's bytes, from its first tag header to the
// first bytes that are no whole tag, in file order.
std::vector<MetadataTag> MetadataTags(const std::string& metadataBytes);
// What a misdirected block write leaves in the chunk metadata file `metaFile`: two
// whole tags of `type` of archive file `afId`, of one size, the second numbered above
// the first, swapped in place or (`twice`) the first written over the second, each with
// its header and its CRC. The two tags as they were into `first` and `second`; false
// (nothing written) when the file holds no such two.
bool MoveTagsInMetadata(const std::string& metaFile, uint32_t type, uint32_t afId, bool twice, MetadataTag& first,
                        MetadataTag& second);

// WritePipeLineBuffer of the whole `buffer` for archive file `afId`; its result.
// `afOffset`, when given, is the archive-file offset carried along.
int WriteOneBuffer(DataMoverBase& mover, int afId, std::vector<char> buffer, unsigned long long* afOffset = nullptr);

}  // namespace test
}  // namespace vh
