#pragma once
// A virtual tape drive for one test: a drive folder in the test's temporary site
// (device path "vtape:<folder>"), the drive's settings and faults through that site,
// the operator's hand (eject, insert) and the drive's command log read back as parsed
// command blocks. VirtualTapeTest is a gtest fixture with a fresh site and one drive.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi/TlTape.h"
#include "platform/site/SiteTapeDrives.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {

struct LoggedCommand {
    std::string initiator;
    std::vector<uint8_t> cdb;        // empty for a reset
    bool reset = false;
    size_t dataOutLength = 0;
    std::vector<uint8_t> dataOut;    // the first 256 bytes sent to the drive
};

class VirtualTape {
public:
    // Makes the folder (when absent) inside the current site.
    explicit VirtualTape(const std::string& folder);

    const std::string& folder() const { return m_folder; }
    std::string path() const { return "vtape:" + m_folder; }

    // A target on the drive as `initiator` (empty: the process's default initiator).
    UXScsiTarget Target(const std::string& initiator = std::string()) const;
    // A tape object on the drive as `initiator`.
    std::unique_ptr<TlTapePT> Open(const std::string& initiator = std::string()) const;

    std::vector<LoggedCommand> Commands() const;
    // Command blocks only, oldest first, without resets.
    std::vector<std::vector<uint8_t>> CommandBlocks() const;
    void ClearLog();

    void Set(const std::string& name, const std::string& value);
    void Set(const std::string& name, int64_t value) { Set(name, std::to_string(value)); }
    void Unset(const std::string& name);

    // Faults on this drive's commands (see platform/site/SiteTapeDrives.h).
    void FailWithSense(uint8_t opcode, const std::vector<uint8_t>& sense, int after = 0, int times = 1, int sub = -1);
    void Fail(uint8_t opcode, vh::site::ScsiFaultKind kind, int after = 0, int times = 1, int sub = -1,
              int shortBytes = 0);
    // Fixed-format sense data as a drive returns it.
    static std::vector<uint8_t> FixedSense(int key, int asc, int ascq, uint8_t bits = 0, bool infoValid = false,
                                           int32_t information = 0);

    void Eject();
    void Insert(bool blank = false);

    // Holds the drive as a command in progress does, until destroyed.
    class Busy {
    public:
        explicit Busy(const VirtualTape& drive);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        int m_fd = -1;
    };

private:
    std::string m_folder;
};

class VirtualTapeTest : public ::testing::Test {
protected:
    TempSite site;
    VirtualTape drive{site.path("drive0")};
};

}  // namespace test
}  // namespace vh
