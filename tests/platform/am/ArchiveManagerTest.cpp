/*
 * Exercises the archive manager's calls against a site database: chunks are opened, committed with
 * the archive file parts they hold, and then looked up by order or by offset. Most tests build
 * their chunks through the fixture's commitChunk and check both the call's reply and the record
 * the site kept. Further tests cover the end of the chunk id range, injected faults and key
 * requests over the message handler. The last group repeats single steps with a simulated power
 * cut right after them and reopens the site to see what survived.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/am/ArMgrMsgHandler.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/jm/JobManager.h"
#include "platform/site/Site.h"
#include "tests/support/PowerCutVfs.h"
#include "tests/support/SiteFixture.h"

using vh::site::Site;

namespace {

// One archive file's share of a chunk. The offsets say where the share begins within the archive
// file, counted in physical and in logical bytes, so a part following one of 1000 physical and 800
// logical bytes at the start of the file has physOff 1000 and logOff 800.
struct Part {
    int64_t afileId, physOff, logOff, physSize, logSize;
    bool last;
};

}  // namespace

// Adds to the site fixture the open-then-commit sequence that most tests need. The chunk id comes
// from getNewChunkId and must be handed to closeChunk, which turns the open chunk into a committed
// one.
class ArchiveManagerTest : public vh::test::SiteFixture {
protected:
    // Creates and commits one chunk on `volumeId` holding the given parts; returns its id.
    int64_t commitChunk(ArchiveManagerDS& am, int volumeId, int fileMarker, const std::vector<Part>& parts,
                        int64_t* nextId = nullptr) {
        GetNewChunkIdArgsDS_t na;
        na.jobId = kJobId;
        // The request names one archive file even when the chunk holds several; the first part's
        // id stands for all of them, and id 1 is used when there are no parts.
        na.archFileId = parts.empty() ? 1 : parts[0].afileId;
        na.quenfieldId = 2;
        na.copyId = group.copyId;
        na.volumeId = volumeId;
        GetNewChunkIdRetDS_t nr;
        EXPECT_EQ(0, am.getNewChunkId(&na, &nr));
        EXPECT_NE(0, nr.appendIndicator);
        CloseChunkArgsDS_t args;
        args.quenfieldId = 2;
        args.copyId = group.copyId;
        args.chunkId = nr.chunkId;
        args.closeKind = 1;
        args.volumeId = volumeId;
        args.fileMarker = fileMarker;
        args.chunkHdrVersion = 3;
        // The extra element keeps the array from being empty when there are no parts; numArchFiles
        // below still counts just the real ones.
        std::unique_ptr<CloseChunkArchFile110Msg_t[]> els(new CloseChunkArchFile110Msg_t[parts.size() + 1]);
        for (size_t k = 0; k < parts.size(); ++k) {
            els[k].ArchFileId = parts[k].afileId;
            els[k].chunkSeqNumber = 1;
            els[k].PhysicalOffset = parts[k].physOff;
            els[k].logicalOffset = parts[k].logOff;
            els[k].physicalSize = parts[k].physSize;
            els[k].logicalSize = parts[k].logSize;
            els[k].isLastChunk = parts[k].last ? 1 : 0;
            els[k].JobId = kJobId;
        }
        args.archFiles = els.get();
        args.numArchFiles = parts.size();
        CloseChunkRetDS_t ret;
        EXPECT_EQ(0, am.closeChunk(&args, &ret));
        args.archFiles = nullptr;  // owned by `els`
        // The commit also answers the id of the chunk to write next, so a caller can go on without
        // another getNewChunkId.
        if (nextId) *nextId = ret.nextChunkId;
        return nr.chunkId;
    }
};

TEST_F(ArchiveManagerTest, CommitAnswersTheNextChunkIdAndRecordsTheParts) {
    ArchiveManagerDS am(kJobId);
    int64_t next = 0;
    int64_t c1 = commitChunk(am, lib.volumeIds[0], 1, {{7, 0, 0, 1000, 900, false}}, &next);
    EXPECT_GT(next, c1);
    vh::site::ChunkRecord rec;
    ASSERT_TRUE(site->Chunk(c1, rec));
    // Phase 2 is the state after a commit; a chunk that was only opened is still in phase 0, as
    // the power cut cases check.
    EXPECT_EQ(2, rec.phase);
    EXPECT_EQ(1000, rec.physicalSize);
    EXPECT_EQ(1, rec.fileMarker);
    auto parts = site->ChunkArchiveFiles(c1);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(7, parts[0].afileId);
    EXPECT_EQ(900, parts[0].logicalSize);

    // A second commit of the same chunk is refused.
    CloseChunkArgsDS_t again;
    // Only the id is filled in, which is enough for both refusals: a chunk already committed gives
    // kAMErrBadArgs, an id the site has no record of gives kAMErrNotFound.
    again.chunkId = c1;
    CloseChunkRetDS_t r;
    EXPECT_EQ(vh::site::kAMErrBadArgs, am.closeChunk(&again, &r));
    again.chunkId = 999999;
    EXPECT_EQ(vh::site::kAMErrNotFound, am.closeChunk(&again, &r));
}

TEST_F(ArchiveManagerTest, NewChunkStartsWhereTheArchiveFileLeftOff) {
    ArchiveManagerDS am(kJobId);
    commitChunk(am, lib.volumeIds[0], 1, {{7, 0, 0, 1000, 900, false}});
    GetNewChunkIdArgsDS_t na;
    na.archFileId = 7;
    na.copyId = group.copyId;
    GetNewChunkIdRetDS_t nr;
    ASSERT_EQ(0, am.getNewChunkId(&na, &nr));
    // The committed part began at 0 and held 1000 physical and 900 logical bytes, so the next
    // chunk for archive file 7 starts at exactly those two offsets.
    EXPECT_EQ(1000, nr.physicalOffset);
    EXPECT_EQ(900, nr.logicalOffset);
}

TEST_F(ArchiveManagerTest, ChunksSurviveARestartAndAreFoundInOrder) {
    int64_t c1, c2, c3;
    {
        ArchiveManagerDS am(kJobId);
        // Archive file 7 is laid over three chunks: physical bytes 0-999, 1000-1999 and 2000-2499,
        // logical bytes 0-799, 800-1599 and 1600-1999. The first chunk also holds archive file 8,
        // so lookups for 7 have to pick the right part, and the third lies on another volume.
        c1 = commitChunk(am, lib.volumeIds[0], 1, {{7, 0, 0, 1000, 800, false}, {8, 0, 0, 50, 50, true}});
        c2 = commitChunk(am, lib.volumeIds[0], 3, {{7, 1000, 800, 1000, 800, false}});
        c3 = commitChunk(am, lib.volumeIds[1], 1, {{7, 2000, 1600, 500, 400, true}});
    }
    // As a restore in a new process would: the site is opened afresh.
    site.reset();
    // The fixture's own reference is dropped first and the manager above has gone out of scope, so
    // Current() has to open the site from its files instead of handing back the open one.
    Site::CloseCurrent();
    site = Site::Current();
    // A different job id, because a restore is not the job that wrote the chunks; they are found
    // by archive file and copy.
    ArchiveManagerDS am(kJobId + 1);
    int64_t afile = 7;

    GetNextChunkArgsDS_t nx;
    nx.archFileIds = &afile;
    nx.numArchFiles = 1;
    nx.copyId = group.copyId;
    std::vector<int64_t> seen;
    // Three chunks are expected. The bound of five ends the loop even if the end is never
    // reported, and the comparison below then fails on the surplus ids.
    for (int k = 0; k < 5; ++k) {
        GetChunkRetDS_t ret;
        int rc = am.getNextChunk(&nx, &ret);
        if (rc == AMDS_NO_MORE_CHUNKS) break;
        ASSERT_EQ(0, rc);
        seen.push_back(ret.chunkId);
        // The chunk just answered is the cursor: the next call continues after it. The first call
        // goes out with the constructor's start value.
        nx.curChunkId = ret.chunkId;
    }
    EXPECT_EQ((std::vector<int64_t>{c1, c2, c3}), seen);

    // The offsets sit on both sides of the chunk borders. Physical 999 is the last byte of c1 and
    // 1000 the first of c2; 2499 is the last byte of the file, so 2500 is not found. Logical 799
    // and 800 part c1 from c2 in the same way, and 2000 is one past the logical end.
    struct Case {
        bool logical;
        int64_t offset;
        int64_t chunk;  // 0: not found
    } cases[] = {
        {false, 0, c1}, {false, 999, c1}, {false, 1000, c2}, {false, 2499, c3}, {false, 2500, 0},
        {true, 799, c1}, {true, 800, c2}, {true, 1600, c3}, {true, 2000, 0},
    };
    for (const Case& c : cases) {
        GetChunkArgsDS_t ga;
        ga.archFileIds = &afile;
        ga.numArchFiles = 1;
        ga.copyId = group.copyId;
        // The flag tells getChunk which of the two offsets to search by; the line below fills in
        // just that one, and the other keeps its start value.
        ga.logicalOffsetFlag = c.logical ? 1 : 0;
        (c.logical ? ga.logicalOffset : ga.physicalOffset) = c.offset;
        GetChunkRetDS_t ret;
        int rc = am.getChunk(&ga, &ret);
        if (c.chunk == 0) {
            EXPECT_EQ(vh::site::kAMErrNotFound, rc) << c.offset;
            continue;
        }
        ASSERT_EQ(0, rc) << c.offset;
        EXPECT_EQ(c.chunk, ret.chunkId) << (c.logical ? "logical " : "physical ") << c.offset;
    }

    // The reply describes the chunk, its parts and its volume.
    GetChunkArgsDS_t ga;
    ga.archFileIds = &afile;
    ga.numArchFiles = 1;
    ga.copyId = group.copyId;
    GetChunkRetDS_t ret;
    // With no offset set the request finds the first chunk of archive file 7, the one that also
    // holds archive file 8, hence the two parts expected below.
    ASSERT_EQ(0, am.getChunk(&ga, &ret));
    EXPECT_EQ(lib.volumeIds[0], ret.volumeId);
    EXPECT_EQ(1, ret.fileMarker);
    EXPECT_EQ(3, ret.chunkHdrVersion);
    ASSERT_EQ(2u, ret.afiles.size());
    EXPECT_EQ(7, ret.afiles[0].archFileId);
    EXPECT_EQ(1000, ret.afiles[0].physicalSize);
    EXPECT_EQ(lib.mountPathIds[0], ret.mediaInfo.mountPathId);
    int qf = 0;
    // The media information is text with comma-separated fields; the number read here must be the
    // quenfieldId of 2 that commitChunk gave when it opened the chunk.
    EXPECT_EQ(1, std::sscanf(ret.mediaInfo.mediaInfo, ",MEDIAQUENFIELDID=%d,", &qf));
    EXPECT_EQ(2, qf);
}

TEST_F(ArchiveManagerTest, UncommittedChunksAreNotFound) {
    ArchiveManagerDS am(kJobId);
    GetNewChunkIdArgsDS_t na;
    na.archFileId = 9;
    na.copyId = group.copyId;
    GetNewChunkIdRetDS_t nr;
    // The chunk is opened but never passed to closeChunk, so the walk over archive file 9 must end
    // at once although a record exists.
    ASSERT_EQ(0, am.getNewChunkId(&na, &nr));
    int64_t afile = 9;
    GetNextChunkArgsDS_t nx;
    nx.archFileIds = &afile;
    nx.numArchFiles = 1;
    nx.copyId = group.copyId;
    GetChunkRetDS_t ret;
    EXPECT_EQ(AMDS_NO_MORE_CHUNKS, am.getNextChunk(&nx, &ret));
}

// Chunk ids go onto media in 32-bit fields: once the site has numbered chunk 2^31 - 1,
// a new chunk, asked for or answered as the next at a commit, is refused with a text
// that says so, and no id past the largest is ever issued or recorded.
TEST_F(ArchiveManagerTest, ChunkIdsRunOutWithAClearTextAndNeverPassTheLargest) {
    // Returns the code instead of asserting it, because the loop below has to run on until the
    // call fails.
    const auto newChunk = [&](ArchiveManagerDS& am, GetNewChunkIdRetDS_t& nr) {
        GetNewChunkIdArgsDS_t na;
        na.jobId = kJobId;
        na.archFileId = 7;
        na.quenfieldId = 2;
        na.copyId = group.copyId;
        na.volumeId = lib.volumeIds[0];
        return am.getNewChunkId(&na, &nr);
    };
    // The sequence value is the last id used, so INT32_MAX - seq ids remain. Starting at INT32_MAX
    // - 3 gives three more chunks, at INT32_MAX - 1 one, and at INT32_MAX none.
    for (int64_t seq : {int64_t{INT32_MAX} - 3, int64_t{INT32_MAX} - 1, int64_t{INT32_MAX}}) {
        SCOPED_TRACE(seq);
        // Rows left by the previous round must go as well as the counter being set: SQLite numbers
        // an AUTOINCREMENT row above both the stored sequence and the largest id still in the
        // table.
        site->db().Exec("DELETE FROM chunks WHERE id > ?", {int64_t{1} << 30});
        site->db().Exec("UPDATE sqlite_sequence SET seq = ? WHERE name = 'chunks'", {seq});
        ArchiveManagerDS am(kJobId);
        std::vector<int64_t> ids;
        int rc = 0;
        // At most three calls can succeed, so six tries are enough to reach the refusal; if none
        // comes, rc stays 0 and the assertion after the loop fails.
        for (int k = 0; k < 6 && rc == 0; ++k) {
            GetNewChunkIdRetDS_t nr;
            rc = newChunk(am, nr);
            if (rc == 0) ids.push_back(nr.chunkId);
        }
        ASSERT_NE(0, rc);
        int number = 0;
        char text[512] = "";
        am.GetLastError(number, text, sizeof text);
        EXPECT_NE(std::string::npos, std::string(text).find("no id left")) << text;
        EXPECT_EQ(static_cast<size_t>(INT32_MAX - seq), ids.size());
        for (int64_t id : ids) EXPECT_LE(id, INT32_MAX);
        vh::site::DbRow top;
        // The database is asked directly, since an id past the limit could have been recorded by a
        // call that still reported failure.
        ASSERT_TRUE(site->db().QueryOne("SELECT MAX(id) FROM chunks", {}, top));
        EXPECT_LE(top.i(0), INT32_MAX);
    }
    // A commit that would answer a next chunk past the largest fails, and records nothing.
    site->db().Exec("DELETE FROM chunks WHERE id > ?", {int64_t{1} << 30});
    // Leaves exactly one id. Opening the chunk takes it, and the commit then has none to answer as
    // the next chunk.
    site->db().Exec("UPDATE sqlite_sequence SET seq = ? WHERE name = 'chunks'", {int64_t{INT32_MAX} - 1});
    ArchiveManagerDS am(kJobId);
    GetNewChunkIdRetDS_t nr;
    ASSERT_EQ(0, newChunk(am, nr));
    EXPECT_EQ(INT32_MAX, nr.chunkId);
    CloseChunkArgsDS_t args;
    args.quenfieldId = 2;
    args.copyId = group.copyId;
    args.chunkId = nr.chunkId;
    args.closeKind = 1;
    args.volumeId = lib.volumeIds[0];
    args.fileMarker = 1;
    args.chunkHdrVersion = 3;
    CloseChunkArchFile110Msg_t part;
    part.ArchFileId = 7;
    part.chunkSeqNumber = 1;
    part.physicalSize = 1000;
    part.logicalSize = 900;
    part.JobId = kJobId;
    args.archFiles = &part;
    args.numArchFiles = 1;
    CloseChunkRetDS_t ret;
    EXPECT_NE(0, am.closeChunk(&args, &ret));
    // The part is a local variable that args does not own, so the pointer is taken back before
    // args is destroyed.
    args.archFiles = nullptr;
    int number = 0;
    char text[512] = "";
    am.GetLastError(number, text, sizeof text);
    EXPECT_NE(std::string::npos, std::string(text).find("no id left")) << text;
    vh::site::DbRow top;
    ASSERT_TRUE(site->db().QueryOne("SELECT MAX(id) FROM chunks", {}, top));
    EXPECT_LE(top.i(0), INT32_MAX);
}

TEST_F(ArchiveManagerTest, InjectedFaultsReachTheCaller) {
    const char* ops[] = {"am.getNewChunkId", "am.closeChunk", "am.getChunk", "am.getNextChunk", "am.closeAfile",
                         "am.getAfileInfo"};
    // One manager serves all the operations, so GetLastError has to report the latest failure each
    // time.
    ArchiveManagerDS am(kJobId);
    int64_t afile = 7;
    for (const char* op : ops) {
        site->SetFault(op, 0x10000042, 0, 1);
        int rc = 0;
        // The requests are left almost empty because the injected code is what must come back,
        // whatever they hold. An operation added to the list needs its own branch here, or it
        // falls through to getAfileInfo.
        std::string name = op;
        if (name == "am.getNewChunkId") {
            GetNewChunkIdArgsDS_t a;
            GetNewChunkIdRetDS_t r;
            rc = am.getNewChunkId(&a, &r);
        } else if (name == "am.closeChunk") {
            CloseChunkArgsDS_t a;
            CloseChunkRetDS_t r;
            rc = am.closeChunk(&a, &r);
        } else if (name == "am.getChunk") {
            GetChunkArgsDS_t a;
            a.archFileIds = &afile;
            a.numArchFiles = 1;
            GetChunkRetDS_t r;
            rc = am.getChunk(&a, &r);
        } else if (name == "am.getNextChunk") {
            GetNextChunkArgsDS_t a;
            a.archFileIds = &afile;
            a.numArchFiles = 1;
            GetChunkRetDS_t r;
            rc = am.getNextChunk(&a, &r);
        } else if (name == "am.closeAfile") {
            CloseAfileArgsDS_t a;
            rc = am.closeAfile(&a);
        } else {
            GetAfileInfoArgs_t a;
            GetAfileInfoRet_t r;
            rc = am.getAfileInfo(&a, &r);
        }
        // The code has to arrive by both routes, as the return value and as the manager's last
        // error.
        EXPECT_EQ(0x10000042, rc) << op;
        int err = 0;
        char text[2048];
        am.GetLastError(err, text, sizeof(text));
        EXPECT_EQ(0x10000042, err) << op;
    }
}

TEST_F(ArchiveManagerTest, ArchiveFileInfoAndClose) {
    vh::site::ArchiveFileSpec spec;
    spec.id = 42;
    spec.name = "AF42";
    spec.appId = 5;
    spec.fileType = 2;
    spec.flags = 0x20;
    site->AddArchiveFile(spec);
    ArchiveManagerDS am(kJobId);
    GetAfileInfoArgs_t a;
    a.archFileId = 42;
    GetAfileInfoRet_t r;
    ASSERT_EQ(0, am.getAfileInfo(&a, &r));
    EXPECT_EQ("AF42", r.afileName);
    // The spec sets no such name, and the reply gives this text in its place.
    EXPECT_EQ("N/A", r.nasObjName);
    EXPECT_EQ(5, r.appId);
    EXPECT_EQ(0x20, r.afileFlags);
    // An archive file the site was not told about is registered on first ask.
    a.archFileId = 43;
    ASSERT_EQ(0, am.getAfileInfo(&a, &r));
    EXPECT_TRUE(site->ArchiveFile(43).known);

    CloseAfileArgsDS_t c;
    c.archFileId = 42;
    c.copyId = group.copyId;
    c.LastChunkCreated = 3;
    c.totPhysicalSize = 5000;
    c.totLogicalSize = 4000;
    ASSERT_EQ(0, am.closeAfile(&c));
    vh::site::ArchiveFileCopyRecord copy = site->ArchiveFileCopy(42, group.copyId);
    EXPECT_TRUE(copy.closed);
    EXPECT_EQ(5000, copy.totPhysical);
    // Not set in this test: the close request's constructor starts UsedIndexing as true, and the
    // value reaches the copy's record.
    EXPECT_TRUE(copy.usedIndexing);
}

TEST_F(ArchiveManagerTest, AuxCopyCloseInformationGivesStartOffsetsAndLastChunk) {
    ArchiveManagerDS am(kJobId);
    // The source copy holds archive file 7 whole (1500 bytes) and is closed.
    vh::site::MediaGroup target = site->AddMediaGroup(lib.libraryId, "MG2");
    CloseAfileArgsDS_t c;
    c.archFileId = 7;
    c.copyId = group.copyId;
    c.totPhysicalSize = 1500;
    ASSERT_EQ(0, am.closeAfile(&c));

    GetNewChunkIdArgsDS_t na;
    na.archFileId = 7;
    na.copyId = target.copyId;
    GetNewChunkIdRetDS_t nr;
    ASSERT_EQ(0, am.getNewChunkId(&na, &nr));
    CloseChunkArchFile110Msg_t el;
    el.ArchFileId = 7;
    el.physicalSize = 1500;
    CloseChunkArgsDS_t args;
    args.chunkId = nr.chunkId;
    args.copyId = target.copyId;
    args.archFiles = &el;
    args.numArchFiles = 1;
    CloseChunkInfoRetDS_t info;
    // Asks about the chunk before it is committed: the same arguments that closeChunk takes are
    // passed, but the chunk stays open.
    ASSERT_EQ(0, am.getCloseChunkInfo(&args, &info));
    args.archFiles = nullptr;
    ASSERT_EQ(1u, info.afiles.size());
    EXPECT_EQ(7, info.afiles[0].archFileId);
    // Nothing of archive file 7 has been committed to the target copy, so this part begins at 0.
    EXPECT_EQ(0, info.afiles[0].physicalOffset);
    // The element's 1500 physical bytes equal the total the source copy was closed with, so this
    // chunk completes the archive file on the target.
    EXPECT_EQ(1, info.afiles[0].closeState);
}

TEST_F(ArchiveManagerTest, KeyRequestAnswersTheWrappedKeyOfTheArchiveFile) {
    site->SetArchiveFileKey(11, 0, 4, 32, "00112233");
    ArMgrMsgHandler h;
    TLA_GetAfileEncKey70Req_t rq;
    uint64_t ids[1] = {11};
    rq.numAfiles = 1;
    // The request points at the local array, so changing ids[0] further down is enough to ask for
    // another archive file.
    rq.afileIds = ids;
    rq.copyId = static_cast<uint64_t>(group.copyId);
    TLA_GetAfileEncKey70Resp_t rp;
    ASSERT_EQ(0, h.HandleArchiveManagerCommunications(TLA_GET_AFILE_ENC_KEY_REQ, sizeof(rq), &rq,
                                                      TLA_GET_AFILE_ENC_KEY_RESP, sizeof(rp), &rp));
    EXPECT_EQ(0, rp.status);
    ASSERT_EQ(1u, rp.numKeys);
    // Only the low 32 bits are compared with the cipher type 4 given above; the upper half of the
    // field is left out of the check.
    EXPECT_EQ(4u, rp.keys[0].cipherType & 0xFFFFFFFFu);
    EXPECT_STREQ("00112233", rp.keys[0].wrappedKey);
    // The reply's keys are released through the handler, which also clears the pointer, before the
    // same reply record is used for the next request.
    h.FreeMessageReceivedFromArchiveManager(TLA_GET_AFILE_ENC_KEY_RESP, &rp);
    EXPECT_EQ(nullptr, rp.keys);

    // A missing key is not an error: the call still returns 0 and the reply just counts no keys.
    // An unknown request type, tried last, does fail.
    ids[0] = 12;  // no key
    ASSERT_EQ(0, h.HandleArchiveManagerCommunications(TLA_GET_AFILE_ENC_KEY_REQ, sizeof(rq), &rq,
                                                      TLA_GET_AFILE_ENC_KEY_RESP, sizeof(rp), &rp));
    EXPECT_EQ(0u, rp.numKeys);
    EXPECT_NE(0, h.HandleArchiveManagerCommunications(1, sizeof(rq), &rq, TLA_GET_AFILE_ENC_KEY_RESP, sizeof(rp), &rp));
}

// ---- a power cut the moment a step returns: the site keeps what the step recorded

namespace {

// The steps whose records must be on disk by the time the call returns. Each value needs a case in
// both switches of the test, one to perform the step and one to check what is left of it.
enum class AmCutStep { kChunkOpening, kChunkOnAnotherVolume, kChunkCommit, kArchiveFileClose, kStreamEnd };

// The name becomes the suffix of the generated test's name, so it must be unique and made of
// characters GoogleTest accepts there.
struct AmCutCase {
    const char* name;
    AmCutStep step;
};

}  // namespace

class ArchiveManagerPowerCut : public ArchiveManagerTest, public ::testing::WithParamInterface<AmCutCase> {
protected:
    void SetUp() override {
        // Installed before the base SetUp, so that the database files opened there already go
        // through the layer that can cut the power.
        vh::test::PowerCutVfs::Install();
        ArchiveManagerTest::SetUp();
    }
    // The machine loses power: the site is closed without writing anything more, and
    // opened again from what its files kept.
    void CutAndReopen() {
        // The order matters. The cut comes before the close, so that closing cannot write out what
        // the step failed to make durable, and writing is resumed before the site is opened again.
        vh::test::PowerCutVfs::Cut();
        site.reset();
        Site::CloseCurrent();
        vh::test::PowerCutVfs::Resume();
        ::unlink(temp->path("site.db-shm").c_str());
        site = Site::Current();
        ASSERT_TRUE(site) << Site::LastOpenError();
    }
};

// Runs one step, cuts the power as soon as it has returned, and reads the records back from the
// reopened site. The first switch performs the step and the second checks it; chunk carries the id
// between them and stays 0 for the steps that involve no chunk.
TEST_P(ArchiveManagerPowerCut, WhatTheStepRecordedOutlivesAPowerCutAsItReturns) {
    ArchiveManagerDS am(kJobId);
    // Records of the job made before the step, without a step of their own: the step
    // carries them to the disk.
    vh::site::ArchiveFileSpec spec;
    spec.id = 42;
    spec.jobId = kJobId;
    site->AddArchiveFile(spec);
    int64_t chunk = 0;
    GetNewChunkIdArgsDS_t na;
    na.jobId = kJobId;
    na.archFileId = 42;
    na.quenfieldId = 2;
    na.copyId = group.copyId;
    na.volumeId = lib.volumeIds[0];
    GetNewChunkIdRetDS_t nr;
    switch (GetParam().step) {
    case AmCutStep::kChunkOpening:
        // The chunk's first byte follows this step at once: its record must be there.
        ASSERT_EQ(0, am.getNewChunkId(&na, &nr));
        chunk = nr.chunkId;
        break;
    case AmCutStep::kChunkOnAnotherVolume: {
        // The next chunk, opened by the commit of the one before it on volume 0, begins
        // on volume 1 (volume 0 filled).
        int64_t next = 0;
        // This commit is only the preparation. The step under test is setVolumeIdForChunk on the
        // id the commit answered, so that id is what gets checked after the cut.
        commitChunk(am, lib.volumeIds[0], 1, {{42, 0, 0, 1000, 900, false}}, &next);
        SetVolumeIdForChunkArgsDS_t sv;
        sv.chunkId = next;
        sv.volumeId = lib.volumeIds[1];
        ASSERT_EQ(0, am.setVolumeIdForChunk(&sv));
        chunk = next;
        break;
    }
    case AmCutStep::kChunkCommit:
        chunk = commitChunk(am, lib.volumeIds[0], 1, {{42, 0, 0, 1000, 900, true}});
        break;
    case AmCutStep::kArchiveFileClose: {
        CloseAfileArgsDS_t c;
        c.archFileId = 42;
        c.copyId = group.copyId;
        c.LastChunkCreated = 3;
        c.totPhysicalSize = 5000;
        c.totLogicalSize = 4000;
        ASSERT_EQ(0, am.closeAfile(&c));
        break;
    }
    case AmCutStep::kStreamEnd: {
        // The stream end is reported through the job client, not the archive manager, but its
        // record belongs to the same site and must survive in the same way.
        TLJobClient jc;
        ASSERT_TRUE(jc.init("localhost", TLS_PLATFORMTYPE, kJobId));
        jc.streamComplete(12, TL_STREAM_STATUS_FAILED, false);
        break;
    }
    }
    CutAndReopen();
    // Holds for every step: the archive file was added without a durable step of its own, so it is
    // there only if the step took the earlier writes to disk along with its own.
    EXPECT_TRUE(site->ArchiveFile(42).known);
    switch (GetParam().step) {
    case AmCutStep::kChunkOpening: {
        vh::site::ChunkRecord rec;
        ASSERT_TRUE(site->Chunk(chunk, rec)) << "the opened chunk's record was lost";
        EXPECT_EQ(lib.volumeIds[0], rec.volumeId);
        // The opening alone must have been kept, and the chunk must not appear committed.
        EXPECT_EQ(0, rec.phase);
        break;
    }
    case AmCutStep::kChunkOnAnotherVolume: {
        vh::site::ChunkRecord rec;
        ASSERT_TRUE(site->Chunk(chunk, rec));
        EXPECT_EQ(lib.volumeIds[1], rec.volumeId) << "the chunk's file is on volume 1, its record names another";
        break;
    }
    case AmCutStep::kChunkCommit: {
        vh::site::ChunkRecord rec;
        ASSERT_TRUE(site->Chunk(chunk, rec));
        EXPECT_EQ(2, rec.phase);
        // The parts have to survive together with the phase, since a committed chunk without them
        // could not be found by archive file.
        EXPECT_EQ(1u, site->ChunkArchiveFiles(chunk).size());
        break;
    }
    case AmCutStep::kArchiveFileClose:
        EXPECT_TRUE(site->ArchiveFileCopy(42, group.copyId).closed);
        break;
    case AmCutStep::kStreamEnd:
        EXPECT_EQ(1u, site->StreamCompletions(kJobId).size());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ArchiveManagerPowerCut,
                         ::testing::Values(AmCutCase{"ChunkOpening", AmCutStep::kChunkOpening},
                                           AmCutCase{"ChunkOnAnotherVolume", AmCutStep::kChunkOnAnotherVolume},
                                           AmCutCase{"ChunkCommit", AmCutStep::kChunkCommit},
                                           AmCutCase{"ArchiveFileClose", AmCutStep::kArchiveFileClose},
                                           AmCutCase{"StreamEnd", AmCutStep::kStreamEnd}),
                         [](const ::testing::TestParamInfo<AmCutCase>& info) { return std::string(info.param.name); });
