#pragma once
// The drive front end over the test's virtual drive, for the reservation and encryption
// tests: drive objects made by the factory, one drive whose raw commands are recorded in
// full (data sent included, which the drive's own log cuts short), and the drive's
// persistent-reservation state read back through a library tape object of the test's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/site/Site.h"
#include "tests/TLScsiTape/TapeControlFixture.h"

namespace vh {
namespace test {

using Bytes = std::vector<uint8_t>;

// One raw command as the front end handed it to the implementation.
struct RawCommand {
    unsigned int direction;
    unsigned int timeoutMs;
    Bytes cdb;
    Bytes dataOut;  // what went to the drive (direction 2)
};

// The adapter, recording every raw command before it goes on to the drive.
class RecordingAdapter : public TapeAdapter {
public:
    RecordingAdapter(const std::string& path, std::shared_ptr<std::vector<RawCommand>> sink, long long job)
        : TapeAdapter(path, 0, job), m_sink(std::move(sink)) {}
    bool SendSCSICommand(unsigned int direction, unsigned int timeout, unsigned char* cdb, unsigned int cdbLength,
                         unsigned char* data, unsigned int dataLength, unsigned char& senseKey, unsigned char& asc,
                         unsigned char& ascq) override {
        RawCommand c{direction, timeout, Bytes(cdb, cdb + cdbLength), Bytes()};
        if (direction == 2 && data != nullptr) c.dataOut.assign(data, data + dataLength);
        m_sink->push_back(c);
        return TapeAdapter::SendSCSICommand(direction, timeout, cdb, cdbLength, data, dataLength, senseKey, asc,
                                            ascq);
    }

private:
    std::shared_ptr<std::vector<RawCommand>> m_sink;
};

// A plain front end whose implementation records its raw commands.
class RecordingDrive : public TLScsiTapeDrive {
public:
    RecordingDrive(const std::string& path, std::shared_ptr<std::vector<RawCommand>> sink, long long job)
        : TLScsiTapeDrive(path, 0, "", "", "", job) {
        // The object the constructor opened gives the per-drive lock back before the
        // recording one takes it.
        delete m_pTapeImpl;
        m_pTapeImpl = nullptr;
        m_pTapeImpl = new RecordingAdapter(path, std::move(sink), job);
    }
};

class TapeDriveOptsTest : public TapeControlTest {
protected:
    void TearDown() override {
        if (m_initiatorSet) ::unsetenv("VARNHOLD_SCSI_INITIATOR");
        TapeControlTest::TearDown();
    }

    // A front end made by the factory for a plain drive model.
    std::unique_ptr<TLScsiTapeDrive> Drive(int implementationType = 0) {
        return std::unique_ptr<TLScsiTapeDrive>(
            TLScsiTapeDrive::instance(0, drive.path(), kJob, implementationType, "", "", "", 0));
    }
    std::unique_ptr<RecordingDrive> Recording() {
        return std::make_unique<RecordingDrive>(drive.path(), raw, kJob);
    }

    // The initiator this process's commands go as from now on (a host of its own).
    void BeHost(const std::string& initiator) {
        ::setenv("VARNHOLD_SCSI_INITIATOR", initiator.c_str(), 1);
        m_initiatorSet = true;
    }

    static int LastError(const TLScsiTapeDrive& d) {
        std::string text;
        return d.getLastError(text);
    }
    static std::string LastErrorText(const TLScsiTapeDrive& d) {
        std::string text;
        d.getLastError(text);
        return text;
    }

    // The drive's reservation holder key ("" when none) and registered keys, as the
    // drive reports them to an initiator of the test's.
    std::string Holder() const {
        uint64_t generation = 0;
        std::list<std::string> keys;
        std::list<unsigned char> types;
        drive.Open("iqn.2026-01.test:observer")->persistReserveIn(false, generation, keys, types);
        return keys.empty() ? std::string() : keys.front();
    }
    std::list<std::string> Registered() const {
        uint64_t generation = 0;
        std::list<std::string> keys;
        std::list<unsigned char> types;
        drive.Open("iqn.2026-01.test:observer")->persistReserveIn(true, generation, keys, types);
        return keys;
    }

    void ClearFaults() { vh::site::ClearScsiFaults(*vh::site::Site::Current(), drive.folder()); }

    std::shared_ptr<std::vector<RawCommand>> raw = std::make_shared<std::vector<RawCommand>>();

private:
    bool m_initiatorSet = false;
};

}  // namespace test
}  // namespace vh
