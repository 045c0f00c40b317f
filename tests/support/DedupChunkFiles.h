#pragma once
// What a deduplicating backup left in a chunk folder, read without the mover, and one
// pipeline buffer sent through a mover, for the tests of the deduplicating mover.
#include <cstddef>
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

// WritePipeLineBuffer of the whole `buffer` for archive file `afId`; its result.
// `afOffset`, when given, is the archive-file offset carried along.
int WriteOneBuffer(DataMoverBase& mover, int afId, std::vector<char> buffer, unsigned long long* afOffset = nullptr);

}  // namespace test
}  // namespace vh
