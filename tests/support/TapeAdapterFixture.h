#pragma once
// The Linux tape adapter over a virtual drive. TapeAdapter is the adapter with its inner
// parts open to tests: the operation frame (RunOperation/RunMapped), the tape object and
// the alerts-supported flag. TapeAdapterTest is a VirtualTapeTest that also captures the
// tape layer's debug log and puts the process-wide tape switches (the front end's option
// word, the library's TapeAlert switch) and the clock back after each test.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "TLScsiTape/TLUnixTapeImpl.h"
#include "platform/base/EvDebug.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeAlert.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/util/Clock.h"
#include "tests/support/VirtualTapeFixture.h"

namespace vh {
namespace test {

class TapeAdapter : public TLUnixTapeImpl {
public:
    using TLUnixTapeImpl::TLUnixTapeImpl;
    using TLUnixTapeImpl::RunMapped;
    using TLUnixTapeImpl::RunOperation;
    TlTapePT* tape() const { return m_pTape; }
    void setAlertsSupported(bool on) { m_bAlertsSupported = on; }
    bool alertsSupported() const { return m_bAlertsSupported; }
    unsigned long lastError() const {
        std::string ignored;
        return GetLastErrorCode(ignored);
    }
    std::string lastErrorText() const {
        std::string text;
        GetLastErrorCode(text);
        return text;
    }
};

// The tape layer's debug-log lines with their levels, captured while it lives.
class TapeLog {
public:
    struct Line {
        int level;
        long long jobId;
        std::string text;  // without the log's "L<level> [<name>] [job <id>] " prefix
    };
    TapeLog() {
        vh::base::SetEvDebugHook([this](int level, long long jobId, const std::string& line) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_lines.push_back({level, jobId, WithoutPrefix(line)});
        });
    }
    ~TapeLog() { vh::base::SetEvDebugHook(nullptr); }
    TapeLog(const TapeLog&) = delete;
    TapeLog& operator=(const TapeLog&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    // Lines that contain `needle`.
    std::vector<Line> matching(const std::string& needle) const {
        std::vector<Line> out;
        for (const Line& l : lines())
            if (l.text.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    size_t count(const std::string& needle) const { return matching(needle).size(); }
    void clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.clear();
    }

private:
    static std::string WithoutPrefix(const std::string& line) {
        size_t at = 0;
        if (!line.empty() && line[0] == 'L') {
            const size_t space = line.find(' ');
            if (space != std::string::npos) at = space + 1;
        }
        while (at < line.size() && line[at] == '[') {
            const size_t close = line.find("] ", at);
            if (close == std::string::npos) break;
            at = close + 2;
        }
        return line.substr(at);
    }

    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

class TapeAdapterTest : public VirtualTapeTest {
protected:
    static constexpr long long kJob = 4711;
    static constexpr int kPassThrough = 0;

    void TearDown() override {
        TLScsiTapeDrive::m_giFlag = 0;
        TlTapeAlert::disableTapeAlert = false;
        vh::clk::Reset();
    }

    // An adapter of `type` on the test's drive (or on `path`).
    std::unique_ptr<TapeAdapter> Adapter(int type = kPassThrough) { return Adapter(drive.path(), type); }
    std::unique_ptr<TapeAdapter> Adapter(const std::string& path, int type) {
        TakeAttentions(path);
        return std::make_unique<TapeAdapter>(path, type, kJob);
    }
    // The adapter sends as the job's own initiator, which a drive that took a medium
    // meets with "medium may have changed" once, as a job's mount does; the tests of
    // one operation take that answer before the adapter is made.
    static void TakeAttentions(const std::string& path) {
        if (path.compare(0, 6, "vtape:") != 0) return;
        std::string error;
        auto d = vh::scsi::VirtualTapeDrive::Open(path.substr(6), error);
        if (d && !d->DropAttentions(vh::scsi::JobInitiator(kJob), error)) ADD_FAILURE() << error;
    }

    TapeLog log;
};

}  // namespace test
}  // namespace vh
