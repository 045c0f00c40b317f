#pragma once
// A site with one disk library whose first volume is mounted, and disk media objects made
// on it the way the data mover makes them (access parameters of the mount path, then
// media_fs::Init). RealMagneticProbe opens the object's state to the tests.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "MediaFileSystem/RealMagnetic.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/FSPathOps.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"
#include "tests/support/MountedVolume.h"

namespace vh {
namespace test {

class RealMagneticProbe : public RealMagneticFS {
public:
    using RealMagneticFS::RealMagneticFS;

    bool DiskFull() const { return m_bDiskFull; }
    long long& KBRemaining() { return m_llKBRemaining; }
    long long& PhysicalBytes() { return m_llPhysicalBytes; }
    long long BytesWritten() const { return m_llBytesWritten; }
    unsigned long long SpaceCheckLimit() const { return m_llSpaceCheckLimit; }
    long long MinSpaceMB() const { return m_llMinSpaceMBToBeLeft; }
    const char* FileName() const { return m_szFileName; }
    bool EndOfMedia() const { return m_bEndOfMedia; }
    bool WriteMode() const { return m_bWriteMode; }
    long long BytesToRead() const { return m_llBytesToRead; }
    long long& MaxChunkSize() { return m_llMaxChunkSize; }
    bool HasCollectFile() const { return m_pChunkCollectFile != nullptr; }
    const std::string& CollectFilePath() const { return m_sCollectFile; }
    CFSInterface* FS() { return m_pGenericFS; }
};

class RealMagneticFixture : public MountedVolumeTest {
protected:
    static constexpr unsigned long kBlock = 65536;

    void SetUp() override {
        vh::clk::SetScale(0);
        vh::fs::ResetAll();
        vh::fs::ClearFreeSpace();
        MountedVolumeTest::SetUp();
    }
    void TearDown() override {
        vh::fs::ResetAll();
        vh::fs::ClearFreeSpace();
        MountedVolumeTest::TearDown();
        vh::clk::Reset();
    }

    MediaFsInitParams Params(int dataMoverMode, int mode = 0) { return MediaParams(dataMoverMode, mode); }

    // A disk media object initialised on the mounted volume: for writing (data mover mode
    // 1), for reading (2), or as the standalone reader (mode 16).
    std::unique_ptr<RealMagneticProbe> MakeMedia(int dataMoverMode = 1, int mode = 0) {
        CFSInitParams fsParams;
        fsParams.host.sPath = site->MountPath(lib.mountPathIds[0]).path;
        fsParams.llJobId = kJobId;
        std::unique_ptr<RealMagneticProbe> media(new RealMagneticProbe(&ctx, fsParams, 0));
        EXPECT_EQ(0, media->Init(Params(dataMoverMode, mode), false));
        return media;
    }

    static MediaFSArchiveFileId_t FileId(int type, int64_t chunkId) {
        MediaFSArchiveFileId_t id;
        id.type = type;
        id.chunkId = chunkId;
        id.formatVersion = 4;
        return id;
    }

    std::string VolumePath(const std::string& name) const { return volumeFolder + "/" + name; }

    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    static void WriteFile(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

};

}  // namespace test
}  // namespace vh
