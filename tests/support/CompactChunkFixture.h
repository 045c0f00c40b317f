#pragma once
// A chunk folder on a temporary site for tests of compaction recovery: one container
// path P with its companions laid out by name, on a plain or a cloud mount path.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/fs/FSInitParams.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {

// Sleeps of `ms` milliseconds this process has taken since the last KoSleepClear
// (recovery's pauses between attempts are 2000, before a re-run 1000).
size_t SleepsOf(unsigned long ms);

// Suffixes of P's companions ("" is P itself).
extern const char* const kCompanionSuffixes[5];

class CompactChunkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the chunk folder on a cloud mount path instead (call before laying files).
    void UseCloud();
    bool cloud() const { return m_cloud; }

    // P, its chunk folder, and the access parameters of its mount path.
    const std::string& P() const { return m_P; }
    const std::string& chunk() const { return m_chunk; }
    CFSInitParams& params() { return m_params; }
    const CFSInitParams& params() const { return m_params; }

    // Creates P (when "" is in `suffixes`) and the named companions, each with its own
    // bytes (FileBytes), and removes the others.
    void Lay(const std::set<std::string>& suffixes);
    // The bytes Lay writes for a suffix.
    static std::string FileBytes(const std::string& suffix);
    // P and its companions that exist now, with their bytes (the lock files, and the
    // remote library's hidden upload files, are not listed).
    std::map<std::string, std::string> Present() const;
    // Other files in the chunk folder than P, its companions and the lock files.
    std::set<std::string> Strays() const;
    // One recovery of `path` (both kinds, the chunk lock taken by the recovery) the way
    // the next reader of the file makes it: in a process of its own, so that no lock or
    // setting of this process helps it. 0 for success, 1 for a failed recovery, 128 + the
    // signal that ended the process, -1 when it could not be run.
    int RecoverInFreshProcess(const std::string& path);

    TempSite site;

private:
    bool m_cloud = false;
    std::string m_chunk;
    std::string m_P;
    CFSInitParams m_params;
};

}  // namespace test
}  // namespace vh
