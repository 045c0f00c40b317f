// The restore's object prefetcher on a real store: an exception on its reading thread
// fails the read and leaves the process standing, the mover stops it and makes it forget
// the user tokens of a media object before that object goes, and the bytes it holds
// (objects read ahead and buffers kept for the next ones) stay within its bound whatever
// the sizes of the objects.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "DataMover2/SIObjectCheck.h"
#include "DataMover2/SIObjectPrefetcher.h"
#include "platform/base/LoggedOnUser.h"
#include "tests/DataMover2/DedupLinkReadFixture.h"
#include "tests/support/ReadTagsBack.h"

namespace vh {
namespace test {
namespace {

class PrefetchMover : public DedupTestMover {
public:
    using DataMoverBase::DestroyMediaObject;
    using DataMoverSingleInstancer::m_ObjectPlaces;
    using DataMoverSingleInstancer::m_pPrefetcher;
};

class ObjectPrefetcher : public DedupLinkReadTest {
protected:
    void TearDown() override {
        vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
        vh::base::SetImpersonationFaultAfter(0);
        DedupLinkReadTest::TearDown();
    }

    // A stream backed up whole into one chunk, and a restoring mover that read its first
    // object itself (its prefetcher then runs, and knows where the objects lie).
    void BackUpAndStartRestore(const StreamBuilder& s, PrefetchMover& mover) {
        SetSetting("DMMBCHUNKSIZE", 256);
        SetSetting("MaxAsyncDedupBufSize", 16u << 20);
        Backup(s);
        const auto metas = MetadataFiles();
        ASSERT_EQ(1u, metas.size());
        links = LinksOfChunk(metas[0].first);
        ASSERT_EQ(s.Objects().size(), links.size());
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kAf))) << mover.getErrorString();
        std::vector<char> tag;
        while (!(mover.m_pPrefetcher && mover.m_pPrefetcher->Running())) ASSERT_EQ(1, ReadNextTag(mover, tag));
    }

    // A prefetcher of the test's over the chunk's links from its first on, reading where
    // the mover's found the objects.
    static void StartOwn(PrefetchMover& mover, CSIObjectPrefetcher& own) {
        for (const auto& place : mover.m_ObjectPlaces) own.AddPlace(place.first.first, place.first.second, place.second);
        CSIObjectPrefetcher::SStart start;
        start.metadataParams = mover.m_pSIFS->GetFileInitParams();
        start.metadataPath = mover.m_pSIFS->GetMetaDataFileName();
        start.chunkHeaderSize = 65536;
        start.metadataOffset = 65536;
        start.engineId = kEngineId;
        start.md = SIFindObjectDigest("SHA512");
        own.Start(start);
    }

    std::vector<StoredLink> links;
};

// Whatever its reading thread meets (the impersonation of the mount path user refused,
// a failure under the identity), the run ends with the failure kept: no object is
// handed out as proven, the read that asks is told why, and the process goes on.
TEST_F(ObjectPrefetcher, AnExceptionOnItsReadingThreadFailsTheReadNotTheProcess) {
    StreamBuilder s(kAf);
    s.FileHeader();
    for (uint32_t i = 0; i < 6; ++i) s.DedupObject(20000 + i * 1000, 70 + i, 2).Data(100, i);
    PrefetchMover mover;
    BackUpAndStartRestore(s, mover);
    ASSERT_FALSE(HasFatalFailure());
    mover.m_pPrefetcher->Stop();

    struct Case {
        const char* what;
        vh::base::UserFault fault;
        int after;
    };
    const Case cases[] = {
        {"impersonation refused", vh::base::UserFault::kThrow, 0},
        {"I/O failure under the identity", vh::base::UserFault::kNone, EIO},
        {"permission failure under the identity", vh::base::UserFault::kNone, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSIObjectPrefetcher own(nullptr, 2);
        vh::base::SetImpersonationFault(c.fault);
        vh::base::SetImpersonationFaultAfter(c.after);
        StartOwn(mover, own);
        CObjectBytes bytes;
        EXPECT_FALSE(own.Take(links[0].link.Primary, bytes)) << "an object handed out as proven";
        std::string why;
        int error = 0;
        EXPECT_TRUE(own.Failed(why, error));
        EXPECT_EQ(751, error);
        EXPECT_NE(std::string::npos, why.find("cannot be read ahead")) << why;
        vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
        vh::base::SetImpersonationFaultAfter(0);
        // A new run reads again.
        StartOwn(mover, own);
        EXPECT_TRUE(own.Take(links[0].link.Primary, bytes));
        EXPECT_FALSE(own.Failed(why, error));
    }
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

// The media object whose mount path user the prefetcher reads as goes (a volume change,
// the mover's end): the run is stopped before, and no place of it is kept for a later
// run.
TEST_F(ObjectPrefetcher, StopsAndForgetsItsPlacesBeforeTheMediaObjectGoes) {
    StreamBuilder s(kAf);
    s.FileHeader();
    for (uint32_t i = 0; i < 40; ++i) s.DedupObject(30000, 100 + i, 2).Data(100, i);
    PrefetchMover mover;
    BackUpAndStartRestore(s, mover);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(mover.m_pPrefetcher->Running());
    ASSERT_EQ(1u, mover.m_pPrefetcher->Places());
    EXPECT_EQ(0, mover.DestroyMediaObject());
    EXPECT_FALSE(mover.m_pPrefetcher->Running());
    EXPECT_EQ(0u, mover.m_pPrefetcher->Places());
    EXPECT_TRUE(mover.m_ObjectPlaces.empty());
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

// A stream whose objects change size: large ones first (their buffers are kept for the
// next objects), then many small ones. At no point does the prefetcher hold more than its
// bound, kept buffers counted by what they take, and every object comes back proven.
TEST_F(ObjectPrefetcher, TheBytesItHoldsStayWithinItsBound) {
    StreamBuilder s(kAf);
    s.FileHeader();
    uint32_t seed = 500;
    for (int i = 0; i < 10; ++i) s.DedupObject(2u << 20, ++seed, 64);
    for (int i = 0; i < 40; ++i) s.DedupObject(40000, ++seed, 1);
    PrefetchMover mover;
    BackUpAndStartRestore(s, mover);
    ASSERT_FALSE(HasFatalFailure());
    mover.m_pPrefetcher->Stop();
    CSIObjectPrefetcher own(nullptr, 2);
    StartOwn(mover, own);
    CObjectBytes bytes;
    for (const StoredLink& l : links) {
        EXPECT_TRUE(own.Take(l.link.Primary, bytes));
        EXPECT_LE(own.HeldBytes(), CSIObjectPrefetcher::kMaxBytes);
    }
    EXPECT_EQ(links.size(), own.Taken());
    EXPECT_LE(own.PeakHeldBytes(), CSIObjectPrefetcher::kMaxBytes);
    own.Stop();
    EXPECT_LE(own.HeldBytes(), CSIObjectPrefetcher::kMaxBytes);
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

}  // namespace
}  // namespace test
}  // namespace vh
