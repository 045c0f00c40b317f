// The static path operations of the disk media: whether a path exists (telling a missing
// file from a mount path that has gone), and deleting files and folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "MediaFileSystem/RealMagnetic.h"
#include "platform/base/EvDebug.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"

namespace vh {
namespace test {
namespace {

class RealMagneticPath : public ::testing::Test {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        vh::fs::ResetAll();
        char buf[4096];
        ASSERT_NE(nullptr, ::getcwd(buf, sizeof buf));
        root = std::string(buf) + "/mp/TL_MAGNETIC";
        volume = root + "/V_1";
        ASSERT_EQ(0, ::mkdir((std::string(buf) + "/mp").c_str(), 0770));
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0770));
        ASSERT_EQ(0, ::mkdir(volume.c_str(), 0770));
        fs.reset(CFSInterface::GetFSInterfaceInstance(CFSInitParams()));
        ASSERT_TRUE(fs);
    }
    void TearDown() override {
        vh::fs::ResetAll();
        vh::clk::Reset();
    }

    std::string Touch(const std::string& name) {
        std::string path = volume + "/" + name;
        std::ofstream(path) << "data";
        return path;
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    static int Inject(vh::fs::FsOp op, int errNo, const std::string& part = std::string(), int times = 1) {
        vh::fs::FsFault f;
        f.op = op;
        f.errNo = errNo;
        f.pathPart = part;
        f.times = times;
        return vh::fs::InjectFault(f);
    }

    std::string root;
    std::string volume;
    std::unique_ptr<CFSInterface> fs;
    EvDebug log;
};

TEST_F(RealMagneticPath, PathExistsTellsMissingFromOffline) {
    const std::string file = Touch("CHUNK_1");
    struct Case {
        std::string path;
        bool exists;
    };
    const Case cases[] = {
        {file, true},
        {volume, true},
        {volume + "/CHUNK_2", false},               // mount root present: missing after three looks
        {"/nonexistent-varnhold/x", false},         // no mount root in the path
        {root + "/V_1/AF_1/TL_MAGNETIC/x", false},  // the last TL_MAGNETIC is the root; it is missing...
    };
    for (size_t k = 0; k + 1 < sizeof cases / sizeof cases[0]; ++k) {
        bool exists = !cases[k].exists;
        CKoError rc = RealMagneticFS::PathExists(fs.get(), cases[k].path.c_str(), &exists, &log);
        EXPECT_FALSE(rc.IsError()) << cases[k].path << " " << rc.AsString();
        EXPECT_EQ(cases[k].exists, exists) << cases[k].path;
    }
    // ... so that last path counts as offline.
    bool exists = true;
    CKoError rc = RealMagneticFS::PathExists(fs.get(), cases[4].path.c_str(), &exists, nullptr);
    EXPECT_TRUE(FXErrorUtil::IsWin32(rc, 774)) << rc.AsString();
}

TEST_F(RealMagneticPath, AMountPathGoneAsAWholeIsAnErrorNotMissing) {
    bool exists = true;
    CKoError rc =
        RealMagneticFS::PathExists(fs.get(), "/nonexistent-varnhold/TL_MAGNETIC/V_1/CHUNK_1", &exists, nullptr);
    ASSERT_TRUE(rc.IsError());
    EXPECT_TRUE(FXErrorUtil::IsWin32(rc, 774));
    EXPECT_EQ("Entire path is offline", rc.GetText());
    EXPECT_FALSE(exists);
}

TEST_F(RealMagneticPath, AFailedExistsTestIsReturned) {
    const int id = Inject(vh::fs::FsOp::Exists, EIO, "CHUNK_1");
    bool exists = true;
    CKoError rc = RealMagneticFS::PathExists(fs.get(), (volume + "/CHUNK_1").c_str(), &exists, &log);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, EIO));
    EXPECT_EQ(1u, vh::fs::FaultHits(id));

    // The test of the mount root fails: returned too.
    vh::fs::ClearFaults();
    vh::fs::FsFault rootFault;
    rootFault.op = vh::fs::FsOp::Exists;
    rootFault.pathPart = "TL_MAGNETIC";
    rootFault.pathEnds = true;
    rootFault.errNo = EIO;
    vh::fs::InjectFault(rootFault);
    rc = RealMagneticFS::PathExists(fs.get(), (volume + "/CHUNK_9").c_str(), &exists, &log);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, EIO)) << rc.AsString();
}

TEST_F(RealMagneticPath, DeleteFile) {
    // A missing file: success without any delete attempt.
    const int deletes = Inject(vh::fs::FsOp::Delete, EIO, "", -1);
    EXPECT_FALSE(RealMagneticFS::DeleteFile(fs.get(), (volume + "/CHUNK_2").c_str(), &log).IsError());
    EXPECT_EQ(0u, vh::fs::FaultHits(deletes));
    vh::fs::ClearFaults();

    // A plain file.
    std::string file = Touch("CHUNK_3");
    EXPECT_FALSE(RealMagneticFS::DeleteFile(fs.get(), file.c_str(), nullptr).IsError());
    EXPECT_FALSE(Exists(file));

    // A file whose delete is refused: made read-write, then deleted.
    file = Touch("CHUNK_4");
    ASSERT_EQ(0, ::chmod(file.c_str(), 0440));
    Inject(vh::fs::FsOp::Delete, EACCES, "CHUNK_4");
    EXPECT_FALSE(RealMagneticFS::DeleteFile(fs.get(), file.c_str(), &log).IsError());
    EXPECT_FALSE(Exists(file));

    // It vanished between the refused delete and the mode change: success.
    file = Touch("CHUNK_5");
    Inject(vh::fs::FsOp::Delete, EACCES, "CHUNK_5");
    Inject(vh::fs::FsOp::ChangeMode, ENOENT, "CHUNK_5");
    EXPECT_FALSE(RealMagneticFS::DeleteFile(fs.get(), file.c_str(), &log).IsError());

    // The mode cannot be changed: that error, with a location pushed.
    file = Touch("CHUNK_6");
    Inject(vh::fs::FsOp::Delete, EACCES, "CHUNK_6");
    Inject(vh::fs::FsOp::ChangeMode, EPERM, "CHUNK_6");
    CKoError rc = RealMagneticFS::DeleteFile(fs.get(), file.c_str(), &log);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, EPERM));
    EXPECT_GE(rc.GetTrail().size(), 2u);
    EXPECT_TRUE(Exists(file));

    // The second delete fails too: its error.
    Inject(vh::fs::FsOp::Delete, EACCES, "CHUNK_6", 2);
    rc = RealMagneticFS::DeleteFile(fs.get(), file.c_str(), &log);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, EACCES));
    EXPECT_TRUE(Exists(file));

    // Both deletes refused (as in a folder that refuses removals): the file keeps its
    // mode, whatever it was; only the owner's write bit is ever added, for the retry.
    for (const mode_t mode : {mode_t(0600), mode_t(0400), mode_t(0440), mode_t(0640), mode_t(0444), mode_t(0000)}) {
        SCOPED_TRACE(mode);
        file = Touch("CHUNK_7");
        ASSERT_EQ(0, ::chmod(file.c_str(), mode));
        Inject(vh::fs::FsOp::Delete, EPERM, "CHUNK_7", 2);
        rc = RealMagneticFS::DeleteFile(fs.get(), file.c_str(), &log);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, EPERM));
        struct stat st;
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        EXPECT_EQ(mode, st.st_mode & 07777) << std::oct << "became " << (st.st_mode & 07777);
        vh::fs::ClearFaults();
        ASSERT_EQ(0, ::unlink(file.c_str()));
    }

    // A mount path that has gone: the error of the presence test.
    rc = RealMagneticFS::DeleteFile(fs.get(), "/nonexistent-varnhold/TL_MAGNETIC/V_1/CHUNK_1", &log);
    EXPECT_TRUE(FXErrorUtil::IsWin32(rc, 774));
}

TEST_F(RealMagneticPath, DeleteDirectory) {
    const std::string folder = volume + "/AF_1";
    EXPECT_FALSE(RealMagneticFS::DeleteDirectory(fs.get(), folder.c_str(), &log).IsError());  // missing
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0770));
    std::ofstream(folder + "/CHUNK_1") << "x";
    CKoError rc = RealMagneticFS::DeleteDirectory(fs.get(), folder.c_str(), nullptr);
    EXPECT_TRUE(rc.IsError());  // its contents are not removed first
    EXPECT_TRUE(Exists(folder + "/CHUNK_1"));
    ASSERT_EQ(0, ::unlink((folder + "/CHUNK_1").c_str()));
    EXPECT_FALSE(RealMagneticFS::DeleteDirectory(fs.get(), folder.c_str(), &log).IsError());
    EXPECT_FALSE(Exists(folder));
    EXPECT_TRUE(FXErrorUtil::IsWin32(
        RealMagneticFS::DeleteDirectory(fs.get(), "/nonexistent-varnhold/TL_MAGNETIC/V_1", &log), 774));
}

TEST_F(RealMagneticPath, PermissionOperationsChangeNothing) {
    const std::string file = Touch("CHUNK_7");
    struct stat before;
    ASSERT_EQ(0, ::stat(file.c_str(), &before));
    EXPECT_EQ(0, RealMagneticFS::GrantDeletePermissions(fs.get(), file.c_str(), &log));
    EXPECT_EQ(0, RealMagneticFS::RevokeDeletePermissionsFromAll(fs.get(), file.c_str(), nullptr));
    struct stat after;
    ASSERT_EQ(0, ::stat(file.c_str(), &after));
    EXPECT_EQ(before.st_mode, after.st_mode);
}

}  // namespace
}  // namespace test
}  // namespace vh
