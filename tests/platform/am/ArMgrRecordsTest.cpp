/*
 * Pins the start values that the request records' constructors set, so that a caller filling in
 * only some fields knows what the others hold.
 */
#include <gtest/gtest.h>

#include "platform/am/ArMgrRecords.h"

TEST(ArMgrRecords, ConstructorsGiveTheDocumentedStartValues) {
    CloseAfileArgsDS_t afile;
    EXPECT_TRUE(afile.UsedIndexing);
    EXPECT_EQ(0, afile.totPhysicalSize);
    EXPECT_EQ(0, afile.totLogicalSize);
    // The flags are or-ed together, so a single one that starts set fails the check.
    EXPECT_FALSE(afile.isSingleDataInstance || afile.isTLSingleInstanced || afile.isTLSIWebStorage || afile.spare);

    CloseChunkArgsDS_t args;
    EXPECT_EQ(nullptr, args.hwEncKey);
    EXPECT_EQ(nullptr, args.archFiles);
    EXPECT_EQ(nullptr, args.hwEncClientName);
    EXPECT_EQ(0u, args.numArchFiles);

    GetNewChunkIdArgsDS_t nc;
    EXPECT_EQ(2, nc.quenfieldId);
    SetVolumeIdForChunkArgsDS_t sv;
    EXPECT_EQ(2, sv.requestKind);
    EXPECT_EQ(0, sv.quenfieldId);
    GetAfileInfoArgs_t ai;
    EXPECT_EQ(1, ai.requestKind);
    EXPECT_TRUE(ai.hostName.empty());
}
