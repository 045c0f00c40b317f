// The restore's link handlers on a real store: a link opens its object in the container,
// the object's tags come back byte for byte, the byte count is checked at the object's
// end, a primary that cannot be opened is replaced by an alternate the database offers,
// and a stored object is copied out for another archive file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataMover2/DmLinkRead.h"
#include "DataMover2/SIObjectCheck.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"
#include "platform/site/SiteDedup.h"
#include "tests/DataMover2/DedupLinkReadFixture.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

namespace fs = std::filesystem;

bool HasBadMark(vh::site::Site& site, const char* kind, uint64_t value) {
    for (const auto& m : vh::site::DedupBadMarks(site, DedupSiteFixture::kEngineId))
        if (m.kind == kind && m.value == value) return true;
    return false;
}

class DedupLinkRead : public DedupLinkReadTest {};

// Three objects (one of three tags) in one container: each link opens its object, the
// caller's link data is left in host order, the object's tags come back as they were
// sent, the end tag closes it, and the next link reuses the open container reader.
TEST_F(DedupLinkRead, LinksOpenTheirObjectsAndTheTagsComeBackAsSent) {
    StreamBuilder s(kAf);
    s.FileHeader().DedupObject(3000, 1).Text("plain").DedupObject(9000, 2, 3).DedupObject(70000, 3, 2);
    Backup(s);
    const auto metas = MetadataFiles();
    ASSERT_EQ(1u, metas.size());
    std::vector<StoredLink> links = LinksOfChunk(metas[0].first);
    ASSERT_EQ(3u, links.size());

    LinkReadMover mover;
    MountForRead(mover, links[0].link.Primary.Vol);
    const CSIFile* reader = nullptr;
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        const BuiltObject& obj = s.Objects()[i];
        mover.m_bSeekInsideLink = true;
        ASSERT_TRUE(mover.OnPlSiLink(&links[i].tag, links[i].data.data()));
        SILinkHdr host;
        std::memcpy(&host, links[i].data.data(), sizeof host);
        EXPECT_EQ(1u, host.Version) << "the caller's copy is in host order afterwards";
        EXPECT_EQ(links[i].link.Primary.Id, host.Primary.Id);
        EXPECT_EQ(static_cast<int32_t>(DataMoverSingleInstancer::eReadFromDataFile), mover.m_nReaderState);
        EXPECT_TRUE(mover.m_bProcessingLink);
        EXPECT_TRUE(mover.m_bUsingPrimaryFile);
        EXPECT_TRUE(mover.m_bLinksSeen);
        EXPECT_FALSE(mover.m_bSeekInsideLink);
        EXPECT_EQ(static_cast<int32_t>(obj.Footprint()), mover.m_nLinkBytesExpected);
        if (i == 0) reader = mover.m_pPrimaryFile.get();
        EXPECT_EQ(reader, mover.m_pPrimaryFile.get()) << "links into one container share the reader";

        const std::vector<char> tags = ReadLinkedObject(mover, obj.tagCount);
        EXPECT_EQ(obj.StoredFor(kAf), StreamBuilder::WithoutNextOffsets(tags));
        ASSERT_TRUE(mover.OnPlSiEnd(nullptr));
        EXPECT_EQ(static_cast<int32_t>(DataMoverSingleInstancer::eReadFromMetaDataAfterObject), mover.m_nReaderState);
        EXPECT_FALSE(mover.m_bProcessingLink);
        EXPECT_FALSE(mover.m_bUsingPrimaryFile);
        EXPECT_NE(nullptr, mover.m_pPrimaryFile.get()) << "the reader stays for the next link";
    }
}

// The end tag checks the whole byte count of the object, 64 bits wide: one byte short,
// one byte over, and a link whose size passes 32 bits (its low 32 bits alone would
// match the bytes read) all fail the read as damaged data and mark the container's
// chunk bad; the exact count passes.
TEST_F(DedupLinkRead, TheObjectsByteCountIsCheckedOnItsWholeValue) {
    StreamBuilder s(kAf);
    const StoredLink stored = BackUpOneObject(s, 1000, 7, 2);
    const uint64_t chunk = stored.link.Primary.ChunkId;
    const uint64_t footprint = s.Objects()[0].Footprint();

    struct Case {
        const char* what;
        uint64_t sizeDelta;     // added to the link's Size
        int64_t readDelta;      // bytes read, against the footprint
        bool ok;
    };
    const Case cases[] = {
        {"exact", 0, 0, true},
        {"one short", 0, -1, false},
        {"one over", 0, 1, false},
        {"size past 32 bits", 1ull << 32, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkReadMover mover;
        MountForRead(mover, stored.link.Primary.Vol);
        StoredLink l = stored;
        SILinkHdr rec = l.link;
        rec.Primary.Size += c.sizeDelta;
        ConvertByteOrder(&rec);
        std::memcpy(l.data.data(), &rec, sizeof rec);
        ClearCapturedLog();
        if (c.sizeDelta >= kSIObjectWholeMaxBytes) {
            // An object of more bytes than are held whole is proven before any of it goes
            // out: the container that ends inside it fails the link itself.
            EXPECT_FALSE(mover.OnPlSiLink(&l.tag, l.data.data()));
            EXPECT_TRUE(LogContains("the container ends"));
        } else {
            ASSERT_TRUE(mover.OnPlSiLink(&l.tag, l.data.data()));
            EXPECT_EQ(footprint + c.sizeDelta, mover.m_ullLinkBytesExpected);
            mover.m_nLinkBytesRead = static_cast<int32_t>(static_cast<int64_t>(footprint) + c.readDelta);
            EXPECT_EQ(c.ok, mover.OnPlSiEnd(nullptr));
            EXPECT_EQ(static_cast<int32_t>(DataMoverSingleInstancer::eReadFromMetaDataAfterObject),
                      mover.m_nReaderState);
            EXPECT_TRUE(c.ok || LogContains("instead of expected"));
        }
        if (c.ok) {
            EXPECT_FALSE(HasBadMark(*site, "chunk", chunk));
            EXPECT_FALSE(HasBadMark(*site, "primary", stored.link.Primary.Id));
            continue;
        }
        EXPECT_EQ(0x4b4, mover.getErrorCode());
        EXPECT_TRUE(HasBadMark(*site, "primary", stored.link.Primary.Id)) << "the copy read is recorded bad";
        EXPECT_FALSE(HasBadMark(*site, "chunk", chunk)) << "not the chunk that holds it";
        EXPECT_TRUE(LogContains("as bad in DB"));
    }
}

// Links the handler refuses before opening anything.
TEST_F(DedupLinkRead, RefusesAnUnknownVersionAndMissingArguments) {
    StreamBuilder s(kAf);
    StoredLink l = BackUpOneObject(s, 500, 8);
    LinkReadMover mover;
    MountForRead(mover, l.link.Primary.Vol);
    EXPECT_FALSE(mover.OnPlSiLink(nullptr, l.data.data()));
    EXPECT_FALSE(mover.OnPlSiLink(&l.tag, nullptr));
    EXPECT_TRUE(LogContains("pTag or tagData is NULL."));
    const uint32_t v2 = htonl(2);
    std::memcpy(l.data.data(), &v2, 4);
    EXPECT_FALSE(mover.OnPlSiLink(&l.tag, l.data.data()));
    EXPECT_TRUE(LogContains("Unknown PL_DM_SI_LINK version [2] found."));
    EXPECT_FALSE(mover.m_bProcessingLink);
    EXPECT_EQ(nullptr, mover.m_pPrimaryFile.get());
}

// A record whose mount path is unknown fails before anything is opened and no
// alternate is asked for; one that names no mount path at all (id 0) also reports the
// chunk being read as bad.
TEST_F(DedupLinkRead, AnUnknownMountPathFailsTheLinkWithoutAlternates) {
    StreamBuilder s(kAf);
    const StoredLink stored = BackUpOneObject(s, 700, 14);
    for (const uint32_t mountPathId : {4242u, 0u}) {
        SCOPED_TRACE(mountPathId);
        LinkReadMover mover;
        MountForRead(mover, stored.link.Primary.Vol);
        mover.m_chunkInfo.setChunkId(55);
        StoredLink l = stored;
        SILinkHdr rec = l.link;
        rec.Primary.MountPathId = mountPathId;
        ConvertByteOrder(&rec);
        std::memcpy(l.data.data(), &rec, sizeof rec);
        ClearCapturedLog();
        EXPECT_FALSE(mover.OnPlSiLink(&l.tag, l.data.data()));
        EXPECT_TRUE(LogContains("Cannot get information pertaining to mount path id [" + std::to_string(mountPathId)));
        EXPECT_FALSE(LogContains("Talking to SIDB engine"));
        EXPECT_EQ(mountPathId == 0, HasBadMark(*site, "chunk", 55));
        EXPECT_FALSE(mover.m_bUsingPrimaryFile);
    }
}

// A lost container: the open fails and marks the copy it held bad; with no other
// copy the link fails (data not found). Once a new backup stored the data again, the
// same link opens the new copy through the database's alternates and its tags come back;
// with "DV2LookForAltPrimary" off no alternate is asked for.
TEST_F(DedupLinkRead, AnUnreadablePrimaryIsReplacedByAnAlternate) {
    StreamBuilder s(kAf);
    const StoredLink stored = BackUpOneObject(s, 4000, 11, 2);
    const uint64_t firstChunk = stored.link.Primary.ChunkId;
    const fs::path container = ContainerOf(stored.link.Primary);
    ASSERT_TRUE(fs::exists(container));
    fs::remove(container);

    {
        LinkReadMover mover;
        MountForRead(mover, stored.link.Primary.Vol);
        StoredLink l = stored;
        EXPECT_FALSE(mover.OnPlSiLink(&l.tag, l.data.data()));
        EXPECT_TRUE(LogContains("Failed to open SI link."));
        EXPECT_TRUE(LogContains("Cannot get the alternate primaries"));
        EXPECT_TRUE(HasBadMark(*site, "primary", stored.link.Primary.Id));
        EXPECT_FALSE(HasBadMark(*site, "chunk", firstChunk));
        EXPECT_FALSE(mover.m_bUsingPrimaryFile);
        EXPECT_FALSE(mover.m_bProcessingLink);
    }

    // The data again, in a later backup: the bad primary is no duplicate.
    StreamBuilder again(kAf + 1);
    again.FileHeader().DedupObject(4000, 11, 2);
    Backup(again, kAf + 1);
    const auto metas = MetadataFiles();
    ASSERT_EQ(2u, metas.size());
    const StoredLink second = LinksOfChunk(metas[1].first).at(0);
    EXPECT_NE(stored.link.Primary.Id, second.link.Primary.Id);
    EXPECT_EQ(metas[1].first, second.link.Primary.ChunkId) << "a new copy, in the new chunk";

    {
        ClearCapturedLog();
        LinkReadMover mover;
        MountForRead(mover, stored.link.Primary.Vol);
        StoredLink l = stored;
        ASSERT_TRUE(mover.OnPlSiLink(&l.tag, l.data.data()));
        EXPECT_TRUE(LogContains("Got [1] alternate primary records."));
        EXPECT_EQ(second.link.Primary.Id, mover.m_CurPrimary.Id);
        EXPECT_EQ(metas[1].first, mover.m_pPrimaryFile->GetChunkId());
        const std::vector<char> tags = ReadLinkedObject(mover, 2);
        EXPECT_EQ(s.Objects()[0].StoredFor(kAf + 1), StreamBuilder::WithoutNextOffsets(tags))
            << "the alternate's bytes, as its own backup wrote them";
        EXPECT_TRUE(mover.OnPlSiEnd(nullptr));
    }
    {
        ClearCapturedLog();
        LinkReadMover mover;
        MountForRead(mover, stored.link.Primary.Vol);
        mover.m_bLookForAltPrimary = false;
        StoredLink l = stored;
        EXPECT_FALSE(mover.OnPlSiLink(&l.tag, l.data.data()));
        EXPECT_FALSE(LogContains("Talking to SIDB engine to get alternate records"));
        EXPECT_TRUE(LogContains("Cannot find any alternate records"));
    }
}

// The reset returns the reader to the chunk metadata file from any state and keeps the
// container reader for later links.
TEST_F(DedupLinkRead, ResetReturnsTheReaderToTheMetadataFile) {
    StreamBuilder s(kAf);
    StoredLink l = BackUpOneObject(s, 2000, 12);
    LinkReadMover mover;
    MountForRead(mover, l.link.Primary.Vol);
    ASSERT_TRUE(mover.OnPlSiLink(&l.tag, l.data.data()));
    mover.m_nLinkBytesRead = 77;
    mover.m_nMetaReadIndex = 5;
    ASSERT_TRUE(mover.ResetReaderState());
    EXPECT_EQ(static_cast<int32_t>(DataMoverSingleInstancer::eReadFromMetaData), mover.m_nReaderState);
    EXPECT_EQ(0, mover.m_nLinkBytesRead);
    EXPECT_EQ(0, mover.m_nLinkBytesExpected);
    EXPECT_EQ(0, mover.m_nMetaReadIndex);
    EXPECT_FALSE(mover.m_bUsingPrimaryFile);
    EXPECT_FALSE(mover.m_bProcessingLink);
    EXPECT_FALSE(mover.m_bLinksSeen);
    EXPECT_NE(nullptr, mover.m_pPrimaryFile.get());
}

// A stored object copied out for another archive file: the bytes are the container's,
// with every tag of another archive file re-stamped; a count that cuts a tag short is
// refused before anything past it is touched.
TEST_F(DedupLinkRead, ReadSfileDataCopiesTheStoredTagsForAnotherArchiveFile) {
    StreamBuilder s(kAf);
    const StoredLink l = BackUpOneObject(s, 5000, 13, 3);
    const std::string container = ReadFileBytes(ContainerOf(l.link.Primary));
    const size_t off = static_cast<size_t>(l.link.Primary.ObjectOffset & 0xFFFFFFFFu) + 96;
    const size_t n = s.Objects()[0].stored.size();
    ASSERT_GE(container.size(), off + n);

    LinkReadMover mover;
    MountCopyWriter(mover, l, kEngineId);
    CPrimaryRecord pri = l.link.Primary;
    std::vector<char> buf(n);
    unsigned int keyId = 0;
    bool encrypted = true;
    ASSERT_TRUE(mover.ReadSfileData(99, keyId, pri, buf.data(), n, encrypted));
    EXPECT_FALSE(encrypted);
    EXPECT_EQ(s.Objects()[0].StoredFor(99), StreamBuilder::WithoutNextOffsets(buf));
    std::vector<char> asStored(container.begin() + static_cast<std::ptrdiff_t>(off),
                               container.begin() + static_cast<std::ptrdiff_t>(off + n));
    EXPECT_EQ(s.Objects()[0].StoredFor(kAf), StreamBuilder::WithoutNextOffsets(asStored));

    // The same archive file: nothing to re-stamp, the container's bytes as they are.
    std::vector<char> same(n);
    ASSERT_TRUE(mover.ReadSfileData(kAf, keyId, pri, same.data(), n, encrypted));
    EXPECT_EQ(asStored, same);

    // The network-order form reads into a string of the wanted size.
    CPrimaryRecord nbo = pri;
    ConvertByteOrder(&nbo);
    std::string text(n, '\0');
    ASSERT_TRUE(mover.ReadSfileData(99u, nbo, text));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), text);

    std::vector<char> cut(n - 1);
    EXPECT_FALSE(mover.ReadSfileData(99, keyId, pri, cut.data(), n - 1, encrypted));
    EXPECT_TRUE(LogContains("TagOffset Not valid"));
}

// A stored object copied out for another archive file is held against the signature of
// the link that names it, as a restore holds it: bytes that are well formed but not that
// object (one data byte changed, the object's bytes taken from another place) fail the
// copy, naming the container, and the copy is never made of them.
TEST_F(DedupLinkRead, ReadSfileDataRefusesBytesThatAreNotTheLinkedObject) {
    struct Case {
        const char* name;
        size_t size, tags;
        size_t at;  // which data byte of the object is changed (from the end when past it)
    } cases[] = {
        {"first data byte, one tag", 5000, 1, 0},
        {"a middle byte, three tags", 5000, 3, 2500},
        {"the last byte, two tags of 64 KiB", 2 * 65000, 2, 2 * 65000 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder s(kAf);
        const StoredLink l = BackUpOneObject(s, c.size, 17, c.tags);
        const std::filesystem::path file = ContainerOf(l.link.Primary);
        std::string container = ReadFileBytes(file);
        const size_t off = static_cast<size_t>(l.link.Primary.ObjectOffset & 0xFFFFFFFFu) + 96;
        const size_t n = s.Objects()[0].stored.size();
        ASSERT_GE(container.size(), off + n);
        // The data byte `at` of the object: past the headers of the tags before it.
        size_t pos = off, left = c.at;
        for (;;) {
            const uint32_t len = TlLoadBE32(&container[pos + offsetof(_PIPE_LINE_TAG_HEADER, stored_size)]);
            if (left < len) break;
            left -= len;
            pos += 96 + len;
        }
        container[pos + 96 + left] ^= 0x5a;
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(container.data(), static_cast<std::streamsize>(container.size()));
        }
        LinkReadMover mover;
        MountCopyWriter(mover, l, kEngineId);
        CPrimaryRecord pri = l.link.Primary;
        std::vector<char> buf(n);
        unsigned int keyId = 0;
        bool encrypted = false;
        EXPECT_FALSE(mover.ReadSfileData(99, keyId, pri, buf.data(), n, encrypted));
        const std::string text = mover.getErrorString() != nullptr ? mover.getErrorString() : "";
        EXPECT_NE(std::string::npos, text.find("does not match the signature")) << text;
        EXPECT_NE(std::string::npos, text.find(file.filename().string() + " of chunk " +
                                               std::to_string(l.link.Primary.ChunkId)))
            << text;
    }
}

// The tag walk of a copied object on hand-made bytes: only tags of another archive file
// are re-stamped and give the key word; headers and data must fit the count.
TEST(RestampSIObjectTags, RestampsOnlyOtherArchiveFilesAndStaysInsideTheBuffer) {
    auto tag = [](uint32_t afile, uint32_t key, const std::string& data) {
        std::vector<char> t(96, 0);
        std::memcpy(t.data(), "TAGHD01", 8);
        const uint32_t type = htonl(2), size = htonl(static_cast<uint32_t>(data.size())), af = htonl(afile),
                       k = htonl(key);
        std::memcpy(t.data() + 32, &type, 4);
        std::memcpy(t.data() + 36, &size, 4);
        std::memcpy(t.data() + 44, &af, 4);
        std::memcpy(t.data() + 80, &k, 4);
        t.insert(t.end(), data.begin(), data.end());
        return t;
    };
    std::vector<char> buf = tag(5, 0x11, "abc");
    const std::vector<char> second = tag(6, 0x22, "defgh");
    buf.insert(buf.end(), second.begin(), second.end());

    std::vector<char> b = buf;
    uint32_t key = 0;
    uint64_t bad = 0;
    ASSERT_EQ(0, RestampSIObjectTags(b.data(), static_cast<uint32_t>(b.size()), 5, key, bad));
    EXPECT_EQ(0x22u, key) << "the key word of the re-stamped tag";
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 99, b.begin())) << "the first tag is left as it was";
    uint32_t af = 0;
    std::memcpy(&af, b.data() + 99 + 44, 4);
    EXPECT_EQ(5u, ntohl(af));

    struct Case {
        const char* what;
        uint32_t count;
        uint64_t badAt;
    };
    const Case cases[] = {
        {"data of the last tag cut", static_cast<uint32_t>(buf.size() - 1), 99},
        {"header of the last tag cut", 99 + 50, 99},
        {"data of the first tag cut", 98, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> copy(buf.begin(), buf.begin() + c.count);
        ASSERT_EQ(-1, RestampSIObjectTags(copy.data(), c.count, 7, key, bad));
        EXPECT_EQ(c.badAt, bad);
    }
    std::vector<char> noMagic = buf;
    noMagic[99] = 'X';
    EXPECT_EQ(-1, RestampSIObjectTags(noMagic.data(), static_cast<uint32_t>(noMagic.size()), 7, key, bad));
    EXPECT_EQ(99u, bad);
}

}  // namespace
}  // namespace test
}  // namespace vh
