#pragma once
// Host pieces for whole backup and restore runs, shared by the end-to-end tests.
//
// A run is described by data, not by state: the same E2eJob and StreamSpec give the
// same pipeline buffers in any process, so a backup can run in a child process (which
// builds its own mover and exits with a status) while the test process restores and
// compares against streams it generated itself.
//
//   E2eJob job = Job();                                  // from E2eSiteTest
//   StreamSpec spec; spec.seed = 7; spec.archiveFiles = {101, 102};
//   ChildResult child = RunBackupInChild(job, spec);     // fork, back up, _exit
//   ASSERT_TRUE(child.Ok()) << child.Describe();
//   RestoreOutcome got = RestoreArchiveFile(job, 101);   // in this process
//   EXPECT_EQ("", FirstDifference(GenerateStreams(spec).at(101).Tags(), got));
//
// Nothing here calls gtest assertions except the fixture E2eSiteTest, so every helper
// may run in a forked child. Fork before any mover or thread exists in the test process
// (the fixture switches the reservation monitor thread off).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DMInitParams.h"
#include "DataMover2/DataWriterAPI.h"
#include "platform/site/Site.h"
#include "tests/support/MoverJob.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/StreamBuilder.h"

class DataMoverBase;

namespace vh {
namespace test {

// ---------------------------------------------------------------- the job

// What a host gives its movers (tests/support/MoverJob.h); the old name of the e2e runs.
using E2eJob = MoverJob;

// ---------------------------------------------------------------- streams

// A multiplexed backup stream: one stream per archive file, each a file header followed
// by data tags (and now and then another file header) of sizes from 1 byte to the
// largest tag the pipeline sends, about `bytesPerArchiveFile` bytes of tags each.
struct StreamSpec {
    uint64_t seed = 1;
    std::vector<uint32_t> archiveFiles;
    size_t bytesPerArchiveFile = 1048576;
    size_t bufferBytes = 256 * 1024;    // largest pipeline buffer
};

// Largest data of one tag: header and data together fit in 64 KiB.
constexpr size_t kMaxTagData = 65536 - PIPE_LINE_TAG_HEADER_SIZE;

// The stream of one archive file. Pure function of (seed, afileId, bytes).
StreamBuilder GenerateArchiveFileStream(uint64_t seed, uint32_t afileId, size_t bytes);
// The streams of every archive file the description names, by archive file.
std::map<uint32_t, StreamBuilder> GenerateStreams(const StreamSpec& spec);

// One pipeline buffer as the host sends it.
struct PipelineBuffer {
    uint32_t afileId = 0;
    std::vector<char> bytes;
};

// The buffers of one archive file's stream, in order.
std::vector<PipelineBuffer> BuffersOf(const StreamBuilder& stream, uint32_t afileId, size_t bufferBytes);

// The buffers of all streams in the order a multiplexing host sends them: a seeded
// choice of archive file per buffer, so that the archive files interleave unevenly,
// while each archive file's own buffers keep their order.
std::vector<PipelineBuffer> InterleavedBuffers(const std::map<uint32_t, StreamBuilder>& streams, size_t bufferBytes,
                                               uint64_t seed);

// The buffers of all streams one of each archive file in turn (in archive-file order),
// as a host that multiplexes evenly sends them.
std::vector<PipelineBuffer> RoundRobinBuffers(const std::map<uint32_t, StreamBuilder>& streams, size_t bufferBytes);

// ---------------------------------------------------------------- backup

enum class BackupStep { None = 0, Init, Create, Write, Close, Destroy, Stopped, Exception };
const char* BackupStepName(BackupStep step);

// Points where a test can act during a backup (arm a fault or a crash, stop early). All
// optional.
struct BackupHooks {
    // After Init and every Create, before the first buffer.
    std::function<void(DataMoverBase&)> beforeFirstBuffer;
    // After each buffer that went through (count so far); false stops sending at once,
    // without Close and Destroy, as a host that goes away (the run ends with Stopped).
    std::function<bool(size_t buffersSent)> afterBuffer;
};

struct BackupOutcome {
    BackupStep failedStep = BackupStep::None;   // None: every step succeeded
    int rc = 0;                                 // result of the failed step
    int errorCode = 0;                          // the mover's error number then
    std::string errorText;
    size_t buffersSent = 0;

    bool Ok() const { return failedStep == BackupStep::None; }
    std::string Describe() const;
};

// A whole backup on a fresh mover in this process: Init for writing, Create of every
// archive file, the buffers, Close of every archive file, Destroy. After a failure the
// mover is still destroyed, as a host does, and the first failure is reported.
BackupOutcome RunBackup(const E2eJob& job, const std::vector<PipelineBuffer>& buffers,
                        const std::vector<uint32_t>& afileIds, const BackupHooks& hooks = BackupHooks());
BackupOutcome RunBackup(const E2eJob& job, const StreamSpec& spec, const BackupHooks& hooks = BackupHooks());

// Sends buffers through a mover that is ready for them; returns the first failing
// result (0 when all went through) and counts what was sent in `sent`. With
// `registerEnds`, each archive file is registered for close right after its own last
// buffer, as a host does when a stream ends, so that the chunk holding its end is the
// one whose map trailer marks it.
int SendBuffers(DataMoverBase& mover, const std::vector<PipelineBuffer>& buffers, size_t* sent = nullptr,
                const std::function<bool(size_t)>& afterBuffer = std::function<bool(size_t)>(),
                bool registerEnds = false);

// ---------------------------------------------------------------- child processes

struct ChildResult {
    bool exited = false;    // ended through exit/_exit
    int exitCode = -1;      // when exited
    int signal = 0;         // when killed by a signal
    std::string report;     // what the child wrote to its report channel

    bool Ok() const { return exited && exitCode == 0; }
    std::string Describe() const;
};

// Runs `body` in a forked child and waits for it. The child's result is its exit code
// (an exception gives 125); `report` is sent back to the parent. The child leaves with
// _exit, so no destructor, atexit handler or gtest code of the parent runs there. The
// child inherits the process's fault tables (platform/fs) and clock as they were at
// the fork; site faults live in the site and apply to both.
ChildResult RunInChild(const std::function<int(std::string& report)>& body);

// RunBackup in a child that generates the streams from `spec` itself. Exit code 0 on
// success, else 10 + the failed BackupStep; the report is BackupOutcome::Describe.
ChildResult RunBackupInChild(const E2eJob& job, const StreamSpec& spec, const BackupHooks& hooks = BackupHooks());

// ---------------------------------------------------------------- restore

struct RestoreOptions {
    int64_t seekOffset = -1;    // -1: from the start; else Seek before the first Read
    bool logicalSeek = false;
    bool keepPadTags = false;   // the mover's own pad tags are left out unless asked
    size_t maxTags = 10000000;  // a guard against a restore that never ends
    // Runs after Init, before Open (to set fault injection in motion, for example).
    std::function<void(DataMoverBase&)> beforeOpen;
};

// One tag as the restore returned it.
struct RestoredTag {
    size_t at = 0;              // offset of the tag in RestoreOutcome::bytes
    size_t size = 0;            // header and data
    int64_t physicalOffset = 0; // where the tag starts in the archive file
    int64_t logicalOffset = 0;
    int64_t chunkId = 0;        // from the returned header
};

struct RestoreOutcome {
    std::string failedStep;     // empty: read to the clean end; else "init", "open", "seek", "read"
    int rc = 0;                 // result of the failed step
    int errorCode = 0;          // the mover's error number after the run
    std::string errorText;
    bool chunkCorrupted = false;   // IsChunkCorrupted() after the run
    std::vector<char> bytes;       // the tags back to back, as returned (pad tags per options)
    std::vector<RestoredTag> tags;
    size_t padTags = 0;            // pad tags seen (kept or not)

    bool Ok() const { return failedStep.empty(); }
    std::string Describe() const;
    // The returned header of tag i in host order.
    _PIPE_LINE_TAG_HEADER Header(size_t i) const;
};

// A restore that the test drives step by step: a mover initialised for reading (Init in
// the constructor, Destroy in the destructor), then Open, Seek and reads as the test
// likes, e.g. a Seek back after a failed read.
class RestoreSession {
public:
    explicit RestoreSession(const E2eJob& job);
    ~RestoreSession();
    RestoreSession(const RestoreSession&) = delete;
    RestoreSession& operator=(const RestoreSession&) = delete;

    int InitResult() const { return m_initResult; }
    int Open(uint32_t afileId);
    int Seek(int64_t offset, bool logical = false);
    // Reads tags into `out` (appending) until the end of the archive file, a failure or
    // `maxTags` more tags. Returns 0 at the end, 1 after maxTags, -1 after a failure;
    // out's failedStep, rc, error and chunkCorrupted describe the last call.
    int ReadTags(RestoreOutcome& out, size_t maxTags = 10000000, bool keepPadTags = false);
    DataMoverBase& mover() { return *m_mover; }

private:
    E2eJob m_job;
    std::unique_ptr<DataMoverBase> m_mover;
    int m_initResult = 0;
};

// Restores one archive file of the job on a fresh mover in this process: Init for
// reading, Open, the optional Seek, Read until zero bytes (or the first failure),
// Destroy.
RestoreOutcome RestoreArchiveFile(const E2eJob& job, uint32_t afileId, const RestoreOptions& options = RestoreOptions());

// ---------------------------------------------------------------- comparison

// How restored headers may differ from the ones sent: the read path stamps chunk_id
// (with flag 0x40), clears flag 0x2 and next_offset; with CRC on media the write path
// stored the data's CRC-32 in the second reserved word, which then must match the data.
struct CompareOptions {
    bool crcOnMedia = false;
    // When not empty, every returned chunk_id must be one of these.
    std::set<int64_t> chunkIds;
    // The restore may have ended early (a failed one): what came back must be the start
    // of what was sent.
    bool allowFewer = false;
};

// Compares restored tags with sent tags `sent[first..]`, one by one: empty when they are
// the same, else one line naming the first difference (tag index, byte of the stream,
// header field or data byte, the two values).
std::string FirstDifference(const std::vector<BuiltTag>& sent, const RestoreOutcome& got, size_t first = 0,
                            const CompareOptions& options = CompareOptions());
// The same for two plain byte vectors: empty when equal, else the first differing byte
// and the sizes.
std::string FirstDifference(const std::vector<char>& want, const std::vector<char>& got);

// The sent tag whose physical offset in its archive file is `offset` (tags back to back
// from 0), or -1 when no tag starts there.
long FindTagAtPhysicalOffset(const std::vector<BuiltTag>& sent, int64_t offset);

// ---------------------------------------------------------------- fixture

// A site with a disk library of MountPathCount() mount paths (two by default), one
// volume each, with RoomBytes() for data on each, so that a few MB of backup spans
// from the first volume to the second; chunks of 1 MB; quiet movers (SiteFixture::
// QuietMovers). Job() is the site's job.
class E2eSiteTest : public SiteFixture {
protected:
    static constexpr uint32_t kBlockSize = 64 * 1024;

    int MountPathCount() override { return 2; }
    virtual int64_t RoomBytes() { return 12LL * 1048576; }
    vh::site::DiskLibrarySpec LibrarySpec() override;
    void SetUp() override;
};

}  // namespace test
}  // namespace vh
