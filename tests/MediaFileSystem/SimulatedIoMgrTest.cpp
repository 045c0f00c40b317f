// The simulated overlapped and non-overlapped read managers: every slot is read whole at
// its offset on a worker, its status and byte count set before WaitForIO returns, late or
// not; a slot never submitted reads as complete and empty; read failures of the file
// system become the slot's status; refused submissions leave their slots complete and
// empty and the next submission works; the managers come down cleanly with reads in
// flight.
#include "MediaFileSystem/SimulatedIoMgr.h"

#include "include/TLlog.h"
#include "platform/base/TlFaults.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vh {
namespace test {
namespace {

constexpr unsigned int kSlot = 131072;
constexpr size_t kFileSize = 300000;  // two whole slots and a short third

char SimulatedPatternByte(uint64_t i) { return static_cast<char>((i * 7) ^ (i >> 12)); }

std::string Pattern(uint64_t from, uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t k = 0; k < n; ++k) s[k] = SimulatedPatternByte(from + k);
    return s;
}

enum class Kind { Ovl, NonOvl };

const char* IoKindName(Kind kind) { return kind == Kind::Ovl ? "overlapped" : "non_overlapped"; }

class SimulatedIoMgrTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        vh::fs::ResetAll();
        path = site.path("SFILE_CONTAINER_001");
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        const std::string bytes = Pattern(0, kFileSize);
        ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
        params.iType = CFSInitParams::FS_TYPE_PLAIN;
        params.iSubType = -1;
        params.iMountPathID = 21;
        params.host.sPath = site.folder();
    }
    void TearDown() override {
        vh::base::SetSimIoReadDelayMs(0);
        vh::base::SetSimIoSubmitFault(0, 0);
        vh::base::SetThreadPoolInitFault(false);
        // Slots go before the file object they read through.
        ovl.reset();
        nonOvl.reset();
        CAsyncIoManager2::Close(ifc);
        vh::fs::ResetAll();
    }

    // The manager of the test's kind, initialised; null when its initialisation failed.
    CAsyncIoManager2* Manager(Kind kind, unsigned long long threads = 4) {
        if (kind == Kind::Ovl) {
            ovl.reset(new CSimulatedIoOvlMgr);
            if (ovl->InitializeMgr(nullptr, &logDef, kSlot, threads) != 0) return nullptr;
            ovl->SetFSInitParams(params);
            return ovl.get();
        }
        nonOvl.reset(new CSimulatedIoNonOvlMgr);
        if (nonOvl->InitializeMgr(nullptr, &logDef, kSlot, threads, threads) != 0) return nullptr;
        nonOvl->SetFSInitParams(params);
        return nonOvl.get();
    }
    CAsyncIoManager2* Manager() { return Manager(GetParam()); }

    // A slot of `mgr` set up to read the test file at `offset`, the way the look-ahead
    // reader prepares it for that kind of manager.
    IoSlot* Slot(CAsyncIoManager2* mgr, unsigned long long offset) {
        IoSlot* slot = mgr->AllocateSlot(21);
        if (slot == nullptr) return nullptr;
        slot->pszFileName = path.c_str();
        slot->llOffset = offset;
        if (mgr->GetIoMgrType() == 3) {
            if (ifc == nullptr) {
                EXPECT_FALSE(mgr->OpenForAsyncRead(path.c_str(), params, &ifc).IsError());
            }
            slot->pIfc = ifc;
        }
        return slot;
    }

    // What the slot must hold once read at its offset.
    static void ExpectRead(IoSlot* slot) {
        ASSERT_EQ(0, slot->WaitForIO(true));
        EXPECT_TRUE(slot->bComplete);
        EXPECT_FALSE(slot->status.IsError()) << slot->status.AsString();
        const uint64_t expected = std::min<uint64_t>(kSlot, kFileSize - slot->llOffset);
        ASSERT_EQ(static_cast<long long>(expected), slot->llBytesRead) << "offset " << slot->llOffset;
        EXPECT_TRUE(std::string(slot->pBuffer, expected) == Pattern(slot->llOffset, expected))
            << "bytes at offset " << slot->llOffset;
    }

    static void ExpectCompleteAndEmpty(IoSlot* slot, bool withError) {
        EXPECT_EQ(0, slot->WaitForIO(false)) << "a slot that is not read must not hold up its reader";
        EXPECT_TRUE(slot->bComplete);
        EXPECT_EQ(0, slot->llBytesRead);
        EXPECT_EQ(withError, slot->status.IsError()) << slot->status.AsString();
    }

    int Submit(CAsyncIoManager2* mgr, std::vector<IoSlot*> slots) {
        if (mgr->GetIoMgrType() == 3) return static_cast<CSimulatedIoNonOvlMgr*>(mgr)->SubmitRead(slots, false, nullptr);
        for (IoSlot* slot : slots) {
            const int rc = mgr->SubmitRead(slot, 0, false, nullptr);
            if (rc != 0) return rc;
        }
        return 0;
    }

    TempSite site;
    std::string path;
    CFSInitParams params;
    _TlLogDef logDef{};
    CFileInterface* ifc = nullptr;
    std::unique_ptr<CSimulatedIoOvlMgr> ovl;
    std::unique_ptr<CSimulatedIoNonOvlMgr> nonOvl;
};

TEST_P(SimulatedIoMgrTest, ManagersReportTheirTypes) {
    EXPECT_EQ(GetParam() == Kind::Ovl ? 2 : 3, Manager()->GetIoMgrType());
}

// Completions on time and late: the reader's wait returns only once the bytes are in.
TEST_P(SimulatedIoMgrTest, EverySlotIsReadWholeAtItsOffsetBeforeTheWaitReturns) {
    for (unsigned delayMs : {0u, 30u}) {
        SCOPED_TRACE("delay " + std::to_string(delayMs));
        vh::base::SetSimIoReadDelayMs(delayMs);
        CAsyncIoManager2* mgr = Manager();
        ASSERT_NE(nullptr, mgr);
        std::vector<IoSlot*> slots = {Slot(mgr, 0), Slot(mgr, kSlot), Slot(mgr, 2ull * kSlot)};
        ASSERT_EQ(0, Submit(mgr, slots));
        // The last slot meets the end of the file: a short read, not an error.
        for (IoSlot* slot : slots) ExpectRead(slot);
        EXPECT_EQ(3u, mgr->GetBusySlots());
        for (IoSlot* slot : slots) mgr->FreeSlot(slot);
        EXPECT_EQ(0u, mgr->GetBusySlots());
    }
}

TEST_P(SimulatedIoMgrTest, AnUnsubmittedSlotReadsAsCompleteWithNoBytes) {
    CAsyncIoManager2* mgr = Manager();
    IoSlot* slot = Slot(mgr, 0);
    ASSERT_NE(nullptr, slot);
    ExpectCompleteAndEmpty(slot, false);
    EXPECT_EQ(0, slot->WaitForIO(true));
    mgr->FreeSlot(slot);
}

TEST_P(SimulatedIoMgrTest, ARefusedSubmissionLeavesItsSlotsCompleteAndEmptyAndTheNextWorks) {
    CAsyncIoManager2* mgr = Manager();
    vh::base::SetSimIoSubmitFault(1, 1);
    IoSlot* first = Slot(mgr, 0);
    IoSlot* second = Slot(mgr, kSlot);
    IoSlot* third = Slot(mgr, 2ull * kSlot);
    ASSERT_EQ(0, Submit(mgr, {first}));
    EXPECT_NE(0, Submit(mgr, {second, third}));
    ExpectRead(first);
    ExpectCompleteAndEmpty(second, true);
    if (GetParam() == Kind::NonOvl) ExpectCompleteAndEmpty(third, true);  // one call, refused whole
    // The refusal was one; the same slots are read by the next submission.
    ASSERT_EQ(0, Submit(mgr, {second, third}));
    ExpectRead(second);
    ExpectRead(third);
    for (IoSlot* slot : {first, second, third}) mgr->FreeSlot(slot);
}

TEST_P(SimulatedIoMgrTest, AReadFailureOfTheFileSystemIsTheSlotsStatus) {
    CAsyncIoManager2* mgr = Manager();
    IoSlot* slot = Slot(mgr, kSlot);
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Read;
    fault.pathPart = "SFILE_CONTAINER_001";
    fault.errNo = EIO;
    const int id = vh::fs::InjectFault(fault);
    ASSERT_EQ(0, Submit(mgr, {slot}));
    ASSERT_EQ(0, slot->WaitForIO(true));
    EXPECT_TRUE(slot->status.IsError());
    EXPECT_EQ(1u, vh::fs::FaultHits(id));
    // The fault was one read: the same slot reads again.
    ASSERT_EQ(0, Submit(mgr, {slot}));
    ExpectRead(slot);
    mgr->FreeSlot(slot);
}

TEST_P(SimulatedIoMgrTest, AReadLargerThanTheSlotIsRefused) {
    CAsyncIoManager2* mgr = Manager();
    IoSlot* slot = Slot(mgr, 0);
    EXPECT_NE(0, mgr->SubmitRead(slot, kSlot + 1, false, nullptr));
    ExpectCompleteAndEmpty(slot, true);
    // A read of part of the slot (the head of a container) reads just that.
    ASSERT_EQ(0, mgr->SubmitRead(slot, 4096, false, nullptr));
    ASSERT_EQ(0, slot->WaitForIO(true));
    EXPECT_EQ(4096, slot->llBytesRead);
    EXPECT_TRUE(std::string(slot->pBuffer, 4096) == Pattern(0, 4096));
    mgr->FreeSlot(slot);
}

TEST_P(SimulatedIoMgrTest, AManagerWhosePoolCannotStartIsNotInitialised) {
    vh::base::SetThreadPoolInitFault(true);
    EXPECT_EQ(nullptr, Manager());
    CAsyncIoManager2* mgr = GetParam() == Kind::Ovl ? static_cast<CAsyncIoManager2*>(ovl.get()) : nonOvl.get();
    EXPECT_FALSE(mgr->IsInitialized());
    EXPECT_EQ(nullptr, mgr->AllocateSlot(21));
}

// Late completions still queued or running when the manager is taken down: it waits for
// them (the slots' buffers must outlive the reads) and frees every slot.
TEST_P(SimulatedIoMgrTest, TakingTheManagerDownWithReadsInFlightIsClean) {
    vh::base::SetSimIoReadDelayMs(40);
    CAsyncIoManager2* mgr = Manager(GetParam(), 2);
    std::vector<IoSlot*> slots;
    for (int i = 0; i < 6; ++i) slots.push_back(Slot(mgr, static_cast<unsigned long long>(i % 3) * kSlot));
    ASSERT_EQ(0, Submit(mgr, slots));
    if (GetParam() == Kind::Ovl) {
        EXPECT_EQ(0, ovl->DeInitializeMgr());
    } else {
        EXPECT_EQ(0, nonOvl->DeInitializeMgr());
    }
    EXPECT_FALSE(mgr->IsInitialized());
}

// Many readers of one container at once: each slot gets its own offset's bytes, whether
// the manager opens the file per slot or all slots share one file object.
TEST_P(SimulatedIoMgrTest, ConcurrentSubmissionsOfOneContainerEachReadTheirOwnBytes) {
    vh::base::SetSimIoReadDelayMs(1);
    CAsyncIoManager2* mgr = Manager(GetParam(), 8);
    std::vector<IoSlot*> slots;
    for (int i = 0; i < 24; ++i) {
        // Offsets the overlapped manager may take anywhere; the others in whole slots.
        const unsigned long long offset =
            GetParam() == Kind::Ovl ? static_cast<unsigned long long>(i) * 9973 : static_cast<unsigned long long>(i % 3) * kSlot;
        slots.push_back(Slot(mgr, offset));
    }
    for (IoSlot* slot : slots) ASSERT_EQ(0, Submit(mgr, {slot}));
    for (IoSlot* slot : slots) ExpectRead(slot);
    for (IoSlot* slot : slots) mgr->FreeSlot(slot);
}

TEST(SimulatedIoOvlMgrTest, ASlotWithoutAPathIsRefused) {
    _TlLogDef logDef{};
    CSimulatedIoOvlMgr mgr;
    ASSERT_EQ(0, mgr.InitializeMgr(nullptr, &logDef, kSlot, 2));
    IoSlot* slot = mgr.AllocateSlot(21);
    EXPECT_NE(0, mgr.SubmitRead(slot, 0, false, nullptr));
    EXPECT_EQ(0, slot->WaitForIO(false));
    EXPECT_TRUE(slot->status.IsError());
    mgr.FreeSlot(slot);
}

TEST(SimulatedIoNonOvlMgrTest, ASlotWithoutAFileObjectIsRefusedWithTheWholeSubmission) {
    _TlLogDef logDef{};
    CSimulatedIoNonOvlMgr mgr;
    ASSERT_EQ(0, mgr.InitializeMgr(nullptr, &logDef, kSlot, 2, 4));
    std::vector<IoSlot*> slots = {mgr.AllocateSlot(21), mgr.AllocateSlot(21)};
    EXPECT_NE(0, mgr.SubmitRead(slots, false, nullptr));
    for (IoSlot* slot : slots) {
        EXPECT_EQ(0, slot->WaitForIO(false));
        EXPECT_EQ(0, slot->llBytesRead);
        EXPECT_TRUE(slot->status.IsError());
        mgr.FreeSlot(slot);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimulatedIoMgrTest, ::testing::Values(Kind::Ovl, Kind::NonOvl),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(IoKindName(info.param));
                         });

}  // namespace
}  // namespace test
}  // namespace vh
