/*
 * Checks three small helpers: an array buffer that keeps its capacity apart from the size in use,
 * a string class that accepts null, and casts to the long and long long types. The buffer tests
 * keep the raw pointers that Allocate and ReAllocate return and compare them later, since an equal
 * pointer shows that the buffer was reused.
 */
#include "platform/util/AutoMemory.h"
#include "platform/util/KoString.h"
#include "platform/util/tlcast.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

TEST(AutoMemoryTest, AllocateReusesCapacityAndReportsUse) {
    CAutoMemory<char> m(true);
    EXPECT_EQ(nullptr, m.Ptr());
    EXPECT_EQ(0u, m.Size());
    char* p = m.Allocate(100);
    ASSERT_NE(nullptr, p);
    std::memset(p, 'a', 100);
    EXPECT_EQ(p, m.Allocate(50));  // fits: same buffer, contents not cleared
    EXPECT_EQ(50u, m.Size());
    EXPECT_EQ('a', m.Ptr()[49]);
    // A size of zero makes Ptr() give null while the buffer stays held, so null here means nothing
    // in use, not nothing allocated.
    EXPECT_EQ(nullptr, m.Allocate(0));
    EXPECT_EQ(0u, m.Size());
    EXPECT_EQ(nullptr, m.Ptr());
    EXPECT_EQ(p, m.Allocate(100));  // the buffer was kept for reuse
    // 200 is past the 100 held, so p must not be used after this. q is not compared with p, since
    // an allocator may hand out a freed address again.
    char* q = m.Allocate(200);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(200u, m.Size());
}

TEST(AutoMemoryTest, ReAllocateKeepsOrCopiesTheUsedElements) {
    CAutoMemory<char> m(true);
    char* p = m.Allocate(10);
    std::memcpy(p, "0123456789", 10);
    EXPECT_EQ(nullptr, m.ReAllocate(0));
    EXPECT_EQ(nullptr, m.Ptr());
    EXPECT_EQ(0u, m.Size());
    // The size in use is 0 here, so the bytes compared below survive only because the same buffer
    // comes back untouched.
    EXPECT_EQ(p, m.ReAllocate(4));  // smaller: same buffer, contents kept
    EXPECT_EQ(0, std::memcmp(m.Ptr(), "0123", 4));
    char* big = m.ReAllocate(1000);  // larger: the 4 used bytes come along
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(1000u, m.Size());
    EXPECT_EQ(0, std::memcmp(big, "0123", 4));

    // Elements wider than a byte show that the copy is sized in elements: moving 3 bytes instead
    // of 3 elements would lose w[2].
    CAutoMemory<unsigned long> words(true);
    unsigned long* w = words.Allocate(3);
    w[0] = 1;
    w[1] = 2;
    w[2] = 3;
    unsigned long* w2 = words.ReAllocate(6);
    ASSERT_NE(nullptr, w2);
    EXPECT_EQ(3u, w2[2]);
}

TEST(AutoMemoryTest, CopiesOwnTheirOwnUsedBytes) {
    CAutoMemory<char> a(true);
    std::memcpy(a.Allocate(64), "abcdefgh", 8);
    a.Allocate(8);  // capacity 64, 8 in use
    CAutoMemory<char> b(a);
    ASSERT_NE(nullptr, b.Ptr());
    EXPECT_NE(a.Ptr(), b.Ptr());
    EXPECT_EQ(8u, b.Size());
    EXPECT_EQ(0, std::memcmp(b.Ptr(), "abcdefgh", 8));
    CAutoMemory<char> c(false);
    c = a;
    EXPECT_EQ(0, std::memcmp(c.Ptr(), "abcdefgh", 8));  // and c now owns (frees) its copy
    // Self-assignment must not release the buffer before copying from it.
    c = c;
    EXPECT_EQ(8u, c.Size());
    CAutoMemory<char> empty(true);
    c = empty;
    EXPECT_EQ(nullptr, c.Ptr());
    EXPECT_EQ(0u, c.Size());
}

TEST(AutoMemoryTest, NotOwningLeavesTheBufferToTheCaller) {
    char* kept = nullptr;
    {
        CAutoMemory<char> m(false);
        kept = m.Allocate(16);
        ASSERT_NE(nullptr, kept);
    }
    delete[] kept;  // the destructor did not free it
}

TEST(KoStringTest, AppendAndConversions) {
    CKoString s;
    EXPECT_STREQ("", s.c_str());
    EXPECT_STREQ("", static_cast<const char*>(s));
    s += nullptr;
    EXPECT_TRUE(s.IsEmpty());
    s += "CHUNK_";
    s += "12";
    EXPECT_EQ(8u, s.Length());
    EXPECT_TRUE(s == "CHUNK_12");
    EXPECT_FALSE(s != "CHUNK_12");
    EXPECT_TRUE("CHUNK_12" == s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%s]", s.c_str());
    EXPECT_STREQ("[CHUNK_12]", buf);
    const CKoString t(s);
    EXPECT_TRUE(t == s);
    EXPECT_TRUE(CKoString(static_cast<const char*>(nullptr)).IsEmpty());
}

TEST(WrappersTest, CastsWiden) {
    // All 32 bits are set, so a cast passing through a signed int would give 18446744073709551615
    // instead of 4294967295.
    const uint32_t big = 0xFFFFFFFFu;
    EXPECT_EQ(4294967295ull, tlcast::llu(big));
    EXPECT_EQ(4294967295ul, tlcast::lu(big));
    EXPECT_EQ(-5ll, tlcast::lld(-5L));
    // EXPECT_EQ compares values only; the exact result type matters where the value is passed to a
    // printf-style format.
    static_assert(std::is_same<decltype(tlcast::llu(1u)), unsigned long long>::value, "llu");
    static_assert(std::is_same<decltype(tlcast::lld(1)), long long>::value, "lld");
    static_assert(std::is_same<decltype(tlcast::lu(1u)), unsigned long>::value, "lu");
}

}  // namespace
