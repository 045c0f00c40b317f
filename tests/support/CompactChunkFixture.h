#pragma once
// A chunk folder on a temporary site for tests of compaction recovery: one container
// path P with its companions laid out by name, on a plain or a cloud mount path, and a
// child process that holds a record lock on a file of the chunk the way another
// process's container index (or a compactor) does.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <sys/types.h>

#include "platform/fs/FSInitParams.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {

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

    TempSite site;

private:
    bool m_cloud = false;
    std::string m_chunk;
    std::string m_P;
    CFSInitParams m_params;
};

// A child process holding a POSIX record lock on [start, start + length) of `path`
// (created when absent) until the object goes: a read lock on bytes 0..1023 is what a
// reader of the container index holds, a whole-file write lock what a compactor holds.
class ChildRecordLock {
public:
    ChildRecordLock(const std::string& path, bool write, off_t start, off_t length);
    ~ChildRecordLock();
    ChildRecordLock(const ChildRecordLock&) = delete;
    ChildRecordLock& operator=(const ChildRecordLock&) = delete;
    pid_t pid() const { return m_pid; }
    bool locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_locked = false;
};

}  // namespace test
}  // namespace vh
