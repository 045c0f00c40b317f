/*
 * Recovers the structure of a chunk folder by reading its files directly, so a test can judge them
 * independently of the mover that wrote them. Index entries come through the index file class,
 * while tags and links are parsed from raw bytes. MoveTagsInMetadata builds on MetadataTags: it
 * takes the parsed offsets, changes the bytes in memory and writes the whole file again.
 * WriteOneBuffer stands apart and drives a live mover.
 */
#include "tests/support/DedupChunkFiles.h"

#include <fstream>

#include "DataMover2/DataMoverBase.h"
#include "platform/base/TlByteOrder.h"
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
    // The entry count bounds the loop as well as the error code, so iteration ends even if the
    // index goes on returning entries.
    for (CKoError err = index.GetFirstEntry(&position, &e); !err.IsError() && out.size() < index.EntryCount();
         err = index.GetNextEntry(&position, &e))
        out.push_back(e);
    index.Close();
    return out;
}

// Searches byte by byte rather than from tag to tag, so units are found even behind bytes that
// form no whole tag. A marker that occurs by chance inside data is dropped unless it parses as a
// link unit.
std::vector<size_t> LinkUnitOffsets(const std::string& metadataBytes) {
    std::vector<size_t> units;
    for (size_t pos = metadataBytes.find("TAGHD01"); pos != std::string::npos;
         pos = metadataBytes.find("TAGHD01", pos + 1)) {
        SILinkHdr link;
        // The size test must come first: it keeps the parser from reading beyond the end of a
        // truncated file.
        if (pos + SI_LINK_UNIT_SIZE <= metadataBytes.size() &&
            ParseLinkUnit(metadataBytes.data() + pos, SI_LINK_UNIT_SIZE, &link) == 0)
            units.push_back(pos);
    }
    return units;
}

std::vector<MetadataTag> MetadataTags(const std::string& b) {
    std::vector<MetadataTag> tags;
    constexpr size_t kHdr = PIPE_LINE_TAG_HEADER_SIZE;
    // Only the first tag is searched for; each later one must start exactly where its predecessor
    // ends, or the walk stops.
    for (size_t at = b.find("TAGHD01"); at != std::string::npos && at + kHdr <= b.size() &&
                                        b.compare(at, 7, "TAGHD01") == 0;) {
        const char* h = b.data() + at;
        const uint32_t stored = TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
        // A stored size of 0 means that buf_size gives the length: stored 0 with buf_size 208
        // spans 208 data bytes, stored 3000 with buf_size 8192 spans 3000.
        const uint32_t data = stored != 0 ? stored : TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
        if (at + kHdr + data > b.size()) break;
        MetadataTag t;
        t.at = at;
        t.size = kHdr + data;
        t.type = TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, buf_type));
        t.afId = TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, afile_id));
        t.seqNo = TlLoadBE64(h + offsetof(_PIPE_LINE_TAG_HEADER, seq_no));
        tags.push_back(t);
        at += t.size;
    }
    return tags;
}

bool MoveTagsInMetadata(const std::string& metaFile, uint32_t type, uint32_t afId, bool twice, MetadataTag& first,
                        MetadataTag& second) {
    const std::vector<char> raw = ReadWholeFile(metaFile);
    std::string bytes(raw.begin(), raw.end());
    const std::vector<MetadataTag> tags = MetadataTags(bytes);
    for (size_t k = 0; k < tags.size(); ++k) {
        if (tags[k].type != type || tags[k].afId != afId) continue;
        for (size_t l = k + 1; l < tags.size(); ++l) {
            const MetadataTag& t = tags[l];
            // Equal sizes let one tag replace the other without shifting any bytes behind it.
            if (t.type != type || t.afId != afId || t.seqNo <= tags[k].seqNo || t.size != tags[k].size) continue;
            first = tags[k];
            second = t;
            // Both copies are taken before the first replace, which overwrites the second tag.
            const std::string a = bytes.substr(first.at, first.size), b = bytes.substr(second.at, second.size);
            bytes.replace(second.at, a.size(), a);
            if (!twice) bytes.replace(first.at, b.size(), b);
            std::ofstream out(metaFile, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            return out.good();
        }
    }
    return false;
}

std::vector<SILinkHdr> ChunkMetadataLinks(const std::string& metaFile, size_t chunkHeaderBytes) {
    std::vector<SILinkHdr> links;
    const std::vector<char> bytes = ReadWholeFile(metaFile);
    // Also guards the unsigned subtraction below, which would wrap for a file shorter than its
    // header.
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
    // Both arms of the conditional are lvalues of one type, so the argument is the caller's own
    // variable and not a copy of it.
    return mover.WritePipeLineBuffer(0, afId, buffer.data(), static_cast<int>(buffer.size()), chunkClosed,
                                     afOffset != nullptr ? *afOffset : local, flags, nullptr);
}

}  // namespace test
}  // namespace vh
