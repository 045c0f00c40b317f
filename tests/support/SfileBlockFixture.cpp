/*
 * Backs a stream up through one mover, finds the chunk on disk and recovers its links by scanning
 * the metadata file; a second mover, made on demand, then serves the cache under test. BackUp has
 * to run before the links, container paths and object bytes mean anything. BlockConsumer is
 * separate: a queue guarded by a mutex and drained by one thread until Finish.
 */
#include "tests/support/SfileBlockFixture.h"

#include <cstring>
#include <filesystem>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/site/Site.h"

namespace vh {
namespace test {

namespace fs = std::filesystem;

constexpr int SfileBlockTest::kAf;

// The thread is the last member declared, so the mutex, queue and flag exist before Run uses them.
BlockConsumer::BlockConsumer(std::function<void(const Item&)> take)
    : m_take(std::move(take)), m_thread([this]() { Run(); }) {}

BlockConsumer::~BlockConsumer() { Finish(); }

void BlockConsumer::Hand(const std::vector<Item>& items) {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_items.insert(m_items.end(), items.begin(), items.end());
    }
    // One wake-up is enough for several items, since the single consumer loops until the queue is
    // empty.
    m_cv.notify_one();
}

void BlockConsumer::Finish() {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_done = true;
    }
    m_cv.notify_one();
    // The joinable check lets the destructor call Finish again after a test has done so.
    if (m_thread.joinable()) m_thread.join();
}

void BlockConsumer::Run() {
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mu);
        m_cv.wait(lock, [this]() { return m_done || !m_items.empty(); });
        // The wait ends with an empty queue only once m_done is set, so items still queued at
        // Finish are taken first.
        if (m_items.empty()) return;
        const Item item = m_items.front();
        m_items.pop_front();
        // The callback runs unlocked, so Hand is not held up by a slow `take`.
        lock.unlock();
        m_take(item);
    }
}

void SfileBlockTest::SetUp() {
    DedupMoverTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be checked
    // here.
    if (HasFatalFailure()) return;
    InitTLlog(&logDef, "LOOKAHEAD", "nLOOKAHEAD", 0);
}

void SfileBlockTest::TearDown() {
    // The reader goes before the base fixture takes down the environment it was initialised in.
    m_reader.reset();
    DedupMoverTest::TearDown();
}

void SfileBlockTest::BackUp(const StreamBuilder& stream) {
    DedupTestMover writer;
    ASSERT_EQ(0, writer.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(writer, kAf));
    for (const auto& buf : stream.Buffers(20000)) {
        bool chunkClosed = false;
        unsigned long long offset = 0;
        int flags = 0;
        ASSERT_EQ(0, writer.WritePipeLineBuffer(0, kAf, buf.data(), static_cast<int>(buf.size()), chunkClosed, offset,
                                                flags, nullptr));
    }
    ASSERT_EQ(0, writer.Close(kAf, nullptr));
    ASSERT_EQ(0, writer.Destroy(nullptr));

    std::string metadata;
    for (uint32_t mpId : dedup.disk.mountPathIds) {
        const fs::path root = site->MountPath(static_cast<int>(mpId)).path;
        if (!fs::exists(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name.rfind("CHUNK_META_DATA_", 0) != 0 || name.find('.') != std::string::npos)
                continue;
            // A second metadata file fails here, and so does a second BackUp in the same test,
            // because chunkFolder is still set.
            ASSERT_TRUE(chunkFolder.empty()) << "the backup wrote one chunk";
            chunkFolder = e.path().parent_path().string();
            const std::vector<char> bytes = ReadWholeFile(e.path().string());
            metadata.assign(bytes.begin(), bytes.end());
        }
    }
    ASSERT_FALSE(chunkFolder.empty());
    links.clear();
    // Tries every byte position, since links lie between other tags. A parsed link is skipped
    // whole; anything else advances one byte. The count check below catches missed or extra links.
    for (size_t pos = 0; pos + SI_LINK_UNIT_SIZE <= metadata.size();) {
        SILinkHdr link;
        if (metadata.compare(pos, 7, "TAGHD01") == 0 &&
            ParseLinkUnit(metadata.data() + pos, SI_LINK_UNIT_SIZE, &link) == 0) {
            links.push_back(link);
            pos += SI_LINK_UNIT_SIZE;
        } else {
            ++pos;
        }
    }
    ASSERT_EQ(stream.Objects().size(), links.size());
}

DedupTestMover& SfileBlockTest::Reader() {
    if (!m_reader) {
        m_reader.reset(new DedupTestMover());
        // EXPECT rather than ASSERT, which cannot return from a function with a result.
        EXPECT_EQ(0, m_reader->Init(Params(false), nullptr));
        if (m_reader->m_MediaObject == nullptr) {
            // A restoring mover has its store's media object from its first chunk open;
            // the cache only asks it about mount paths.
            SingleInstancer_FS* media = new SingleInstancer_FS(&m_reader->m_jobContext);
            m_reader->m_MediaObject = media;
            m_reader->m_pSIFS = media;
        }
    }
    return *m_reader;
}

int SfileBlockTest::InitReader(CSfileMultiBlkRdr& rdr) { return rdr.Init(&logDef, &Reader()); }

std::string SfileBlockTest::ContainerPath(uint32_t n) const {
    return (fs::path(chunkFolder) / SingleInstancer_FS::GetSFileContainerName(n)).string();
}

std::string SfileBlockTest::ContainerBytes(uint32_t n) const {
    const std::vector<char> bytes = ReadWholeFile(ContainerPath(n));
    return std::string(bytes.begin(), bytes.end());
}

std::string SfileBlockTest::ObjectBytes(const SILinkHdr& link) const {
    // The high 32 bits hold the container number and the low 32 the byte offset:
    // 0x0000000200000080 is container 2, offset 128.
    const std::string all = ContainerBytes(static_cast<uint32_t>(link.Primary.ObjectOffset >> 32));
    const size_t off = static_cast<size_t>(link.Primary.ObjectOffset & 0xFFFFFFFFu);
    // Data, 96 bytes for each tag header and 192 more: 3000 bytes in one tag occupy 3288. A
    // container too short for that yields an empty string, not a partial object.
    const size_t size = static_cast<size_t>(link.Primary.Size + 96 * link.Primary.TagHdrs + 192);
    if (all.size() < off + size) return std::string();
    return all.substr(off, size);
}

SILinkHdr SfileBlockTest::WithOffset(const SILinkHdr& link, uint32_t container, uint32_t offset) {
    SILinkHdr copy = link;
    copy.Primary.ObjectOffset = (static_cast<uint64_t>(container) << 32) | offset;
    copy.Secondary.ObjectOffset = copy.Primary.ObjectOffset;
    return copy;
}

}  // namespace test
}  // namespace vh
