#include "tests/support/DedupChunkFiles.h"

#include "DataMover2/DataMoverBase.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

std::vector<SSfileContainerIndexEntry> ContainerIndexEntries(const std::string& chunkFolder) {
    std::vector<SSfileContainerIndexEntry> out;
    CFSInitParams params;
    CSfileContainerIndexFile index(nullptr, &params);
    if (index.Open(chunkFolder + "/SFILE_CONTAINER.idx", 1).IsError()) return out;
    int64_t position = 0;
    SSfileContainerIndexEntry e;
    for (CKoError err = index.GetFirstEntry(&position, &e); !err.IsError() && out.size() < index.EntryCount();
         err = index.GetNextEntry(&position, &e))
        out.push_back(e);
    index.Close();
    return out;
}

std::vector<size_t> LinkUnitOffsets(const std::string& metadataBytes) {
    std::vector<size_t> units;
    for (size_t pos = metadataBytes.find("TAGHD01"); pos != std::string::npos;
         pos = metadataBytes.find("TAGHD01", pos + 1)) {
        SILinkHdr link;
        if (pos + SI_LINK_UNIT_SIZE <= metadataBytes.size() &&
            ParseLinkUnit(metadataBytes.data() + pos, SI_LINK_UNIT_SIZE, &link) == 0)
            units.push_back(pos);
    }
    return units;
}

std::vector<SILinkHdr> ChunkMetadataLinks(const std::string& metaFile, size_t chunkHeaderBytes) {
    std::vector<SILinkHdr> links;
    const std::vector<char> bytes = ReadWholeFile(metaFile);
    if (bytes.size() <= chunkHeaderBytes) return links;
    WalkConcatenatedTags(bytes.data() + chunkHeaderBytes, bytes.size() - chunkHeaderBytes,
                         [&](const _PIPE_LINE_TAG_HEADER& h, const char* data) {
                             SILinkHdr link;
                             if (h.buf_type == PL_DM_SI_LINK && ParseLinkRecord(data, 208, &link) == 0)
                                 links.push_back(link);
                             return true;
                         });
    return links;
}

int WriteOneBuffer(DataMoverBase& mover, int afId, std::vector<char> buffer, unsigned long long* afOffset) {
    bool chunkClosed = false;
    unsigned long long local = 0;
    int flags = 0;
    return mover.WritePipeLineBuffer(0, afId, buffer.data(), static_cast<int>(buffer.size()), chunkClosed,
                                     afOffset != nullptr ? *afOffset : local, flags, nullptr);
}

}  // namespace test
}  // namespace vh
