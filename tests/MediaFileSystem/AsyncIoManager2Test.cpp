// The asynchronous block reader: whole-block reads into aligned slots (with direct I/O on
// a real file system, falling back where it is refused), waits, cancellation, the slot
// pool, file-object opens and the event mode that derived managers run on worker threads.
#include "tests/support/TestPaths.h"
#include "MediaFileSystem/AsyncIoManager2.h"

#include "include/TLlog.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlFaults.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned int kMiB = 1024 * 1024;

// Byte i of a test file: varies within and across 4 KiB pages, so a read from a wrong
// offset or a stale buffer shows.
unsigned char PatternByte(uint64_t i) { return static_cast<unsigned char>((i * 7) ^ (i >> 12)); }

bool WritePatternFile(const std::string& path, uint64_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<unsigned char> buf(64 * 1024);
    uint64_t done = 0;
    while (done < size) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
        for (size_t k = 0; k < n; ++k) buf[k] = PatternByte(done + k);
        if (std::fwrite(buf.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
        done += n;
    }
    return std::fclose(f) == 0;
}

// First byte in [0, n) of `data` (file offset `offset`) that differs from the pattern,
// or -1.
long long FirstMismatch(const char* data, uint64_t offset, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        if (static_cast<unsigned char>(data[k]) != PatternByte(offset + k)) return static_cast<long long>(k);
    }
    return -1;
}

bool IsTmpfs(const std::string& dir) {
    struct statfs st;
    return ::statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

bool IsWritableDir(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// A fresh folder on a disk-backed file system (direct I/O is a property of the file
// system, and the test working folder may be on tmpfs): the working folder, the build
// folder or /var/tmp, whichever is not tmpfs first. Empty when there is none.
std::string MakeRealFsFolder() {
    char cwd[4096];
    std::vector<std::string> candidates;
    if (::getcwd(cwd, sizeof cwd) != nullptr) candidates.emplace_back(cwd);
    candidates.emplace_back(vh::test::TestBinaryDir());
    candidates.emplace_back("/var/tmp");
    for (const std::string& base : candidates) {
        if (!IsWritableDir(base) || IsTmpfs(base)) continue;
        std::string templ = base + "/aiotest.XXXXXX";
        if (::mkdtemp(&templ[0]) != nullptr) return templ;
    }
    return std::string();
}

// Whether the file system under `path` accepts a direct-I/O open at all.
bool AcceptsDirectIO(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool HasDirectFlag(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

class AsyncIoManager2Test : public ::testing::Test {
protected:
    void SetUp() override {
        InitTLlog(&m_logDef, "AIOTEST    ", "nAIOTEST", static_cast<long>(::getpid()));
        vh::base::ResetTlAssertFailureCount();
    }
    void TearDown() override {
        for (int fd : m_fds) CAsyncIoManager2::Close(fd);
        for (const std::string& f : m_files) ::unlink(f.c_str());
        if (!m_dir.empty()) ::rmdir(m_dir.c_str());
    }

    // A pattern file of `size` bytes on a disk-backed file system.
    std::string RealFile(uint64_t size) {
        if (m_dir.empty()) m_dir = MakeRealFsFolder();
        if (m_dir.empty()) return std::string();
        std::string path = m_dir + "/container" + std::to_string(m_files.size());
        if (!WritePatternFile(path, size)) return std::string();
        m_files.push_back(path);
        return path;
    }

    int OpenNative(CAsyncIoManager2& mgr, const std::string& path, bool direct) {
        int err = 0;
        int fd = mgr.OpenForNativeAsyncRead(path.c_str(), direct, &err);
        EXPECT_GE(fd, 0) << "open " << path << ": " << std::strerror(err);
        EXPECT_EQ(err, 0);
        if (fd >= 0) m_fds.push_back(fd);
        return fd;
    }

    _TlLogDef m_logDef{};
    std::string m_dir;
    std::vector<std::string> m_files;
    std::vector<int> m_fds;
};

// ---------------------------------------------------------------------------------------
// Native reads
// ---------------------------------------------------------------------------------------

TEST_F(AsyncIoManager2Test, ReadsWholeBlocksWithDirectIOOnADiskFileSystem) {
    // Three full blocks, a short one at the end, and one block past the end.
    const uint64_t fileSize = 3ull * kMiB + 5000;
    std::string path = RealFile(fileSize);
    if (path.empty()) GTEST_SKIP() << "no disk-backed writable folder";

    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, kMiB), 0);
    int fd = OpenNative(mgr, path, true);
    ASSERT_GE(fd, 0);
    if (AcceptsDirectIO(path)) {
        EXPECT_TRUE(HasDirectFlag(fd)) << "direct I/O was accepted but not used";
    }

    struct Expect {
        uint64_t offset;
        long long bytes;
    };
    const std::vector<Expect> table = {
        {0, kMiB}, {1ull * kMiB, kMiB}, {2ull * kMiB, kMiB}, {3ull * kMiB, 5000}, {4ull * kMiB, 0},
    };
    std::vector<IoSlot*> slots;
    for (const Expect& e : table) {
        IoSlot* s = mgr.AllocateSlot(0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s->pBuffer) % AIO_BUFFER_ALIGNMENT, 0u);
        EXPECT_EQ(s->uBufSize, kMiB);
        s->fd = fd;
        s->llOffset = e.offset;
        s->pszFileName = path.c_str();
        // The size only has to fit: the whole buffer is read all the same.
        ASSERT_EQ(mgr.SubmitRead(s, 4096, false, nullptr), 0) << "offset " << e.offset;
        slots.push_back(s);
    }
    // All in flight together; picked up in reverse order.
    for (size_t i = slots.size(); i-- > 0;) {
        IoSlot* s = slots[i];
        EXPECT_EQ(s->WaitForIO(true), 0);
        EXPECT_TRUE(s->bComplete);
        EXPECT_FALSE(s->status.IsError()) << s->status.AsString();
        EXPECT_EQ(s->llBytesRead, table[i].bytes) << "offset " << table[i].offset;
        EXPECT_EQ(FirstMismatch(s->pBuffer, table[i].offset, static_cast<uint64_t>(s->llBytesRead)), -1)
            << "offset " << table[i].offset;
        EXPECT_GE(s->tiElapsed.AsSeconds(), 0.0);
    }
    for (IoSlot* s : slots) mgr.FreeSlot(s);
    EXPECT_EQ(mgr.GetBusySlots(), 0u);
    EXPECT_EQ(mgr.GetMaxSlots(), table.size());
}

// Files on file systems that refuse direct I/O (tmpfs before Linux 6.6, /proc) are read
// through the page cache instead of failing to open.
TEST_F(AsyncIoManager2Test, FallsBackToPlainReadsWhereDirectIOIsRefused) {
    std::vector<std::string> paths;
    const std::string shm = "/dev/shm";
    if (IsWritableDir(shm) && IsTmpfs(shm)) {
        std::string path = shm + "/aiotest." + std::to_string(::getpid());
        ASSERT_TRUE(WritePatternFile(path, 2ull * 4096 + 100));
        m_files.push_back(path);
        if (!AcceptsDirectIO(path)) paths.push_back(path);
    }
    if (!AcceptsDirectIO("/proc/version")) paths.push_back("/proc/version");
    if (paths.empty()) GTEST_SKIP() << "no file system here refuses direct I/O";

    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // What a plain read sees.
        std::string expect;
        {
            int pfd = ::open(path.c_str(), O_RDONLY);
            ASSERT_GE(pfd, 0);
            char buf[4096];
            ssize_t n = ::pread(pfd, buf, sizeof buf, 0);
            ::close(pfd);
            ASSERT_GT(n, 0);
            expect.assign(buf, static_cast<size_t>(n));
        }

        CAsyncIoManager2 mgr;
        ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 4096), 0);
        int fd = OpenNative(mgr, path, true);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(HasDirectFlag(fd));

        IoSlot* s = mgr.AllocateSlot(0);
        ASSERT_NE(s, nullptr);
        s->fd = fd;
        s->llOffset = 0;
        ASSERT_EQ(mgr.SubmitRead(s, 0, false, nullptr), 0);
        ASSERT_EQ(s->WaitForIO(true), 0);
        EXPECT_FALSE(s->status.IsError()) << s->status.AsString();
        ASSERT_EQ(s->llBytesRead, static_cast<long long>(expect.size()));
        EXPECT_EQ(std::string(s->pBuffer, expect.size()), expect);
        mgr.FreeSlot(s);
    }
}

TEST_F(AsyncIoManager2Test, NativeOpenOfAMissingFileGivesErrno) {
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(nullptr, &m_logDef, 4096), 0);
    for (bool direct : {false, true}) {
        int err = 0;
        EXPECT_EQ(mgr.OpenForNativeAsyncRead("no/such/container", direct, &err), -1);
        EXPECT_EQ(err, ENOENT);
        EXPECT_EQ(mgr.OpenForNativeAsyncRead("no/such/container", direct, nullptr), -1);
    }
}

// Refused submissions: the slot stays complete (a wait returns at once) and its result
// cannot be taken for data of the new offset, even after an earlier successful read.
TEST_F(AsyncIoManager2Test, RefusedSubmissionsLeaveACompleteSlotWithoutData) {
    const unsigned int block = 65536;
    std::string path = RealFile(4ull * block);
    if (path.empty()) GTEST_SKIP() << "no disk-backed writable folder";

    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, block), 0);
    int fd = OpenNative(mgr, path, true);
    ASSERT_GE(fd, 0);

    struct Case {
        const char* name;
        uint64_t offset;
        unsigned int readSize;
        bool withFd;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"offset not on a block boundary", 2ull * block + 512, 4096, true, "Invalid read size provided. ReadSize=4096, BufSize=65536"},
        {"read larger than the buffer", 2ull * block, block + 1, true, "Invalid read size provided. ReadSize=65537, BufSize=65536"},
        {"no descriptor", 2ull * block, 0, false, "Error: Invalid slot handle."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::test::ClearCapturedLog();
        IoSlot* s = mgr.AllocateSlot(0);
        ASSERT_NE(s, nullptr);
        // A good read first, so stale bytes are there to be mistaken.
        s->fd = fd;
        s->llOffset = 0;
        ASSERT_EQ(mgr.SubmitRead(s, 0, false, nullptr), 0);
        ASSERT_EQ(s->WaitForIO(true), 0);
        ASSERT_EQ(s->llBytesRead, block);

        s->fd = c.withFd ? fd : INVALID_AIO_FD;
        s->llOffset = c.offset;
        EXPECT_EQ(mgr.SubmitRead(s, c.readSize, false, nullptr), -1);
        EXPECT_TRUE(s->IsComplete());
        EXPECT_EQ(s->WaitForIO(false), 0);
        EXPECT_EQ(s->WaitForIO(true), 0);  // returns at once: nothing is in flight
        EXPECT_EQ(s->llBytesRead, 0);
        EXPECT_TRUE(s->status.IsError());
        EXPECT_TRUE(vh::test::LogContains(c.logLine)) << c.logLine;
        mgr.FreeSlot(s);
    }
    // The missing descriptor reads as an invalid handle.
    IoSlot* s = mgr.AllocateSlot(0);
    EXPECT_EQ(mgr.SubmitRead(s, 0, false, nullptr), -1);
    EXPECT_TRUE(FXErrorUtil::IsWin32(s->status, 6)) << s->status.AsString();
    mgr.FreeSlot(s);
    EXPECT_EQ(mgr.GetBusySlots(), 0u);
}

TEST_F(AsyncIoManager2Test, ReadErrorsShowInTheStatusAfterTheWait) {
    // A descriptor open for writing only: the read starts and fails with EBADF.
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 4096), 0);
    int fd = ::open("wo.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    m_fds.push_back(fd);
    IoSlot* s = mgr.AllocateSlot(0);
    s->fd = fd;
    int rc = mgr.SubmitRead(s, 0, false, nullptr);
    EXPECT_EQ(s->WaitForIO(true), 0);  // a failed read is complete too
    EXPECT_TRUE(s->bComplete);
    if (rc == 0) {
        EXPECT_TRUE(FXErrorUtil::IsErrNo(s->status, EBADF)) << s->status.AsString();
    }
    EXPECT_TRUE(s->status.IsError());
    EXPECT_EQ(s->llBytesRead, 0);
    mgr.FreeSlot(s);
}

// A pipe keeps a native read in flight until the test writes to it.
class PipeRead : public AsyncIoManager2Test {
protected:
    void SetUp() override {
        AsyncIoManager2Test::SetUp();
        ASSERT_EQ(::pipe(m_pipe), 0);
        m_fds.push_back(m_pipe[0]);
        m_fds.push_back(m_pipe[1]);
    }
    void Feed(size_t n) {
        std::string data(n, 'x');
        ASSERT_EQ(::write(m_pipe[1], data.data(), n), static_cast<ssize_t>(n));
    }
    int m_pipe[2] = {-1, -1};
};

TEST_F(PipeRead, PollingAndCancellingANativeReadInFlight) {
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 4096), 0);
    IoSlot* s = mgr.AllocateSlot(0);
    s->fd = m_pipe[0];
    ASSERT_EQ(mgr.SubmitRead(s, 0, false, nullptr), 0);

    EXPECT_EQ(s->WaitForIO(false), 1);
    EXPECT_FALSE(s->bComplete);
    EXPECT_FALSE(s->IsComplete());
    EXPECT_EQ(s->CancelIO(), -1);  // a native read cannot be cancelled
    // A second submission of a slot in flight is refused and leaves the read alone.
    EXPECT_EQ(mgr.SubmitRead(s, 0, false, nullptr), -1);
    EXPECT_FALSE(s->bComplete);

    Feed(100);
    EXPECT_EQ(s->WaitForIO(true), 0);
    EXPECT_TRUE(s->bComplete);
    EXPECT_FALSE(s->status.IsError()) << s->status.AsString();
    EXPECT_EQ(s->llBytesRead, 100);
    EXPECT_EQ(s->pBuffer[0], 'x');
    EXPECT_EQ(s->CancelIO(), 0);
    mgr.FreeSlot(s);
}

// Giving a slot back (or taking the manager down) with a read in flight returns only once
// that read can no longer land in the buffer: it either ended with the data or was
// dropped before it started, leaving the data in the pipe.
TEST_F(PipeRead, FreeSlotAndDeInitializeEndTheReadInFlight) {
    ASSERT_EQ(::fcntl(m_pipe[0], F_SETFL, ::fcntl(m_pipe[0], F_GETFL) | O_NONBLOCK), 0);
    for (bool viaDeInit : {false, true}) {
        SCOPED_TRACE(viaDeInit ? "DeInitializeMgr" : "FreeSlot");
        vh::test::ClearCapturedLog();
        CAsyncIoManager2 mgr;
        ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 4096), 0);
        IoSlot* s = mgr.AllocateSlot(0);
        // A blocking twin of the read end keeps the read waiting for data.
        int rfd = ::open(("/proc/self/fd/" + std::to_string(m_pipe[0])).c_str(), O_RDONLY);
        ASSERT_GE(rfd, 0);
        s->fd = rfd;
        ASSERT_EQ(mgr.SubmitRead(s, 0, false, nullptr), 0);
        ASSERT_EQ(s->WaitForIO(false), 1);

        // The feeder writes once the give-back has begun.
        std::atomic<int> order{0};
        std::atomic<int> fedAt{0};
        std::atomic<bool> started{false};
        std::thread feeder([&] {
            if (viaDeInit) {
                while (!vh::test::LogContains("DeInitializing AsynMgr. Slots: Busy=1, Max=1, Curr=1")) {
                    std::this_thread::yield();
                }
            } else {
                while (!started) std::this_thread::yield();
            }
            fedAt = ++order;
            Feed(10);
        });
        bool gotData = false;
        if (viaDeInit) {
            EXPECT_EQ(mgr.DeInitializeMgr(), 0);
            EXPECT_FALSE(mgr.IsInitialized());
        } else {
            started = true;
            mgr.FreeSlot(s);
            EXPECT_TRUE(s->bComplete);
            gotData = !s->status.IsError();
            if (gotData) {
                EXPECT_EQ(s->llBytesRead, 10);
            } else {
                EXPECT_TRUE(FXErrorUtil::IsErrNo(s->status, ECANCELED)) << s->status.AsString();
                EXPECT_EQ(s->llBytesRead, 0);
            }
        }
        const int returnedAt = ++order;
        feeder.join();
        char rest[64];
        const ssize_t left = ::read(m_pipe[0], rest, sizeof rest);
        if (left == 10) {
            EXPECT_FALSE(gotData);  // dropped: the data is still there
        } else {
            EXPECT_LT(fedAt.load(), returnedAt) << "returned while the read was still waiting";
            if (!viaDeInit) {
                EXPECT_TRUE(gotData);
            }
        }
        ::close(rfd);
        EXPECT_EQ(mgr.GetBusySlots(), viaDeInit ? 1u : 0u);  // counts survive DeInitializeMgr
    }
}

// ---------------------------------------------------------------------------------------
// The slot pool
// ---------------------------------------------------------------------------------------

TEST_F(AsyncIoManager2Test, FreedSlotsAreHandedOutAgainFirstInCreationOrder) {
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 8192), 0);
    IoSlot* a = mgr.AllocateSlot(7);
    IoSlot* b = mgr.AllocateSlot(7);
    IoSlot* c = mgr.AllocateSlot(7);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(mgr.GetMaxSlots(), 3u);
    EXPECT_EQ(mgr.GetBusySlots(), 3u);
    for (IoSlot* s : {a, b, c}) {
        EXPECT_TRUE(s->bBusy);
        EXPECT_EQ(s->pIoMgr, &mgr);
        EXPECT_FALSE(s->bEventMode);
        EXPECT_EQ(s->pEvent, nullptr);
    }
    char* bBuffer = b->pBuffer;

    // The last user of b leaves everything behind: offset, result, descriptor, name, a
    // cancel flag, a file object and a reference.
    CFSInitParams params;
    CFileInterface* ifc = CFileInterface::GetFileInterfaceInstance(params);
    b->llOffset = 8192;
    b->llBytesRead = 17;
    b->fd = 99;
    b->pszFileName = "old";
    b->bEof = true;
    b->bCancel = true;
    b->pIfc = ifc;
    b->status = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO);
    b->uBufSize = 1;
    EXPECT_EQ(b->AddRefSlot(), 1);
    mgr.FreeSlot(b);
    EXPECT_EQ(mgr.GetBusySlots(), 2u);

    IoSlot* again = mgr.AllocateSlot(0);
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->pBuffer, bBuffer);  // buffers are kept
    EXPECT_EQ(mgr.GetMaxSlots(), 3u);
    EXPECT_EQ(mgr.GetBusySlots(), 3u);
    EXPECT_TRUE(again->bBusy);
    EXPECT_TRUE(again->bComplete);
    EXPECT_FALSE(again->bEof);
    EXPECT_FALSE(again->bCancel.load());
    EXPECT_EQ(again->pIfc, nullptr);
    EXPECT_EQ(again->llOffset, 0u);
    EXPECT_EQ(again->llBytesRead, 0);
    EXPECT_EQ(again->fd, INVALID_AIO_FD);
    EXPECT_EQ(again->pszFileName, nullptr);
    EXPECT_EQ(again->uBufSize, 8192u);
    EXPECT_FALSE(again->status.IsError());
    // The forgotten reference is reported and cleared.
    EXPECT_EQ(again->m_nRefCountIoSlot.load(), 0);
    EXPECT_EQ(vh::base::TlAssertFailureCount(), 1u);
    // Never submitted: complete at once with no bytes.
    EXPECT_EQ(again->WaitForIO(true), 0);
    EXPECT_EQ(again->CancelIO(), 0);

    IoSlot* d = mgr.AllocateSlot(0);  // all busy: the pool grows
    EXPECT_NE(d, a);
    EXPECT_NE(d, b);
    EXPECT_NE(d, c);
    EXPECT_EQ(mgr.GetMaxSlots(), 4u);
    CAsyncIoManager2::Close(ifc);
    CAsyncIoManager2::Close(static_cast<CFileInterface*>(nullptr));
    CAsyncIoManager2::Close(INVALID_AIO_FD);
}

TEST_F(AsyncIoManager2Test, ReferenceCountsAreShared) {
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 4096), 0);
    IoSlot* s = mgr.AllocateSlot(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([s] {
            for (int i = 0; i < 1000; ++i) s->AddRefSlot();
            for (int i = 0; i < 999; ++i) s->ReleaseRefSlot();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s->m_nRefCountIoSlot.load(), 4);
    EXPECT_EQ(s->ReleaseRefSlot(), 3);
}

TEST_F(AsyncIoManager2Test, GivingASlotBackTwiceDoesNotCorruptThePool) {
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 4096), 0);
    IoSlot* a = mgr.AllocateSlot(0);
    IoSlot* b = mgr.AllocateSlot(0);
    mgr.FreeSlot(a);
    mgr.FreeSlot(a);
    EXPECT_EQ(vh::base::TlAssertFailureCount(), 1u);
    EXPECT_EQ(mgr.GetBusySlots(), 1u);
    EXPECT_EQ(mgr.AllocateSlot(0), a);
    IoSlot* c = mgr.AllocateSlot(0);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(mgr.GetBusySlots(), 3u);
    mgr.FreeSlot(nullptr);
    EXPECT_EQ(mgr.SubmitRead(nullptr, 0, false, nullptr), -1);
}

TEST_F(AsyncIoManager2Test, InitializationHappensOnceAndNeedsABlockSize) {
    CAsyncIoManager2 mgr;
    EXPECT_EQ(mgr.AllocateSlot(0), nullptr);  // not initialised yet
    EXPECT_EQ(mgr.InitializeMgr(nullptr, &m_logDef, 0), -1);
    EXPECT_FALSE(mgr.IsInitialized());

    int ctx1 = 0, ctx2 = 0;
    _TlLogDef other{};
    EXPECT_EQ(mgr.InitializeMgr(&ctx1, &m_logDef, 4096), 0);
    EXPECT_EQ(mgr.InitializeMgr(&ctx2, &other, 8192), 0);
    EXPECT_EQ(mgr.GetBlockSize(), 4096u);
    IoSlot* s = mgr.AllocateSlot(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->uBufSize, 4096u);

    // The virtual operations that only derived managers fill in.
    EXPECT_EQ(mgr.GetIoMgrType(), 1);
    CFSInitParams params;
    EXPECT_EQ(mgr.SetFSInitParams(params), 0);
    mgr.IncrementThreadCount(true);
    mgr.IncrementReaderCount(true);
    mgr.DecrementReaderCount();

    EXPECT_EQ(mgr.DeInitializeMgr(), 0);
    EXPECT_TRUE(vh::test::LogContains("DeInitializing AsynMgr. Slots: Busy=1, Max=1, Curr=1; FileIntReuseCount=0"));
    EXPECT_EQ(mgr.DeInitializeMgr(), 0);
    EXPECT_EQ(mgr.AllocateSlot(0), nullptr);  // the pool served its one initialisation
}

TEST_F(AsyncIoManager2Test, StatisticsLinesFollowTheDebugLevel) {
    g_nAsyncIoMgrDebugLvl = 0;
    {
        CAsyncIoManager2 mgr;
        ASSERT_EQ(mgr.InitializeMgr(nullptr, &m_logDef, 4096), 0);
        IoSlot* s = mgr.AllocateSlot(0);
        EXPECT_EQ(mgr.SubmitRead(s, 0, false, nullptr), -1);
    }
    EXPECT_TRUE(vh::test::CapturedLog().empty());
    g_nAsyncIoMgrDebugLvl = 1;
}

// ---------------------------------------------------------------------------------------
// Opening through a file object
// ---------------------------------------------------------------------------------------

TEST_F(AsyncIoManager2Test, OpenForAsyncReadMakesOrReusesTheFileObject) {
    ASSERT_TRUE(WritePatternFile("c1", 5000));
    ASSERT_TRUE(WritePatternFile("c2", 300));
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 4096), 0);
    CFSInitParams params;

    EXPECT_TRUE(FXErrorUtil::IsWin32(mgr.OpenForAsyncRead("c1", params, nullptr), 160));

    CFileInterface* ifc = nullptr;
    CKoError err = mgr.OpenForAsyncRead("c1", params, &ifc);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_NE(ifc, nullptr);
    EXPECT_TRUE(ifc->IsValid());
    EXPECT_EQ(mgr.GetFileIntReuseCount(), 0u);
    uint64_t size = 0;
    EXPECT_FALSE(ifc->GetSize(size).IsError());
    EXPECT_EQ(size, 5000u);
    // Read-only.
    unsigned int written = 0;
    EXPECT_TRUE(ifc->Write("x", 1, written).IsError());

    CFileInterface* same = ifc;
    err = mgr.OpenForAsyncRead("c2", params, &ifc);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(ifc, same);
    EXPECT_EQ(mgr.GetFileIntReuseCount(), 1u);
    EXPECT_FALSE(ifc->GetSize(size).IsError());
    EXPECT_EQ(size, 300u);

    // A cloud mount path opens with the library's cloud read flag (the stand-in strips it).
    params.iType = CFSInitParams::FS_TYPE_CLOUD;
    CFileInterface* cloud = nullptr;
    err = mgr.OpenForAsyncRead("c1", params, &cloud);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    CAsyncIoManager2::Close(cloud);

    // A failed open keeps the object with the caller, closed, and the error carries the
    // locations it passed.
    err = mgr.OpenForAsyncRead("missing", params, &ifc);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT)) << err.AsString();
    EXPECT_GE(err.GetTrail().size(), 2u);
    EXPECT_EQ(ifc, same);
    EXPECT_FALSE(ifc->IsValid());
    CAsyncIoManager2::Close(ifc);
}

TEST_F(AsyncIoManager2Test, OpenForAsyncReadPassesInjectedFaultsOn) {
    ASSERT_TRUE(WritePatternFile("c1", 100));
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, 4096), 0);
    CFSInitParams params;
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Open;
    fault.pathPart = "c1";
    fault.errNo = EACCES;
    vh::fs::InjectFault(fault);
    CFileInterface* ifc = nullptr;
    CKoError err = mgr.OpenForAsyncRead("c1", params, &ifc);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EACCES)) << err.AsString();
    ASSERT_NE(ifc, nullptr);
    vh::fs::ClearFaults();
    err = mgr.OpenForAsyncRead("c1", params, &ifc);  // the retry reuses the object
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(mgr.GetFileIntReuseCount(), 1u);
    CAsyncIoManager2::Close(ifc);
}

// ---------------------------------------------------------------------------------------
// Event mode: a derived manager whose workers read slots through file objects
// ---------------------------------------------------------------------------------------

// A minimal derived manager as the file-system access library builds them: slots with
// events, reads queued to a worker pool of InitReaderRope.
class WorkerReadMgr : public CAsyncIoManager2 {
public:
    explicit WorkerReadMgr(int threads) {
        m_bEventMode = true;
        char name[] = "TestReaders";
        m_pPool = InitReaderRope(name, threads);
    }
    ~WorkerReadMgr() override {
        DeInitializeMgr();
        delete m_pPool;
    }
    int GetIoMgrType() override { return 3; }
    int SubmitRead(IoSlot* pSlot, unsigned int readSize, bool, _SChunkInfo*) override {
        if (pSlot == nullptr || m_pPool == nullptr || !pSlot->IsComplete()) return -1;
        if (!pSlot->IsValidReadParams(readSize, GetBlockSize())) return -1;
        BeginSlotRead(pSlot);
        if (!m_pPool->QueueWork([this, pSlot] { ReadSlotBlocking(pSlot); })) {
            pSlot->status = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 995);
            pSlot->pEvent->set();
            return -1;
        }
        return 0;
    }
    // Occupies a worker until Release: reads queued behind it wait.
    void Block() {
        m_pPool->QueueWork([this] {
            std::unique_lock<std::mutex> lk(m_mu);
            m_blocked = true;
            m_cv.notify_all();
            m_cv.wait(lk, [this] { return m_released; });
        });
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait(lk, [this] { return m_blocked; });
    }
    void Release() {
        std::lock_guard<std::mutex> g(m_mu);
        m_released = true;
        m_cv.notify_all();
    }

    TlThreadPool* m_pPool = nullptr;

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_blocked = false;
    bool m_released = false;
};

class EventModeTest : public AsyncIoManager2Test {
protected:
    void SetUp() override {
        AsyncIoManager2Test::SetUp();
        ASSERT_TRUE(WritePatternFile("container", 3 * 4096 + 10));
        ASSERT_FALSE(m_mgr.OpenForAsyncRead("container", m_params, &m_ifc).IsError());
        ASSERT_NE(m_mgr.m_pPool, nullptr);
        ASSERT_EQ(m_mgr.InitializeMgr(this, &m_logDef, 4096), 0);
    }
    void TearDown() override {
        CAsyncIoManager2::Close(m_ifc);
        AsyncIoManager2Test::TearDown();
    }
    IoSlot* Slot(uint64_t offset, CFileInterface* ifc) {
        IoSlot* s = m_mgr.AllocateSlot(0);
        EXPECT_NE(s, nullptr);
        EXPECT_TRUE(s->bEventMode);
        EXPECT_NE(s->pEvent, nullptr);
        s->pIfc = ifc;
        s->llOffset = offset;
        return s;
    }

    WorkerReadMgr m_mgr{1};
    CFSInitParams m_params;
    CFileInterface* m_ifc = nullptr;
};

TEST_F(EventModeTest, WorkersReadSlotsThroughTheFileObject) {
    IoSlot* s = Slot(3 * 4096, m_ifc);
    ASSERT_EQ(m_mgr.SubmitRead(s, 0, false, nullptr), 0);
    ASSERT_EQ(s->WaitForIO(true), 0);
    EXPECT_TRUE(s->bComplete);
    EXPECT_FALSE(s->status.IsError()) << s->status.AsString();
    EXPECT_EQ(s->llBytesRead, 10);
    EXPECT_EQ(FirstMismatch(s->pBuffer, 3 * 4096, 10), -1);

    // Read again on the same slot: the earlier completion does not end the new wait.
    m_mgr.Block();
    s->llOffset = 4096;
    ASSERT_EQ(m_mgr.SubmitRead(s, 4096, false, nullptr), 0);
    EXPECT_EQ(s->WaitForIO(false), 1);
    EXPECT_FALSE(s->IsComplete());
    m_mgr.Release();
    ASSERT_EQ(s->WaitForIO(true), 0);
    EXPECT_EQ(s->llBytesRead, 4096);
    EXPECT_EQ(FirstMismatch(s->pBuffer, 4096, 4096), -1);
    m_mgr.FreeSlot(s);
}

TEST_F(EventModeTest, MissingFileObjectAndReadErrorsShowInTheStatus) {
    IoSlot* s = Slot(0, nullptr);
    ASSERT_EQ(m_mgr.SubmitRead(s, 0, false, nullptr), 0);
    ASSERT_EQ(s->WaitForIO(true), 0);
    EXPECT_TRUE(FXErrorUtil::IsWin32(s->status, 6)) << s->status.AsString();

    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Read;
    fault.pathPart = "container";
    fault.errNo = EIO;
    vh::fs::InjectFault(fault);
    s->pIfc = m_ifc;
    ASSERT_EQ(m_mgr.SubmitRead(s, 0, false, nullptr), 0);
    ASSERT_EQ(s->WaitForIO(true), 0);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(s->status, EIO)) << s->status.AsString();
    m_mgr.FreeSlot(s);
}

// A cancelled read ends with "operation aborted"; the slot's next user must not inherit
// the cancel flag (its first read would be abandoned) nor the file object.
TEST_F(EventModeTest, CancelledReadDoesNotCancelTheNextUsersRead) {
    m_mgr.Block();
    IoSlot* s = Slot(0, m_ifc);
    ASSERT_EQ(m_mgr.SubmitRead(s, 0, false, nullptr), 0);
    EXPECT_EQ(s->CancelIO(), 0);
    EXPECT_TRUE(s->bCancel.load());
    m_mgr.Release();
    ASSERT_EQ(s->WaitForIO(true), 0);
    EXPECT_TRUE(FXErrorUtil::IsWin32(s->status, 995)) << s->status.AsString();
    m_mgr.FreeSlot(s);

    // The next user gets the same slot back, clean.
    CFileInterface* other = nullptr;
    ASSERT_TRUE(WritePatternFile("other", 4096));
    ASSERT_FALSE(m_mgr.OpenForAsyncRead("other", m_params, &other).IsError());
    IoSlot* next = m_mgr.AllocateSlot(0);
    ASSERT_EQ(next, s);
    EXPECT_FALSE(next->bCancel.load());
    EXPECT_EQ(next->pIfc, nullptr);
    next->pIfc = other;
    next->llOffset = 0;
    ASSERT_EQ(m_mgr.SubmitRead(next, 0, false, nullptr), 0);
    ASSERT_EQ(next->WaitForIO(true), 0);
    EXPECT_FALSE(next->status.IsError()) << next->status.AsString();
    EXPECT_EQ(next->llBytesRead, 4096);
    EXPECT_EQ(next->CancelIO(), 0);  // complete: nothing to cancel
    m_mgr.FreeSlot(next);
    CAsyncIoManager2::Close(other);
}

TEST_F(EventModeTest, NativeSubmissionOfAnEventSlotIsRefused) {
    IoSlot* s = Slot(0, m_ifc);
    s->fd = 0;
    EXPECT_EQ(m_mgr.CAsyncIoManager2::SubmitRead(s, 0, false, nullptr), -1);
    EXPECT_EQ(s->WaitForIO(true), 0);
    EXPECT_TRUE(s->status.IsError());
    m_mgr.FreeSlot(s);
}

TEST(AsyncIoReaderRope, InitReaderRopeStartsAPoolThatRunsWork) {
    char name[] = "AioRope";
    vh::base::SetThreadPoolInitFault(true);
    EXPECT_EQ(CAsyncIoManager2::InitReaderRope(name, 3), nullptr);
    vh::base::SetThreadPoolInitFault(false);

    vh::test::ClearCapturedLog();
    TlThreadPool* pool = CAsyncIoManager2::InitReaderRope(name, 3);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(vh::test::LogContains("InitAioRdrRope: Initialized 'AioRope' thread pool with count: Initial=1, Max=3, Min=3"));
    EXPECT_EQ(pool->getName(), "AioRope");
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(pool->QueueWork([&ran] { ++ran; }));
    EXPECT_LE(pool->threadCount(), 3);
    pool->shutDown();  // runs what was queued
    EXPECT_EQ(ran.load(), 50);
    EXPECT_FALSE(pool->QueueWork([] {}));
    delete pool;
}

// ---------------------------------------------------------------------------------------
// Several threads on one manager (run under ThreadSanitizer too)
// ---------------------------------------------------------------------------------------

TEST_F(AsyncIoManager2Test, ThreadsShareOneNativeManager) {
    const unsigned int block = 16384;
    const unsigned int blocks = 16;
    std::string path = RealFile(static_cast<uint64_t>(block) * blocks - 100);
    if (path.empty()) GTEST_SKIP() << "no disk-backed writable folder";
    CAsyncIoManager2 mgr;
    ASSERT_EQ(mgr.InitializeMgr(this, &m_logDef, block), 0);
    int fd = OpenNative(mgr, path, true);
    ASSERT_GE(fd, 0);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned int round = 0; round < 20; ++round) {
                std::vector<IoSlot*> mine;
                for (unsigned int k = 0; k < 3; ++k) {
                    IoSlot* s = mgr.AllocateSlot(0);
                    if (s == nullptr) {
                        ++failures;
                        continue;
                    }
                    s->fd = fd;
                    s->llOffset = static_cast<uint64_t>((t + round + k * 5) % blocks) * block;
                    if (mgr.SubmitRead(s, 0, false, nullptr) != 0) ++failures;
                    mine.push_back(s);
                }
                for (IoSlot* s : mine) {
                    while (!s->IsComplete()) std::this_thread::yield();
                    const uint64_t want = s->llOffset + block > static_cast<uint64_t>(block) * blocks - 100
                                              ? block - 100
                                              : block;
                    if (s->status.IsError() || static_cast<uint64_t>(s->llBytesRead) != want ||
                        FirstMismatch(s->pBuffer, s->llOffset, want) != -1) {
                        ++failures;
                    }
                    mgr.FreeSlot(s);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mgr.GetBusySlots(), 0u);
    EXPECT_LE(mgr.GetMaxSlots(), 12u);
}

TEST(AsyncIoEventModeThreads, ThreadsShareOneWorkerManager) {
    ASSERT_TRUE(WritePatternFile("container", 8 * 4096));
    _TlLogDef def{};
    WorkerReadMgr mgr(3);
    ASSERT_NE(mgr.m_pPool, nullptr);
    ASSERT_EQ(mgr.InitializeMgr(nullptr, &def, 4096), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            CFSInitParams params;
            CFileInterface* ifc = nullptr;
            if (mgr.OpenForAsyncRead("container", params, &ifc).IsError()) {
                ++failures;
                return;
            }
            for (unsigned int round = 0; round < 30; ++round) {
                IoSlot* s = mgr.AllocateSlot(0);
                s->pIfc = ifc;
                s->llOffset = static_cast<uint64_t>((t + round) % 8) * 4096;
                if (mgr.SubmitRead(s, 0, false, nullptr) != 0) ++failures;
                if (round % 3 == 0) s->CancelIO();
                if (s->WaitForIO(true) != 0) ++failures;
                if (!s->status.IsError() &&
                    (s->llBytesRead != 4096 || FirstMismatch(s->pBuffer, s->llOffset, 4096) != -1)) {
                    ++failures;
                }
                if (s->status.IsError() && !FXErrorUtil::IsWin32(s->status, 995)) ++failures;
                mgr.FreeSlot(s);
            }
            CAsyncIoManager2::Close(ifc);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mgr.GetBusySlots(), 0u);
}

}  // namespace
