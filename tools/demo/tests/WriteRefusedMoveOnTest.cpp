// A mount path that stops taking writes while a backup writes to it (a disk remounted
// read-only, a volume folder made immutable) is passed over as a full one is: the chunk
// being written moves on to the next volume with room, the backup ends well and every
// byte comes back. The refusing volume is not taken for a full one that prune may give
// back once there is room: it stays passed over, and the next backup says so, naming the
// cause, for as long as the refusal lasts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

// How the first volume comes to refuse writes.
enum class Refusal {
    kFault,     // the file-system library answers the volume's writes with the row's errno
    kReadOnly,  // a read-only bind mount is put over the volume folder (EROFS)
    kImmutable, // the volume folder is made immutable (EPERM on every new file)
};

struct RefusalRow {
    const char* name;
    Refusal how;
    int errNo;
    const char* file;  // kFault: the files of the first volume whose writes are refused
    unsigned skip;     // kFault: writes of them that pass first
};
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

// Sets or clears the immutable flag of `folder`; false with errno when the file system
// has no such flag.
bool SetImmutable(const std::string& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

class WriteRefusedMoveOn : public DemoBackupRestore, public ::testing::WithParamInterface<RefusalRow> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 32;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 3; }
    void TearDown() override {
        vh::site::SetTapeNoticeSink(nullptr);
        vh::fs::ClearFaults();
        if (immutable) SetImmutable(first, false);
        if (mounted) ::umount2(first.c_str(), MNT_DETACH);
        DemoBackupRestore::TearDown();
    }

    // Makes the first volume refuse writes the row's way, from now on.
    void Refuse(const RefusalRow& row) {
        if (row.how == Refusal::kReadOnly) {
            if (::mount(first.c_str(), first.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                ADD_FAILURE() << "cannot bind " << first << ": " << std::strerror(errno);
                return;
            }
            mounted = true;
            if (::mount(nullptr, first.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                ADD_FAILURE() << "cannot make " << first << " read-only: " << std::strerror(errno);
        } else if (row.how == Refusal::kImmutable) {
            immutable = SetImmutable(first, true);
            if (!immutable) ADD_FAILURE() << "cannot make " << first << " immutable: " << std::strerror(errno);
        }
    }

    std::string first;
    bool mounted = false, immutable = false;
};

TEST_P(WriteRefusedMoveOn, TheChunkMovesOnAndTheVolumeIsPassedOverNamingTheCause) {
    const RefusalRow& row = GetParam();
    if (row.how == Refusal::kReadOnly) {
        // The mounts are made in a mount namespace of the test's own, which root may make.
        ASSERT_EQ(0u, ::geteuid()) << "a read-only bind mount needs root";
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
    }
    const std::vector<vh::site::VolumeRecord> volumes = site.site->Volumes(site.mediaGroupId);
    ASSERT_EQ(2u, volumes.size());
    first = volumes[0].mountPoint;
    std::string why;

    BackupRequest req;
    req.source = "source";
    req.archiveFiles = 3;
    bool done = false;
    int refusedWrites = -1;
    uint64_t total = 0;
    std::map<std::string, uint64_t> ofFile;
    if (row.how == Refusal::kFault) {
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Write;
        f.pathPart = first + row.file;
        f.skip = row.skip;
        f.errNo = row.errNo;
        f.times = -1;
        refusedWrites = vh::fs::InjectFault(f);
        // The folder refuses a new file too, as it would: the look the mount takes at
        // the volume before the job writes passes, the next one does not.
        vh::fs::FsFault probe;
        probe.op = vh::fs::FsOp::Open;
        probe.pathPart = first + "/ReadWriteTest.txt";
        probe.skip = 1;
        probe.errNo = row.errNo;
        probe.times = -1;
        vh::fs::InjectFault(probe);
    } else {
        // The volume stops taking writes as the backup reads the source of its third chunk.
        req.readHook = [&](const std::string& path, uint64_t bytesRead) {
            total += bytesRead - std::min(bytesRead, ofFile[path]);
            ofFile[path] = bytesRead;
            if (done || total < 2200 * 1024) return;
            done = true;
            Refuse(row);
        };
    }
    BackupResult r;
    const bool ok = RunBackup(site, req, r, why);
    const unsigned hits = refusedWrites >= 0 ? vh::fs::FaultHits(refusedWrites) : 0;
    vh::fs::ClearFaults();
    ASSERT_TRUE(ok) << why;
    EXPECT_TRUE(row.how == Refusal::kFault ? hits >= 1 : done) << "the volume never refused a write";
    // The refusing volume is not taken for one that ran out of room, which prune would
    // give back for the room it finds there.
    const vh::site::VolumeRecord refused = site.site->Volume(volumes[0].id);
    EXPECT_FALSE(refused.full && (refused.fullReason == MM_FULL_REASON_SPACE ||
                                  refused.fullReason == MM_FULL_REASON_REPLACED))
        << "volume " << refused.id << " is marked full for space (reason " << refused.fullReason << ")";
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why, r.backup.number)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
    // (Prune cannot remove what the move left on a volume that refuses writes: its own
    // failure to is no part of this.)
    PruneResult pruned;
    RunPrune(site, pruned, why);
    EXPECT_EQ(pruned.volumesWithRoomAgain.end(),
              std::find(pruned.volumesWithRoomAgain.begin(), pruned.volumesWithRoomAgain.end(), volumes[0].id));

    // The next backup, while the volume still refuses, passes it over and says why.
    if (row.how == Refusal::kFault) {
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Open;
        f.pathPart = first + "/";
        f.errNo = row.errNo;
        f.times = -1;
        vh::fs::InjectFault(f);
    }
    req.readHook = nullptr;
    std::vector<std::string> notices;
    std::mutex m;
    vh::site::SetTapeNoticeSink([&](const std::string& text) {
        std::lock_guard<std::mutex> g(m);
        notices.push_back(text);
    });
    BackupResult next;
    const bool nextOk = RunBackup(site, req, next, why);
    vh::site::SetTapeNoticeSink(nullptr);
    vh::fs::ClearFaults();
    ASSERT_TRUE(nextOk) << why;
    bool named = false;
    for (const std::string& n : notices)
        named = named || (n.find("volume " + std::to_string(volumes[0].id)) != std::string::npos &&
                          n.find("refuses writes") != std::string::npos &&
                          n.find(std::strerror(row.errNo)) != std::string::npos);
    EXPECT_TRUE(named) << ::testing::PrintToString(notices);
    ASSERT_TRUE(Restore("restored-next", restored, why, next.backup.number)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored-next"));
}

// 16 blocks of 64 KB to a chunk of 1 MB: the fifth block of the first chunk, or of the
// third; the first chunk's trailer.
INSTANTIATE_TEST_SUITE_P(
    Refusals, WriteRefusedMoveOn,
    ::testing::Values(RefusalRow{"ReadOnlyFirstChunk", Refusal::kFault, EROFS, "/CHUNK_", 4},
                      RefusalRow{"ReadOnlyThirdChunk", Refusal::kFault, EROFS, "/CHUNK_", 36},
                      RefusalRow{"ReadOnlyTrailer", Refusal::kFault, EROFS, "/CHUNKMAP_TRAILER_", 0},
                      RefusalRow{"NotPermittedFirstChunk", Refusal::kFault, EPERM, "/CHUNK_", 4},
                      RefusalRow{"NotPermittedThirdChunk", Refusal::kFault, EPERM, "/CHUNK_", 36},
                      RefusalRow{"NotPermittedTrailer", Refusal::kFault, EPERM, "/CHUNKMAP_TRAILER_", 0},
                      RefusalRow{"ReadOnlyBindMount", Refusal::kReadOnly, EROFS, "", 0},
                      RefusalRow{"ImmutableFolder", Refusal::kImmutable, EPERM, "", 0}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

}  // namespace
