/*
 * Wires a writing mover by hand to the point where a chunk can start, then offers steps that take
 * it further. SetUp prepares the site before the mover and TearDown goes the other way, so the
 * mover is destroyed while the site still stands.
 */
#include "tests/support/ChunkLifeFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vh {
namespace test {

void ChunkLifeTest::SetUp() {
    MoverSiteTest::SetUp();
    MakeMover();
}

void ChunkLifeTest::MakeMover() {
    // The mover owns the media object, so the raw pointer is cleared with it and cannot dangle if
    // a later step fails.
    mover.reset();
    media = nullptr;
    mover.reset(new ChunkMover());
    ChunkMover& m = *mover;
    WireByHand(m, true);
    // A failed ASSERT in a helper returns only from that helper, so it is checked here before the
    // reservation is used.
    ASSERT_FALSE(HasFatalFailure());
    m.InitCounters();
    volumeId = m.m_nVolumeId;
    m.m_nDrivePoolId = m.m_tlmmReserveMount->getDrivePoolID();
    m.m_chunkInfo.setVolumeId(volumeId);

    media = new ChunkMedia(&m.m_jobContext);
    m.m_MediaObject = media;
    ASSERT_EQ(0, media->Init(MediaParamsOf(m, 1), false));
    m.SetState(DM_NETWORK);
}

void ChunkLifeTest::TearDown() {
    mover.reset();
    MoverSiteTest::TearDown();
}

void ChunkLifeTest::AddArchiveFile(int afId) {
    RecordArchiveFile(afId);
    CDMArchFileInfo rec;
    rec.ArchFileId = afId;
    rec.JobId = kJobId;
    rec.AppId = 1;
    rec.FileType = 1;
    ASSERT_TRUE(mover->m_chunkInfo.addArchFileInfoToMap(rec));
}

int ChunkLifeTest::CreateThroughMover(int afId) { return CreateArchiveFile(*mover, afId); }

void ChunkLifeTest::BeginChunkWithoutMedia(const std::vector<int>& afIds) {
    for (int afId : afIds) AddArchiveFile(afId);
    // afIds must not be empty: the chunk is requested and started under its first archive file.
    GetNewChunkIdArgsDS_t args;
    args.jobId = kJobId;
    args.archFileId = afIds.front();
    args.quenfieldId = 2;
    args.copyId = group.copyId;
    args.volumeId = volumeId;
    GetNewChunkIdRetDS_t ret;
    ASSERT_EQ(0, mover->m_pArchiveManager->getNewChunkId(&args, &ret));
    ASSERT_TRUE(mover->m_chunkInfo.initChunk(afIds.front(), &ret));
    ASSERT_TRUE(mover->m_chunkInfo.CreateNewChunkInfo());
}

void ChunkLifeTest::CountData(int afId, int64_t physical, int64_t logical) {
    ASSERT_TRUE(mover->m_chunkInfo.incrementSize(afId, physical, logical, logical, false, false));
}

}  // namespace test
}  // namespace vh
