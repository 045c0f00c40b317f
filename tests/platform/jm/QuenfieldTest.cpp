// The backup-domain client and the management server's release version.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/base/TLPlatformInfo.h"
#include "platform/jm/Quenfield.h"
#include "platform/site/Site.h"
#include "platform/util/SiteFolder.h"
#include "tests/support/SiteFixture.h"

namespace {

class QuenfieldTest : public vh::test::SiteFixture {};

TEST_F(QuenfieldTest, NumberOfADomain) {
    struct Case {
        unsigned int id;
        unsigned long long expected;
    };
    // The value lies near the top of the 64-bit range, so cutting it to 32 bits on the way would
    // show.
    site->SetQuenfieldNumber(2, 0xFFFFFFFFFFFFFFF0ULL);
    // Without a default, a domain's number is its id.
    for (const Case& c : {Case{2, 0xFFFFFFFFFFFFFFF0ULL}, Case{3, 3}, Case{0xFFFFFFFFu, 0xFFFFFFFFULL}}) {
        // Starts at 1, which no case expects, so a call that reports success without writing the
        // number is caught.
        unsigned long long number = 1;
        TLQuenfield qf(c.id);
        ASSERT_EQ(0, qf.getQuenfieldNumber(number)) << c.id;
        EXPECT_EQ(c.expected, number) << c.id;
    }
    // The default replaces the id as the fallback: domain 3 now answers 9, while domain 2 keeps
    // the number set for it.
    site->SetDefaultQuenfieldNumber(9);
    unsigned long long number = 0;
    ASSERT_EQ(0, TLQuenfield(3).getQuenfieldNumber(number));
    EXPECT_EQ(9u, number);
    ASSERT_EQ(0, TLQuenfield(2).getQuenfieldNumber(number));
    EXPECT_EQ(0xFFFFFFFFFFFFFFF0ULL, number);
}

TEST_F(QuenfieldTest, FailuresLeaveTheNumber) {
    unsigned long long number = 123;
    // Domain 0 is refused. Neither this failure nor the injected one may touch the caller's 123.
    EXPECT_NE(0, TLQuenfield(0).getQuenfieldNumber(number));
    EXPECT_EQ(123u, number);
    // With only a code given the fault fires once, so the second call for domain 2 succeeds and
    // answers its id.
    site->SetFault("jm.getQuenfieldNumber", 902);
    EXPECT_EQ(902, TLQuenfield(2).getQuenfieldNumber(number));
    EXPECT_EQ(123u, number);
    EXPECT_EQ(0, TLQuenfield(2).getQuenfieldNumber(number));
    EXPECT_EQ(2u, number);
}

TEST_F(QuenfieldTest, ReleaseVersion) {
    std::string version;
    ASSERT_EQ(0, GetQHReleaseVersion(version));
    EXPECT_EQ(vh::base::kDefaultQHVersion, version);
    site->SetQuenhostVersion("11.80.1");
    ASSERT_EQ(0, GetQHReleaseVersion(version));
    EXPECT_EQ("11.80.1", version);
    site->SetFault("jm.GetQHReleaseVersion", 902);
    EXPECT_EQ(902, GetQHReleaseVersion(version));
    // Unlike the domain number, the version is cleared on failure; it held 11.80.1 before the
    // call.
    EXPECT_TRUE(version.empty());
}

// Runs without the fixture and closes the current site first, so the calls have no site to ask.
TEST(QuenfieldNoSite, CallsFail) {
    vh::SetCurrentSiteFolder("");
    vh::site::Site::CloseCurrent();
    unsigned long long number = 5;
    EXPECT_NE(0, TLQuenfield(2).getQuenfieldNumber(number));
    EXPECT_EQ(5u, number);
    std::string version = "x";
    EXPECT_NE(0, GetQHReleaseVersion(version));
    EXPECT_TRUE(version.empty());
}

}  // namespace
