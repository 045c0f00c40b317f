#pragma once
// A store-level writer: chunks of a deduplicated store written the way the deduplicating
// mover writes them, so that the store is tested before the mover exists.
//
// A chunk is created through media_fs::Create (kind 4). Each file of the backup stream
// begins with a file-header tag in the chunk metadata file and an entry in the chunk
// metadata index (archive-file offset -> metadata offset of that tag). Each new object
// asks the store for its container and offset (StartDataFile2), is written into the
// container framed as the mover frames it (a PL_DM_SI_START tag, the object's own tags,
// a PL_DM_SI_END tag), leaves a 304-byte link in the metadata file and an entry in the
// container index. Flush() is the mover's commit point; Close() ends the chunk.
//
// Every object and file header the writer stored is kept, with the number of those that
// the last successful Flush() covered, so that tests can check what reached the disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"
#include "tests/MediaFileSystem/SIMountedStoreFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

// A store object whose index state tests may read and set.
class SIIndexProbe : public SIStoreProbe {
public:
    using SIStoreProbe::SIStoreProbe;
    int& MDIdxState() { return m_MDIdxState; }
    int& MDIdxVersion() { return m_MDIdxVersion; }
    bool& TLSIDevice() { return m_bTLSIDevice; }
    std::string& MetaDataPath() { return m_sMetaDataFileName; }
    std::string& MetaDataIdxPath() { return m_sChunkMetaDataIdxFileName; }
    std::string& SFileIdxPath() { return m_sSFileIdxFileName; }
    CFSInitParams& FileInitParams() { return m_FileInitParams; }
    CSfileContainerIndexFile& SFileIdx() { return m_fdSFileIdx; }
    CChunkMetaDataIndexFile& MetaIdx() { return m_fdChunkMetaDataIdx; }
    unsigned int& CurSFileNumber() { return m_uCurSFileNumber; }
    unsigned long long& ChunkIdField() { return m_ullChunkId; }
};

// One object as the writer stored it.
struct StoredObject {
    uint64_t objectNumber = 0;
    uint64_t afileOffset = 0;    // archive-file offset of the file header it belongs to
    uint32_t container = 0;
    uint64_t offset = 0;         // of its start tag in the container
    uint64_t primaryId = 0;
    uint64_t linkOffset = 0;     // of its link in the chunk metadata file
    std::vector<char> bytes;     // start tag, the object's tags, end tag
};

// One file header: its archive-file offset and where its tag stands in the metadata file.
struct StoredFileHeader {
    uint64_t afileOffset = 0;
    uint64_t metaOffset = 0;
};

// What a writer run stored, and how much of it the last successful flush covered.
struct WriterLedger {
    std::vector<StoredObject> objects;
    std::vector<StoredFileHeader> headers;
    size_t objectsReported = 0;
    size_t headersReported = 0;
    // Archive-file offset of the stream written so far (the next tag's).
    uint64_t afileOffset = 0;
    uint64_t nextObjectNumber = 1;
    uint32_t afileId = 1;
};

class SIStoreWriter : public SIMountedStore {
protected:
    static constexpr size_t kLinkSize = 304;

    // A store object on the mounted volume initialised for writing, as the deduplicating
    // mover makes it (dedup-device mode).
    std::unique_ptr<SIIndexProbe> MakeWriter(int dataMoverMode = 1) {
        CFSInitParams fsParams;
        fsParams.host.sPath = site->MountPath(dedup.disk.mountPathIds[0]).path;
        fsParams.llJobId = kJobId;
        std::unique_ptr<SIIndexProbe> store(new SIIndexProbe(&ctx, fsParams, true, 0));
        EXPECT_EQ(0, store->Init(MediaInitParams(*mount, msg.get(), volumeFolder, "vhclient", dataMoverMode, 0), false));
        return store;
    }

    static MediaFSArchiveFileId_t ChunkRequest(int64_t chunkId, bool append) {
        MediaFSArchiveFileId_t id;
        id.type = 4;
        id.chunkId = chunkId;
        id.formatVersion = 4;
        id.reuseChunk = append;
        return id;
    }

    // Creates chunk `chunkId`, or reopens it for appending; an append continues the
    // object numbers after the chunk's last one, as the mover does.
    int CreateChunk(SIIndexProbe& store, int64_t chunkId, bool append, WriterLedger& ledger) {
        MediaFSArchiveFileId_t id = ChunkRequest(chunkId, append);
        const int rc = store.Create(&id, 0);
        if (rc != 0) return rc;
        ledger.nextObjectNumber = append ? store.GetLastObjectNumber() + 1ull : 1ull;
        return 0;
    }

    // A file header: its chunk metadata index entry (key: archive-file offset; value: the
    // metadata offset at which the header tag lands), then the tag itself.
    int WriteFileHeader(SIIndexProbe& store, WriterLedger& ledger, const std::string& name = "file") {
        StoredFileHeader h;
        h.afileOffset = ledger.afileOffset;
        const long long meta = store.GetMetaDataFileOffset();
        if (meta < 0) return -1;
        h.metaOffset = static_cast<uint64_t>(meta);
        SChunkMetaDataIndexEntry entry;
        entry.AFileOffset = h.afileOffset;
        entry.MetaOffset = h.metaOffset;
        if (store.AddChunkMetaDataIndexEntry(entry) != 0) return -1;
        StreamBuilder b(ledger.afileId);
        b.FileHeader(0, 0, name);
        const std::vector<char> tag = b.Concatenated();
        int eom = 0;
        if (store.WriteToMetaData(tag.data(), static_cast<long>(tag.size()), &eom) != static_cast<int>(tag.size()))
            return -1;
        ledger.afileOffset += tag.size();
        ledger.headers.push_back(h);
        return 0;
    }

    // One new object of `dataBytes` data bytes (one PL_DATA tag) whose pattern follows
    // `seed`.
    int WriteObject(SIIndexProbe& store, WriterLedger& ledger, size_t dataBytes, uint32_t seed) {
        StoredObject o;
        o.objectNumber = ledger.nextObjectNumber;
        o.afileOffset = ledger.headers.empty() ? 0 : ledger.headers.back().afileOffset;
        o.primaryId = 0x100000000ull + o.objectNumber;
        unsigned int container = 0;
        unsigned long long offset = 0;
        if (store.StartDataFile2(DedupSiteFixture::kEngineId, &container, &offset) != 0) return -1;
        o.container = container;
        o.offset = offset;
        StreamBuilder b(ledger.afileId);
        b.Tag(PL_DM_SI_START, {}).Data(dataBytes, seed).Tag(PL_DM_SI_END, {});
        o.bytes = b.Concatenated();
        const std::vector<char>& bytes = o.bytes;
        // The framing tags and the object's tags go down as three writes, as the mover's
        // container writer does them.
        const size_t parts[3] = {PIPE_LINE_TAG_HEADER_SIZE, bytes.size() - 2 * PIPE_LINE_TAG_HEADER_SIZE,
                                 PIPE_LINE_TAG_HEADER_SIZE};
        size_t at = 0;
        for (size_t part : parts) {
            int eom = 0;
            if (store.WriteToDataFile(bytes.data() + at, static_cast<long>(part), &eom) != static_cast<int>(part))
                return -1;
            at += part;
        }
        const long long linkAt = store.GetMetaDataFileOffset();
        if (linkAt < 0) return -1;
        o.linkOffset = static_cast<uint64_t>(linkAt);
        const std::vector<char> link = Link(o);
        int eom = 0;
        if (store.WriteToMetaData(link.data(), static_cast<long>(link.size()), &eom) != static_cast<int>(link.size()))
            return -1;
        SSfileContainerIndexEntry entry;
        entry.AFileOffset = o.afileOffset;
        entry.ObjectNumber = o.objectNumber;
        entry.SFileOffset = o.offset;
        entry.StoredSize = o.bytes.size();
        entry.PrimaryId = o.primaryId;
        entry.SFileNumber = o.container;
        entry.Flags = 1;
        if (store.AddSfileContainerIndexEntry(entry) != 0) return -1;
        ++ledger.nextObjectNumber;
        ledger.afileOffset += o.bytes.size() - 2 * PIPE_LINE_TAG_HEADER_SIZE;
        ledger.objects.push_back(std::move(o));
        return 0;
    }

    // The mover's commit point: metadata, data (which drains the delayed container
    // flushes and flushes the container index), metadata again. Everything stored so far
    // counts as reported once it returns 0.
    static int Flush(SIIndexProbe& store, WriterLedger& ledger) {
        if (store.FlushMetaDataFile() != 0) return -1;
        if (store.FlushDataFile() != 0) return -1;
        if (store.FlushMetaDataFile() != 0) return -1;
        ledger.objectsReported = ledger.objects.size();
        ledger.headersReported = ledger.headers.size();
        return 0;
    }

    static int Close(SIIndexProbe& store) { return store.Close(); }

    // The 304-byte link of an object: a PL_DM_SI_LINK tag header (buffer size 208) and a
    // record that names the object (container << 32 | offset, object number, primary id,
    // big-endian), the rest zero.
    static std::vector<char> Link(const StoredObject& o) {
        StreamBuilder b(1);
        std::vector<char> record(kLinkSize - PIPE_LINE_TAG_HEADER_SIZE, '\0');
        const uint64_t words[3] = {TlHostToNet64((static_cast<uint64_t>(o.container) << 32) | o.offset),
                                   TlHostToNet64(o.objectNumber), TlHostToNet64(o.primaryId)};
        std::memcpy(record.data(), words, sizeof(words));
        b.Tag(PL_DM_SI_LINK, record);
        return b.Concatenated();
    }

    // ---- reading back what reached the disk

    std::string ChunkFolder(int64_t chunkId) const {
        return volumeFolder + "/" + SingleInstancer_FS::GetChunkDirName(static_cast<unsigned long long>(chunkId));
    }
    std::string ContainerPath(int64_t chunkId, uint32_t container) const {
        return ChunkFolder(chunkId) + "/" + SingleInstancer_FS::GetSFileContainerName(container);
    }
    static std::vector<char> FileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static bool BytesAt(const std::vector<char>& file, uint64_t offset, const std::vector<char>& want) {
        return offset + want.size() <= file.size() &&
               std::equal(want.begin(), want.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    // A store object that reads chunk `chunkId` back through the index lookups, as an open
    // for reading leaves it (chunk metadata index of version 4).
    std::unique_ptr<SIIndexProbe> ChunkReader(int64_t chunkId) {
        std::unique_ptr<SIIndexProbe> store = MakeWriter(2);
        const std::string folder = ChunkFolder(chunkId);
        store->SetChunkDirName(folder);
        store->MetaDataPath() = folder + "/" + SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(chunkId));
        store->MetaDataIdxPath() = store->MetaDataPath() + ".idx";
        store->MDIdxState() = 1;
        store->MDIdxVersion() = 4;
        return store;
    }

    // The object numbers of the container index's entries as the store's walk gives them
    // (GetFirstSfileContainerIndexEntry, then GetNextSfileContainerIndexEntry); `end`
    // receives the result that ended the walk (1 at the end).
    static std::vector<uint64_t> WalkedObjects(SIIndexProbe& store, int* end = nullptr) {
        long pos = -1;
        SSfileContainerIndexEntry e;
        std::vector<uint64_t> objects;
        int rc = store.GetFirstSfileContainerIndexEntry(&pos, e);
        while (rc == 0) {
            objects.push_back(e.ObjectNumber);
            rc = store.GetNextSfileContainerIndexEntry(&pos, e);
        }
        if (end != nullptr) *end = rc;
        return objects;
    }

    // Checks chunk `chunkId` on disk against the first `objects` objects and `headers` file
    // headers of the ledger: each object whole at its offset in its container, its link
    // in the metadata file and its entry in the container index; each file header's tag
    // at the metadata offset its chunk metadata index entry gives. Entries the index holds
    // beyond those must still describe the ledger's objects truthfully.
    // `lastContainer` receives the highest container number the index names.
    void ExpectChunkHolds(int64_t chunkId, const WriterLedger& ledger, size_t objects, size_t headers,
                          uint32_t* lastContainer = nullptr) {
        std::unique_ptr<SIIndexProbe> reader = ChunkReader(chunkId);
        const std::vector<char> meta = FileBytes(reader->MetaDataPath());
        std::map<uint64_t, SSfileContainerIndexEntry> entries;
        if (objects > 0) {
            long pos = -1;
            SSfileContainerIndexEntry e;
            int rc = reader->GetFirstSfileContainerIndexEntry(&pos, e);
            while (rc == 0) {
                entries[e.ObjectNumber] = e;
                rc = reader->GetNextSfileContainerIndexEntry(&pos, e);
            }
            ASSERT_EQ(1, rc) << "the walk of the container index failed";
        }
        if (lastContainer != nullptr) {
            *lastContainer = 0;
            for (const auto& entry : entries) *lastContainer = std::max(*lastContainer, entry.second.SFileNumber);
        }
        std::map<uint32_t, std::vector<char>> containers;
        for (size_t i = 0; i < ledger.objects.size(); ++i) {
            const StoredObject& o = ledger.objects[i];
            auto it = entries.find(o.objectNumber);
            if (it == entries.end()) {
                ASSERT_GE(i, objects) << "object " << o.objectNumber << " has no index entry";
                continue;
            }
            const SSfileContainerIndexEntry& e = it->second;
            ASSERT_EQ(o.container, e.SFileNumber) << "object " << o.objectNumber;
            ASSERT_EQ(o.offset, e.SFileOffset) << "object " << o.objectNumber;
            ASSERT_EQ(o.bytes.size(), e.StoredSize) << "object " << o.objectNumber;
            ASSERT_EQ(o.primaryId, e.PrimaryId) << "object " << o.objectNumber;
            ASSERT_EQ(o.afileOffset, e.AFileOffset) << "object " << o.objectNumber;
            if (i >= objects) continue;
            if (containers.count(o.container) == 0) containers[o.container] = FileBytes(ContainerPath(chunkId, o.container));
            ASSERT_TRUE(BytesAt(containers[o.container], o.offset, o.bytes))
                << "object " << o.objectNumber << " is not whole at " << o.container << ":" << o.offset;
            ASSERT_TRUE(BytesAt(meta, o.linkOffset, Link(o))) << "link of object " << o.objectNumber;
        }
        for (size_t i = 0; i < headers; ++i) {
            const StoredFileHeader& h = ledger.headers[i];
            SChunkMetaDataIndexEntry e;
            ASSERT_EQ(0, reader->SearchChunkMetaDataIndex(h.afileOffset, e)) << "file header at " << h.afileOffset;
            ASSERT_EQ(h.metaOffset, e.MetaOffset);
            ASSERT_GE(meta.size(), h.metaOffset + PIPE_LINE_TAG_HEADER_SIZE);
            ASSERT_EQ(PL_FS_HDR, HostHeader(meta.data() + h.metaOffset).buf_type) << "file header at " << h.afileOffset;
        }
    }
};

}  // namespace test
}  // namespace vh
