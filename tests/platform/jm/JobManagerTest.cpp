/*
 * Drives the job manager's client classes against the fixture's site and then reads the site back
 * to see what the calls left there. A client is initialised first, arguments are streamed into it
 * with <<, and the next cause or event call takes them along. Faults set on the site by operation
 * name make chosen calls fail. The remaining tests look up operation types, client ids and
 * application parameters, and send a serialised XML request through its handler.
 */
#include <gtest/gtest.h>

#include "platform/jm/AppManager.h"
#include "platform/jm/JobManager.h"
#include "platform/jm/XMLMessage.h"
#include "platform/site/Site.h"
#include "tests/support/SiteFixture.h"

class JobManagerTest : public vh::test::SiteFixture {};

TEST_F(JobManagerTest, PendingCausesCarryTheirArgumentsPerJob) {
    TLJobClient jc;
    ASSERT_TRUE(jc.init("localhost", TLS_PLATFORMTYPE, 0));
    jc << "filer1" << "vhhost";
    std::vector<long long> jobs{kJobId, kJobId + 1};
    // The list decides which jobs get the cause, not the client's own job, which is 0 here. One
    // cause is stored for each list entry, in list order.
    ASSERT_TRUE(jc.setPendingCause(0x28000027, &jobs, false, 300, 0, 0, 0, false, 0, 0, 0, 0));
    EXPECT_EQ(0u, jc.argumentCount());  // the arguments went with the cause

    auto causes = site->PendingCauses();
    ASSERT_EQ(2u, causes.size());
    EXPECT_EQ(kJobId, causes[0].jobId);
    EXPECT_EQ(kJobId + 1, causes[1].jobId);
    EXPECT_EQ(0x28000027, causes[0].code);
    EXPECT_EQ(300, causes[0].type);
    // Streamed arguments are stored as type:value and joined with a bar, in the order they were
    // streamed. A string gets type 11, and the unsigned 42 of the next test becomes 6:42.
    EXPECT_EQ("11:filer1|11:vhhost", causes[0].args);

    // No list: the client's current job.
    jc.setJobID(77);
    ASSERT_TRUE(jc.setPendingCause(5, static_cast<std::vector<long long>*>(nullptr), false, 200));
    EXPECT_EQ(1u, site->PendingCauses(77).size());
}

TEST_F(JobManagerTest, PendingCauseWithEventAndMajorEvents) {
    TLJobClient jc;
    ASSERT_TRUE(jc.init("localhost", TLS_PLATFORMTYPE, kJobId));
    jc << "path" << 42u;
    // One call writes two records: the cause, marked as having an event, and an event whose code
    // is the last argument. The streamed arguments must reach the event too.
    ASSERT_TRUE(jc.setPendingCauseAndEvent(0x28000041, 6, 0, false, 300, false, 0, 0, 0, 0x3E0003D3));
    auto causes = site->PendingCauses(kJobId);
    ASSERT_EQ(1u, causes.size());
    EXPECT_TRUE(causes[0].withEvent);
    auto events = site->Events(kJobId);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0x3E0003D3, events[0].code);
    EXPECT_EQ("11:path|6:42", events[0].args);

    EvEvent ev;
    ev << "stuck";
    // An EvEvent needs no job client: the job comes with the call, so this event joins the one
    // already stored for kJobId.
    EXPECT_TRUE(ev.MajorEvent(0x2800004A, kJobId));
    EXPECT_EQ(2u, site->Events(kJobId).size());
}

TEST_F(JobManagerTest, StatesCommitsAndStreamCompletionAreRecorded) {
    TLJobClient jc;
    ASSERT_TRUE(jc.init("localhost", TLS_PLATFORMTYPE, kJobId));
    std::vector<long long> jobs{kJobId};
    ASSERT_TRUE(jc.setJobState(TL_JOB_STATE_WAITING, &jobs, false));
    EXPECT_EQ(TL_JOB_STATE_WAITING, site->Job(kJobId).state);
    // The return value is not looked at, so the site's record is what shows that the completion
    // arrived.
    jc.streamComplete(12, TL_STREAM_STATUS_FAILED, false);
    auto sc = site->StreamCompletions(kJobId);
    ASSERT_EQ(1u, sc.size());
    EXPECT_EQ(12, sc[0].resvId);
    EXPECT_EQ(2, sc[0].status);

    TLBkpJobClient bk;
    ASSERT_TRUE(bk.init("localhost", kJobId, 12, TLS_PLATFORMTYPE, true, "token"));
    // setChunkCommitted takes no arguments, so the chunk has to be described first. After the
    // commit and updateInfo together there must still be only one commit record.
    bk.setChunkInfo(5, 7, 1000, 900);
    ASSERT_TRUE(bk.setChunkCommitted());
    ASSERT_TRUE(bk.updateInfo(false, nullptr));
    auto commits = site->ChunkCommits(kJobId);
    ASSERT_EQ(1u, commits.size());
    EXPECT_EQ(5, commits[0].chunkId);
}

TEST_F(JobManagerTest, FaultsMakeTheCallsFail) {
    TLJobClient jc;
    // The arguments after the code are how many calls to let through and how many to fail: with 0
    // and 1 the first init fails and the second succeeds.
    site->SetFault("jm.init", 1, 0, 1);
    EXPECT_FALSE(jc.init("localhost", TLS_PLATFORMTYPE, 0));
    ASSERT_TRUE(jc.init("localhost", TLS_PLATFORMTYPE, 0));
    // Letting one call through and failing one stores causes 1 and 3. The failed cause 2 leaves no
    // record, so index 1 holds code 3.
    site->SetFault("jm.setPendingCause", 1, 1, 1);
    std::vector<long long> jobs{kJobId};
    EXPECT_TRUE(jc.setPendingCause(1, &jobs, false, 300));
    EXPECT_FALSE(jc.setPendingCause(2, &jobs, false, 300));
    EXPECT_TRUE(jc.setPendingCause(3, &jobs, false, 300));
    auto causes = site->PendingCauses(kJobId);
    ASSERT_EQ(2u, causes.size());
    EXPECT_EQ(3, causes[1].code);
}

TEST_F(JobManagerTest, JobQueryAnswersTheOperationType) {
    vh::site::JobSpec j;
    j.jobId = 55;
    j.opType = 14;
    site->AddJob(j);
    TLJobQuery q;
    q.setPlatformType(TLS_PLATFORMTYPE);
    // TLJobQuery answers non-zero for success and 0 for failure, the reverse of the TLClient calls
    // in the next test.
    ASSERT_NE(0, q.init("localhost"));
    TLOpType t = 1;
    EXPECT_NE(0, q.getOpTypeForJob(55, t));
    EXPECT_EQ(14, t);
    EXPECT_EQ(0, q.getOpTypeForJob(56, t));
}

TEST_F(JobManagerTest, ClientIdsAndAppParameters) {
    site->SetClientId("vhclient", 9);
    TLClient c("vhclient");
    int id = 0;
    ASSERT_EQ(0, c.getClientId(id));
    EXPECT_EQ(9, id);
    TLClient other("newclient");
    // An unknown name is not an error: the client is given an id, here 10, one above the 9 set for
    // vhclient.
    ASSERT_EQ(0, other.getClientId(id));
    EXPECT_EQ(10, id);
    TLClient byId(static_cast<int64_t>(9));
    std::string name;
    ASSERT_EQ(0, byId.getClientName(name));
    EXPECT_EQ("vhclient", name);

    TLGlobalParam gp;
    std::string text;
    // Without parameters for the application the call fails. Once they are set, the numbers come
    // back as text.
    EXPECT_NE(0, gp.getChunkSizeMB(1, text));
    site->SetAppParams(1, 2048, 120);
    ASSERT_EQ(0, gp.getChunkSizeMB(1, text));
    EXPECT_EQ("2048", text);
    ASSERT_EQ(0, gp.getUpdateIntervalSec(1, text));
    EXPECT_EQ("120", text);
}

TEST_F(JobManagerTest, XmlRequestsAreSerialisedEscapedAndRecorded) {
    App::SetClientPropertiesRequest req;
    req.addClient(TlEntities::GenericEntity(9, "client<\"&>"));
    req.addRegistryKey(App::RegistryKeyInfo("DisableStorageAccelerator", "QuenhostDB.Client", "BOOLEAN", "true", 0, 1, 0));
    std::string xml = req.toXML();
    EXPECT_NE(std::string::npos, xml.find("clientName=\"client&lt;&quot;&amp;&gt;\""));
    EXPECT_NE(std::string::npos, xml.find("name=\"DisableStorageAccelerator\""));
    XMLHandler h;
    std::string reply;
    ASSERT_EQ(0, h.handleXMLReq(1, 0x1EF732AF, xml, reply, "", 0));
    ASSERT_EQ(1u, site->XmlRequests().size());
    EXPECT_EQ(xml, site->XmlRequests()[0]);
    site->SetFault("jm.handleXMLReq", 17, 0, 1);
    // The handler returns the injected code itself, 17.
    EXPECT_EQ(17, h.handleXMLReq(1, 0x1EF732AF, xml, reply, "", 0));
}
