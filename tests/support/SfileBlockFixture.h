#pragma once
// Real chunks of a deduplicated backup for tests of the look-ahead container block cache:
// a stream backed up through the deduplicating mover into one chunk, its links read back
// from the chunk metadata file (host order, stream order), and a second mover set up to
// read, whose media object answers the cache's mount-path lookups.
//
//   class MyTest : public vh::test::SfileBlockTest {};
//   TEST_F(MyTest, ...) {
//       StreamBuilder s(kAf);
//       s.FileHeader().DedupObject(3000, 1).DedupObject(5000, 2);
//       ASSERT_NO_FATAL_FAILURE(BackUp(s));
//       CSfileMultiBlkRdr rdr;
//       ASSERT_EQ(0, InitReader(rdr));
//       ... rdr.GetSfileHandleInfo(&links[0], ...) ...
//   }
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/SfileMultiBlkRdr.h"
#include "include/SIDB/SILinkHdr.h"
#include "include/TLlog.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

// The mover's thread in a test: takes the blocks that the read-ahead side hands over, in
// order, on a thread of its own, and runs `take` on each (which releases the block).
class BlockConsumer {
public:
    struct Item {
        SSfileBlock* block;
        size_t link;  // index of the link the block stands for
    };
    explicit BlockConsumer(std::function<void(const Item&)> take);
    // Finish.
    ~BlockConsumer();
    BlockConsumer(const BlockConsumer&) = delete;
    BlockConsumer& operator=(const BlockConsumer&) = delete;

    void Hand(const std::vector<Item>& items);
    // Lets the thread take what is left, then ends it.
    void Finish();

private:
    void Run();

    std::function<void(const Item&)> m_take;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<Item> m_items;
    bool m_done = false;
    std::thread m_thread;
};

class SfileBlockTest : public DedupMoverTest {
public:
    static constexpr int kAf = 41;

protected:
    void SetUp() override;
    void TearDown() override;

    // Backs `stream` up as archive file kAf into one chunk and fills `links` and
    // `chunkFolder`.
    void BackUp(const StreamBuilder& stream);
    // The deduplicating mover the cache serves (initialised to read on first use).
    DedupTestMover& Reader();
    // rdr.Init with this test's log definition and Reader().
    int InitReader(CSfileMultiBlkRdr& rdr);
    // Path and bytes of container `n` of the chunk.
    std::string ContainerPath(uint32_t n) const;
    std::string ContainerBytes(uint32_t n) const;
    // The bytes an object occupies in its container as written (framing tags included).
    std::string ObjectBytes(const SILinkHdr& link) const;
    // A copy of a link naming another object offset, chunk or mount path.
    static SILinkHdr WithOffset(const SILinkHdr& link, uint32_t container, uint32_t offset);

    std::vector<SILinkHdr> links;
    std::string chunkFolder;
    _TlLogDef logDef{};

private:
    std::unique_ptr<DedupTestMover> m_reader;
};

}  // namespace test
}  // namespace vh
