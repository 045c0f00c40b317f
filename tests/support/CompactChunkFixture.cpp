/*
 * Lays out a container file and its companions in a chunk folder, runs recovery on them and reads
 * back what is left. Lay and Present walk the same suffix table, and Strays reports what falls
 * outside it. UseCloud switches the folder, parameters and path together, so files laid before it
 * stay behind in the old folder. Fault, sync and clock settings are not held by the fixture, hence
 * the resets in TearDown.
 */
#include "tests/support/CompactChunkFixture.h"

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/SFileFormatHelpers.h"

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace vh {
namespace test {

// The extent of 5 is repeated in the header's declaration, and both must change together.
const char* const kCompanionSuffixes[5] = {"", ".compact", ".temp", ".compact2", ".compact2.checkpoint"};

namespace {

// Compares whole names, not prefixes: SFILE_CONTAINER_001.compact2 is a companion, while
// SFILE_CONTAINER_001.compact3 would count as a stray.
bool IsCompanionName(const std::string& name, const std::string& base) {
    for (const char* s : kCompanionSuffixes) {
        if (name == base + s) return true;
    }
    return false;
}

}  // namespace

size_t SleepsOf(unsigned long ms) {
    size_t n = 0;
    // Only exact durations count: after sleeps of 2000, 1000 and 2000, SleepsOf(2000) is 2.
    for (const vh::KoSleepCall& c : vh::KoSleepCalls()) n += c.ms == ms ? 1 : 0;
    return n;
}

void CompactChunkTest::SetUp() {
    vh::fs::ResetAll();
    // Crashes here are killed processes or simulated: a real sync would only cost time.
    vh::fs::SetSyncToDisk(false);
    vh::clk::SetScale(0);
    vh::KoSleepClear();
    m_params = CFSInitParams();
    m_cloud = false;
    m_chunk = site.path("mp1/V_11/CHUNK_7");
    std::filesystem::create_directories(m_chunk);
    m_P = m_chunk + "/SFILE_CONTAINER_001";
}

void CompactChunkTest::TearDown() {
    vh::fs::ResetAll();
    vh::clk::Reset();
}

void CompactChunkTest::UseCloud() {
    m_cloud = true;
    m_params = CFSInitParams();
    m_params.iType = CFSInitParams::FS_TYPE_CLOUD;
    m_params.iSubType = 3;
    m_params.host.sPath = site.path("cloud1");
    m_params.iMountPathID = 21;
    m_chunk = site.path("cloud1/V_11/CHUNK_7");
    std::filesystem::create_directories(m_chunk);
    m_P = m_chunk + "/SFILE_CONTAINER_001";
}

// Each data file has its own text, so a test can tell which one ended up under a name: "newer-kind
// compacted copy" at the container's path means the .compact2 file took its place.
std::string CompactChunkTest::FileBytes(const std::string& suffix) {
    if (suffix.empty()) return "original container bytes";
    if (suffix == ".compact") return "older-kind compacted copy";
    if (suffix == ".compact2") return "newer-kind compacted copy";
    return std::string();  // the markers are empty
}

// For {"", ".temp"} this writes the container and an empty marker and unlinks the other three
// names; a name already absent is no error.
void CompactChunkTest::Lay(const std::set<std::string>& suffixes) {
    for (const char* s : kCompanionSuffixes) {
        const std::string path = m_P + s;
        if (suffixes.count(s) != 0) {
            WriteBytes(path, FileBytes(s));
        } else {
            ::unlink(path.c_str());
        }
    }
}

std::map<std::string, std::string> CompactChunkTest::Present() const {
    std::map<std::string, std::string> out;
    for (const char* s : kCompanionSuffixes) {
        const std::string path = m_P + s;
        if (::access(path.c_str(), F_OK) == 0) out[s] = ReadBytes(path);
    }
    return out;
}

std::set<std::string> CompactChunkTest::Strays() const {
    std::set<std::string> out;
    const std::string base = std::filesystem::path(m_P).filename().string();
    for (const auto& e : std::filesystem::directory_iterator(m_chunk)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        if (name == ".compactlock" || name == "SFILE_CONTAINER.idx" || name.rfind(".upload-", 0) == 0) continue;
        if (IsCompanionName(name, base)) continue;
        out.insert(name);
    }
    return out;
}

int CompactChunkTest::RecoverInFreshProcess(const std::string& path) {
    CFSInitParams p = m_params;
    const pid_t pid = ::fork();
    if (pid == 0) {
        CKoError rc =
            SingleInstancer_FS::RecoverCompactableFileByParams(p, path.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, false);
        ::_exit(rc.IsError() ? 1 : 0);
    }
    // The child leaves by _exit, which runs no destructors, so its copy of the fixture never tears
    // down the site the parent still uses.
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by signal 9 gives 137, which cannot be confused with the child's own 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test
}  // namespace vh
