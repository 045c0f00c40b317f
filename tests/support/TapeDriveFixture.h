#pragma once
// The tape drive front end over the Linux tape adapter on the test's virtual drive.
// TapeDriveTest is a TapeAdapterTest (debug log captured, option word, TapeAlert switch
// and clock put back) that builds drive objects through the factory. DriveProbe reads
// and sets the front end's inner state (file-mark bookkeeping, reservation flag,
// implementation object) on any drive object, models included. ScriptedTapeImpl is an
// implementation whose answers a test sets operation by operation, for failures the
// virtual drive cannot give (a refused device reset, an exception).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "TLScsiTape/TLScsiTapeDriveModels.h"
#include "tests/support/TapeAdapterFixture.h"

namespace vh {
namespace test {

class DriveProbe : public TLScsiTapeDrive {
public:
    static long long& Mark(TLScsiTapeDrive& d) { return d.*(&DriveProbe::m_curFileMark); }
    static bool& Known(TLScsiTapeDrive& d) { return d.*(&DriveProbe::m_bFileMarkKnown); }
    static bool& Reserved(TLScsiTapeDrive& d) { return d.*(&DriveProbe::m_bReserved); }
    static TLBaseTapeImpl*& Impl(TLScsiTapeDrive& d) { return d.*(&DriveProbe::m_pTapeImpl); }
    static int MediaType(TLScsiTapeDrive& d) { return d.*(&DriveProbe::m_mediaType); }
    static int LastError(const TLScsiTapeDrive& d) {
        std::string ignored;
        return d.getLastError(ignored);
    }
    static std::string LastErrorText(const TLScsiTapeDrive& d) {
        std::string text;
        d.getLastError(text);
        return text;
    }

private:
    DriveProbe() = delete;
};

// An implementation that answers each operation as the test says (default: success)
// and records the operations called, by name, in order.
class ScriptedTapeImpl : public TLBaseTapeImpl {
public:
    struct Answer {
        bool ok = true;
        unsigned long error = 0;  // recorded as the last error when not ok
        bool throws = false;
        int times = -1;  // a failure is given this many times, then success; -1: always
    };
    explicit ScriptedTapeImpl(const std::string& path = "scripted") : TLBaseTapeImpl(path, 0) {}

    void Script(const std::string& op, Answer a) { answers[op] = a; }
    std::vector<std::string> calls;
    // Also receives every call when set: outlives the implementation, which the drive
    // deletes when it closes.
    std::shared_ptr<std::vector<std::string>> journal;
    std::map<std::string, Answer> answers;
    bool valid = true;

    bool ReserveDrive() override { return Do("ReserveDrive"); }
    bool ReleaseDrive() override { return Do("ReleaseDrive"); }
    bool ResetDrive() override { return Do("ResetDrive"); }
    bool GetLun(unsigned long&) override { return Do("GetLun"); }
    bool DoCheckStatus(unsigned long) override { return Do("DoCheckStatus"); }
    bool DoRewind(unsigned long) override { return Do("DoRewind"); }
    bool DoLoad(unsigned long) override { return Do("DoLoad"); }
    bool DoUnload(unsigned long) override { return Do("DoUnload"); }
    bool DoForwardFileMark(unsigned long, unsigned long) override { return Do("DoForwardFileMark"); }
    bool DoBackwardFileMark(unsigned long, unsigned long) override { return Do("DoBackwardFileMark"); }
    bool DoRead(unsigned char*, unsigned long, unsigned long&, unsigned long) override { return Do("DoRead"); }
    bool DoWrite(const unsigned char*, unsigned long, unsigned long&, unsigned long) override {
        return Do("DoWrite");
    }
    bool DoWriteFileMark(unsigned long, unsigned long, bool) override { return Do("DoWriteFileMark"); }
    bool CleanDrive(unsigned long) override { return Do("CleanDrive"); }
    bool SetCompression(bool) override { return Do("SetCompression"); }
    bool IsValid() override { return valid; }
    bool DoReadTapePosition(int&) override { return Do("DoReadTapePosition"); }
    bool SendSCSICommand(unsigned int direction, unsigned int timeoutMs, unsigned char* cdb, unsigned int cdbLength,
                         unsigned char*, unsigned int, unsigned char& key, unsigned char& asc,
                         unsigned char& ascq) override {
        scsi.push_back({direction, timeoutMs, std::vector<unsigned char>(cdb, cdb + cdbLength)});
        key = asc = ascq = 0;
        return Do("SendSCSICommand");
    }
    // The raw commands sent, with their direction and time limit.
    struct RawCommand {
        unsigned int direction;
        unsigned int timeoutMs;
        std::vector<unsigned char> cdb;
    };
    std::vector<RawCommand> scsi;

private:
    bool Do(const std::string& op) {
        calls.push_back(op);
        if (journal) journal->push_back(op);
        auto it = answers.find(op);
        if (it == answers.end() || it->second.times == 0) return true;
        if (it->second.times > 0) --it->second.times;
        if (it->second.throws) throw std::runtime_error("scripted failure of " + op);
        if (!it->second.ok) SetErrorCode(it->second.error, "scripted " + op + " error");
        return it->second.ok;
    }
};

class TapeDriveTest : public TapeAdapterTest {
protected:
    static constexpr int kPlainMediaType = 0;

    // A drive object of `mediaType` on the test's drive through the factory, its
    // position at `mark` (-1: not known).
    std::unique_ptr<TLScsiTapeDrive> Drive(int mediaType = kPlainMediaType, long mark = -1, int implType = 0) {
        return std::unique_ptr<TLScsiTapeDrive>(
            TLScsiTapeDrive::instance(mediaType, drive.path(), kJob, implType, "", "", "", mark));
    }

    // A plain drive object whose implementation is `impl` (owned by the drive from now).
    std::unique_ptr<TLScsiTapeDrive> ScriptedDrive(ScriptedTapeImpl* impl, long mark = -1) {
        auto d = std::unique_ptr<TLScsiTapeDrive>(
            TLScsiTapeDrive::instance(kPlainMediaType, "scripted", kJob, 4, "", "", "", mark));
        DriveProbe::Impl(*d) = impl;
        return d;
    }
};

}  // namespace test
}  // namespace vh
