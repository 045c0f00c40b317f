#pragma once
// A data mover that lets the tests of volumes, the media factory and the mount retry
// policy look at its media-side state, and the site fixture they share: a disk library
// whose writer does not register with the reservation monitor (the monitor has tests of
// its own), with every sleep of the mover taken on the scaled clock (no real waits).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/util/KoSleep.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/TestMover.h"

namespace vh {
namespace test {

class MediaMover : public TestMover {
public:
    using DataMoverBase::m_bCheckCloudMountPath;
    using DataMoverBase::m_bDedupDeviceMode;
    using DataMoverBase::m_bNdmp;
    using DataMoverBase::m_bQuit;
    using DataMoverBase::m_bRegisteredWithMonitor;
    using DataMoverBase::m_bSiloFlag1;
    using DataMoverBase::m_bSiloFlag2;
    using DataMoverBase::m_bSiloFlag3;
    using DataMoverBase::m_bSiloFlag4;
    using DataMoverBase::m_bWebStorage;
    using DataMoverBase::m_mountPathInfo;
    using DataMoverBase::m_llMaxDedupVolSizeForSilo;
    using DataMoverBase::m_llSiloInitialVolSize;
    using DataMoverBase::m_MediaObject;
    using DataMoverBase::m_nDriveId;
    using DataMoverBase::m_nDrivePoolId;
    using DataMoverBase::m_nFlushedOffset;
    using DataMoverBase::m_nMountRetryCount;
    using DataMoverBase::m_nSynthFullRetryCount;
    using DataMoverBase::m_nWriteBufferSize;
    using DataMoverBase::m_pWriteBuffer;
    using DataMoverBase::m_writeOffset;
};

class MediaMoverTest : public MoverSiteTest {
protected:
    void SetUp() override {
        MoverSiteTest::SetUp();
        QuietMovers();
        vh::KoSleepClear();
    }

    // The sleeps the mover took, in seconds, oldest first.
    static std::vector<unsigned long> SleptSeconds() {
        std::vector<unsigned long> out;
        for (const auto& call : vh::KoSleepCalls()) out.push_back(call.ms / 1000);
        return out;
    }

    // Makes a volume's facts differ from the library's (block size in KB, media type).
    void SetVolumeBlockSizeKB(int volumeId, int kb) {
        site->db().Exec("UPDATE volumes SET block_size_kb = ? WHERE id = ?", {kb, volumeId});
    }
    void SetVolumeMediaType(int volumeId, int mediaType) {
        site->db().Exec("UPDATE volumes SET media_type = ? WHERE id = ?", {mediaType, volumeId});
    }
};

}  // namespace test
}  // namespace vh
