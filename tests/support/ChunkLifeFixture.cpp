#include "tests/DataMover2/ChunkLifeFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vh {
namespace test {

void ChunkLifeTest::SetUp() {
    MoverSiteTest::SetUp();
    MakeMover();
}

void ChunkLifeTest::MakeMover() {
    mover.reset();
    media = nullptr;
    mover.reset(new ChunkMover());
    ChunkMover& m = *mover;
    m.m_jobContext.jobId = kJobId;
    m.m_eMode = DM_MODE_WRITE;
    m.m_nMediaGroupId = group.mediaGroupId;
    m.m_uCopyId = group.copyId;
    m.m_sVarnholdClientName = kClient;
    m.m_pMessageInstance = new MLMMessageInstance(kJobId);
    ASSERT_EQ(0, m.m_pMessageInstance->Init(2));
    m.m_tlmmReserveMount = new TLMMreserveMount(m.m_pMessageInstance);
    m.m_tlmmReserveMount->setContextId(kJobId);
    ASSERT_NE(-1, m.m_tlmmReserveMount->mountActiveVol(kClient, group.mediaGroupId, 1));
    m.m_pArchiveManager = new ArchiveManagerDS(static_cast<int>(kJobId));
    ASSERT_TRUE(m.CreateJobClient());
    m.InitCounters();
    m.m_chunkInfo.Init(Params(true));

    volumeId = m.m_tlmmReserveMount->getVolumeID();
    m.m_nVolumeId = volumeId;
    m.m_nMediaType = vh::site::kMediaTypeDisk;
    m.m_nDrivePoolId = m.m_tlmmReserveMount->getDrivePoolID();
    m.m_chunkInfo.setVolumeId(volumeId);

    media = new ChunkMedia(&m.m_jobContext);
    m.m_MediaObject = media;
    MediaFsInitParams p;
    p.volId = volumeId;
    p.quenfieldId = 2;
    p.path = site->Volume(volumeId).mountPoint;
    p.messageInstance = m.m_pMessageInstance;
    p.driveId = m.m_tlmmReserveMount->getDriveID();
    p.omlParams = m.m_tlmmReserveMount->getOmlParams();
    p.reserveMount = m.m_tlmmReserveMount;
    p.varnholdHostName = "mediaagent1";
    p.clientName = kClient;
    p.dataMoverMode = 1;
    ASSERT_EQ(0, media->Init(p, false));
    m.SetState(DM_NETWORK);
}

void ChunkLifeTest::TearDown() {
    mover.reset();
    MoverSiteTest::TearDown();
}

void ChunkLifeTest::AddArchiveFile(int afId) {
    vh::site::ArchiveFileSpec spec;
    spec.id = afId;
    spec.jobId = kJobId;
    spec.clientName = kClient;
    site->AddArchiveFile(spec);
    CDMArchFileInfo rec;
    rec.ArchFileId = afId;
    rec.JobId = kJobId;
    rec.AppId = 1;
    rec.FileType = 1;
    ASSERT_TRUE(mover->m_chunkInfo.addArchFileInfoToMap(rec));
}

int ChunkLifeTest::CreateThroughMover(int afId) {
    vh::site::ArchiveFileSpec spec;
    spec.id = afId;
    spec.jobId = kJobId;
    spec.clientName = kClient;
    site->AddArchiveFile(spec);
    DMArchiveFileInit af;
    af.archFileId = afId;
    std::strncpy(af.clientName, kClient, sizeof(af.clientName) - 1);
    return mover->Create(Params(true), af, nullptr);
}

void ChunkLifeTest::BeginChunkWithoutMedia(const std::vector<int>& afIds) {
    for (int afId : afIds) AddArchiveFile(afId);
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
