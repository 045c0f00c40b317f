/*
 * Plays the host's side of a backup and a restore against DataMoverBase. Seeded generators make
 * one tag stream for each archive file, the streams are cut into buffers and interleaved, and a
 * backup pushes these through a single mover, either in this process or in a forked child that
 * reports through a pipe. A restore reads the tags back one at a time with their offsets, and the
 * comparison functions describe the first place where they differ from what was sent. Backup and
 * restore failures come back as outcome values with the failing step and the mover's error, not as
 * test assertions.
 */
#include "tests/support/E2eHost.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "DataMover2/DataMoverBase.h"
#include "platform/fs/FaultInjection.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/util/Clock.h"

namespace vh {
namespace test {

namespace {

// splitmix64: small, fast and the same on every platform, which is all a test stream
// needs of a generator.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        // The state only steps by a fixed odd constant, so any seed works, 0 included, and the
        // sequence repeats only after 2^64 draws. The shifts and multiplications scramble the
        // returned value and never feed back into the state.
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for test data; n > 0.
    uint64_t Below(uint64_t n) { return Next() % n; }

private:
    uint64_t m_state;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut, not overrun, so a very long mover error can cost a
    // message whatever follows it.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Names of the header fields, for messages.
const char* HeaderField(size_t byte) {
    struct Field {
        size_t offset;
        const char* name;
    };
    static const Field fields[] = {
        {offsetof(_PIPE_LINE_TAG_HEADER, magic), "magic"},
        {offsetof(_PIPE_LINE_TAG_HEADER, chunk_id), "chunk_id"},
        {offsetof(_PIPE_LINE_TAG_HEADER, seq_no), "seq_no"},
        {offsetof(_PIPE_LINE_TAG_HEADER, enc_param), "enc_param"},
        {offsetof(_PIPE_LINE_TAG_HEADER, buf_type), "buf_type"},
        {offsetof(_PIPE_LINE_TAG_HEADER, buf_size), "buf_size"},
        {offsetof(_PIPE_LINE_TAG_HEADER, stored_size), "stored_size"},
        {offsetof(_PIPE_LINE_TAG_HEADER, afile_id), "afile_id"},
        {offsetof(_PIPE_LINE_TAG_HEADER, aux_word1), "aux_word1"},
        {offsetof(_PIPE_LINE_TAG_HEADER, aux_word2), "aux_word2"},
        {offsetof(_PIPE_LINE_TAG_HEADER, next_offset), "next_offset"},
        {offsetof(_PIPE_LINE_TAG_HEADER, compenc), "compenc"},
        {offsetof(_PIPE_LINE_TAG_HEADER, raw_bytes), "raw_bytes"},
        {offsetof(_PIPE_LINE_TAG_HEADER, size_changed), "size_changed"},
        {offsetof(_PIPE_LINE_TAG_HEADER, flags), "flags"},
        {offsetof(_PIPE_LINE_TAG_HEADER, enc_param2), "enc_param2"},
        {offsetof(_PIPE_LINE_TAG_HEADER, reserved), "reserved"},
    };
    const char* name = "magic";
    // The last entry that starts at or before the byte wins, so the table has to stay in ascending
    // offset order. The fifth byte of chunk_id, for example, is past the start of chunk_id but not
    // yet at seq_no, and is reported as chunk_id.
    for (const Field& f : fields) {
        if (f.offset <= byte) name = f.name;
    }
    return name;
}

bool InRange(size_t byte, size_t offset, size_t size) { return byte >= offset && byte < offset + size; }

// The mover's error after a failed step.
void TakeError(DataMoverBase& mover, int& errorCode, std::string& errorText) {
    errorCode = mover.getErrorCode();
    const char* text = mover.getErrorString();
    // A null text becomes an empty one, because a std::string must not be assigned a null pointer.
    errorText = text != nullptr ? text : "";
}

}  // namespace

// ---------------------------------------------------------------- the job

// ---------------------------------------------------------------- streams

StreamBuilder GenerateArchiveFileStream(uint64_t seed, uint32_t afileId, size_t bytes) {
    // Seed and archive file id both enter the generator's state, so the archive files of one run
    // get different data while the same pair gives the same stream again. Every draw shifts the
    // ones after it: adding, dropping or reordering a draw below changes the streams of all seeds.
    Rng rng(seed * 0x100000001B3ull ^ (uint64_t(afileId) << 20) ^ 0xA5A5A5A5ull);
    StreamBuilder s(afileId, 0);
    s.FileHeader(0, 0, "file-" + std::to_string(afileId) + "-0");
    size_t total = s.PhysicalSize();
    // The total counts headers as well as data and is tested before a tag is added, so the stream
    // passes the wanted size by less than one tag. Since i counts tags and not files, the numbers
    // in the file names have gaps.
    for (uint32_t i = 1; total < bytes; ++i) {
        // Out of 100 picks, 3 give a file header, 12 a tiny data tag, 40 one of up to 8000 bytes,
        // 30 one from 8000 bytes to just under the maximum, and 15 one of exactly the maximum
        // size.
        const uint64_t pick = rng.Below(100);
        if (pick < 3) {
            s.FileHeader(0, 0, "file-" + std::to_string(afileId) + "-" + std::to_string(i));
        } else {
            size_t size;
            if (pick < 15) {
                size = 1 + rng.Below(PIPE_LINE_TAG_HEADER_SIZE);        // smaller than a header
            } else if (pick < 55) {
                size = 1 + rng.Below(8000);
            } else if (pick < 85) {
                size = 8000 + rng.Below(kMaxTagData - 8000);
            } else {
                size = kMaxTagData;                                      // a full 64 KiB tag
            }
            s.Data(size, static_cast<uint32_t>(rng.Next()));
        }
        total += s.Tags().back().PhysicalSize();
    }
    return s;
}

std::map<uint32_t, StreamBuilder> GenerateStreams(const StreamSpec& spec) {
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : spec.archiveFiles) {
        // A stream depends on the seed and its own id alone, so adding an archive file to the spec
        // leaves the others' data as it was. An id listed twice gives one stream.
        streams.emplace(af, GenerateArchiveFileStream(spec.seed, af, spec.bytesPerArchiveFile));
    }
    return streams;
}

std::vector<PipelineBuffer> InterleavedBuffers(const std::map<uint32_t, StreamBuilder>& streams, size_t bufferBytes,
                                               uint64_t seed) {
    struct Queue {
        uint32_t afileId;
        std::vector<std::vector<char>> buffers;
        size_t next = 0;
    };
    std::vector<Queue> queues;
    size_t total = 0;
    for (const auto& s : streams) {
        queues.push_back(Queue{s.first, s.second.Buffers(bufferBytes)});
        total += queues.back().buffers.size();
    }
    Rng rng(seed ^ 0x5DEECE66Dull);
    std::vector<PipelineBuffer> out;
    out.reserve(total);
    std::vector<size_t> open;
    // Each round lists the archive files that still have buffers and takes the next one from a
    // file drawn at random. Buffers of one archive file therefore keep their order whatever the
    // mix, which a tag cut across two buffers relies on. Leaving the loop on an empty list also
    // keeps Below from being called with 0.
    for (;;) {
        open.clear();
        for (size_t q = 0; q < queues.size(); ++q) {
            if (queues[q].next < queues[q].buffers.size()) open.push_back(q);
        }
        if (open.empty()) break;
        Queue& q = queues[open[rng.Below(open.size())]];
        out.push_back(PipelineBuffer{q.afileId, std::move(q.buffers[q.next++])});
    }
    return out;
}

std::vector<PipelineBuffer> BuffersOf(const StreamBuilder& stream, uint32_t afileId, size_t bufferBytes) {
    std::vector<PipelineBuffer> buffers;
    for (auto& bytes : stream.Buffers(bufferBytes)) {
        PipelineBuffer b;
        b.afileId = afileId;
        b.bytes = std::move(bytes);
        buffers.push_back(std::move(b));
    }
    return buffers;
}

std::vector<PipelineBuffer> RoundRobinBuffers(const std::map<uint32_t, StreamBuilder>& streams, size_t bufferBytes) {
    std::map<uint32_t, std::vector<std::vector<char>>> buffers;
    size_t most = 0;
    for (const auto& s : streams) {
        buffers[s.first] = s.second.Buffers(bufferBytes);
        most = std::max(most, buffers[s.first].size());
    }
    std::vector<PipelineBuffer> out;
    // Archive files take turns in ascending id order, and one that has run out is passed over:
    // with three buffers of 5 and one of 6 the result is 5, 6, 5, 5.
    for (size_t i = 0; i < most; ++i) {
        for (auto& b : buffers) {
            if (i < b.second.size()) out.push_back(PipelineBuffer{b.first, std::move(b.second[i])});
        }
    }
    return out;
}

// ---------------------------------------------------------------- backup

const char* BackupStepName(BackupStep step) {
    switch (step) {
        case BackupStep::None: return "none";
        case BackupStep::Init: return "Init";
        case BackupStep::Create: return "Create";
        case BackupStep::Write: return "WritePipeLineBuffer";
        case BackupStep::Close: return "Close";
        case BackupStep::Destroy: return "Destroy";
        case BackupStep::Stopped: return "stopped by the test";
        case BackupStep::Exception: return "exception";
    }
    // Reached only by a value that is none of the enumerators above.
    return "?";
}

std::string BackupOutcome::Describe() const {
    if (Ok()) return Format("backup complete, %zu buffers sent", buffersSent);
    return Format("backup failed at %s: result %d, error %d \"%s\", %zu buffers sent", BackupStepName(failedStep), rc,
                  errorCode, errorText.c_str(), buffersSent);
}

int SendBuffers(DataMoverBase& mover, const std::vector<PipelineBuffer>& buffers, size_t* sent,
                const std::function<bool(size_t)>& afterBuffer, bool registerEnds) {
    // Index of the last buffer of each archive file, so that its end can be registered straight
    // after that buffer is written, while others may still be sending. For buffers of 5, 6, 5 it
    // holds 2 for 5 and 1 for 6, and 6 is registered before the third buffer goes out.
    std::map<uint32_t, size_t> lastOf;
    if (registerEnds) {
        for (size_t i = 0; i < buffers.size(); ++i) lastOf[buffers[i].afileId] = i;
    }
    size_t n = 0;
    int rc = 0;
    for (const PipelineBuffer& b : buffers) {
        bool chunkClosed = false;
        unsigned long long bytes = 0;
        int flags = 0;
        rc = mover.WritePipeLineBuffer(0, static_cast<int>(b.afileId), b.bytes.data(), static_cast<int>(b.bytes.size()),
                                       chunkClosed, bytes, flags, nullptr);
        if (rc != 0) break;
        // Here n is still the index of the current buffer; it is raised only once the buffer is
        // written and any registration has succeeded. A buffer that failed is thus not counted,
        // and the callback sees 1 after the first buffer.
        if (registerEnds && lastOf[b.afileId] == n) {
            bool closeNow = false;
            rc = mover.RegisterForClose(static_cast<int>(b.afileId), closeNow, nullptr);
            if (rc != 0) break;
        }
        ++n;
        if (afterBuffer && !afterBuffer(n)) {
            rc = 1;
            break;
        }
    }
    if (sent != nullptr) *sent = n;
    return rc;
}

// Takes one mover through Init, a Create for each archive file, the buffers, a Close for each
// archive file and Destroy. After a failed write or close the remaining closes are skipped but
// Destroy still runs; only a stop asked for by the test returns without it.
BackupOutcome RunBackup(const E2eJob& job, const std::vector<PipelineBuffer>& buffers,
                        const std::vector<uint32_t>& afileIds, const BackupHooks& hooks) {
    BackupOutcome out;
    std::unique_ptr<DataMoverBase> mover(new DataMoverBase);
    auto fail = [&](BackupStep step, int rc) {
        // Only the first failure is kept, so an error that Destroy reports after a failed write
        // does not hide the cause. The mover's error is copied at once, before Destroy is called
        // on it.
        if (!out.Ok()) return;
        out.failedStep = step;
        out.rc = rc;
        TakeError(*mover, out.errorCode, out.errorText);
    };
    const DMInitParams params = job.InitParams(true);
    int rc = mover->Init(params, nullptr);
    if (rc != 0) {
        fail(BackupStep::Init, rc);
        mover->Destroy(nullptr);
        return out;
    }
    // Multiplexing is switched on before the first Create, and only for more than one archive
    // file.
    if (afileIds.size() > 1) mover->EnableMux(true);
    for (uint32_t af : afileIds) {
        DMArchiveFileInit init = job.CreateParams(af);
        rc = mover->Create(params, init, nullptr);
        if (rc != 0) {
            fail(BackupStep::Create, rc);
            mover->Destroy(nullptr);
            return out;
        }
    }
    if (hooks.beforeFirstBuffer) hooks.beforeFirstBuffer(*mover);

    rc = SendBuffers(*mover, buffers, &out.buffersSent, hooks.afterBuffer, true);
    if (rc == 1 && out.buffersSent < buffers.size()) {
        out.failedStep = BackupStep::Stopped;
        return out;  // the mover's destructor tears it down without closing anything
    }
    if (rc != 0) fail(BackupStep::Write, rc);
    if (out.Ok()) {
        // An archive file that got no buffer ends in the chunk open now.
        for (uint32_t af : afileIds) {
            // SendBuffers has registered the end of each archive file that had a buffer, so only
            // the others are registered here. With archive files 5 and 6 and buffers of 5 alone,
            // this affects 6. It has to happen before the closes below.
            bool sentAny = false;
            for (const PipelineBuffer& b : buffers) sentAny = sentAny || b.afileId == af;
            bool closeNow = false;
            if (!sentAny && (rc = mover->RegisterForClose(static_cast<int>(af), closeNow, nullptr)) != 0) {
                fail(BackupStep::Close, rc);
                break;
            }
        }
    }
    if (out.Ok()) {
        for (uint32_t af : afileIds) {
            rc = mover->Close(static_cast<int>(af), nullptr);
            if (rc != 0) {
                fail(BackupStep::Close, rc);
                break;
            }
        }
    }
    rc = mover->Destroy(nullptr);
    if (rc != 0) fail(BackupStep::Destroy, rc);
    return out;
}

BackupOutcome RunBackup(const E2eJob& job, const StreamSpec& spec, const BackupHooks& hooks) {
    // One seed decides both the contents and the interleaving, so equal specs send equal buffers.
    // The order of archiveFiles affects only the order of the Create, registration and Close
    // calls, because the streams are kept sorted by id.
    return RunBackup(job, InterleavedBuffers(GenerateStreams(spec), spec.bufferBytes, spec.seed), spec.archiveFiles,
                     hooks);
}

// ---------------------------------------------------------------- child processes

std::string ChildResult::Describe() const {
    std::string what;
    if (exited) {
        what = Format("child exited with %d", exitCode);
    } else if (signal != 0) {
        // Neither an exit nor a signal is recorded when pipe, fork or waitpid failed; the report
        // then holds the reason.
        what = Format("child killed by signal %d", signal);
    } else {
        what = "child could not be run";
    }
    if (!report.empty()) what += ": " + report;
    return what;
}

ChildResult RunInChild(const std::function<int(std::string& report)>& body) {
    ChildResult result;
    int channel[2];
    if (::pipe(channel) != 0) {
        result.report = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    std::fflush(nullptr);  // nothing buffered in the parent is written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.report = std::string("fork: ") + std::strerror(errno);
        ::close(channel[0]);
        ::close(channel[1]);
        return result;
    }
    if (pid == 0) {
        ::close(channel[0]);
        std::string report;
        // Stays the exit code when the body throws. The exception is caught here because it would
        // otherwise unwind into the child's copy of the calling test, which would then carry on as
        // a second test run.
        int code = 125;
        try {
            code = body(report);
        } catch (const std::exception& e) {
            report += std::string("exception: ") + e.what();
        } catch (...) {
            report += "unknown exception";
        }
        size_t done = 0;
        // A write to a pipe may take only part of the data, so it is repeated from where it
        // stopped. If it fails, the report is left short but the exit code still reaches the
        // parent.
        while (done < report.size()) {
            const ssize_t n = ::write(channel[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(channel[1]);
        // _exit neither flushes stdio nor runs exit handlers and static destructors, which belong
        // to the parent here, so the child's own output is flushed by hand first. Only the low
        // eight bits of the code get through: 300 arrives as 44.
        std::fflush(nullptr);
        ::_exit(code & 0xFF);
    }
    ::close(channel[1]);
    // The parent's writing end must be closed by now, or the read would never see the end of the
    // data. The report is drained before waiting for the child, since a child whose report is
    // larger than the pipe holds blocks in its write until somebody reads.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n > 0) {
            result.report.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(channel[0]);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        result.report += std::string(" waitpid: ") + std::strerror(errno);
        return result;
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ChildResult RunBackupInChild(const E2eJob& job, const StreamSpec& spec, const BackupHooks& hooks) {
    // The body runs in the child, so whatever the hooks change in memory is lost to the parent;
    // only the description and the exit code come back. A failure exits with 10 plus the step's
    // enumerator value, which keeps it apart from 0.
    return RunInChild([&](std::string& report) {
        const BackupOutcome outcome = RunBackup(job, spec, hooks);
        report = outcome.Describe();
        return outcome.Ok() ? 0 : 10 + static_cast<int>(outcome.failedStep);
    });
}

// ---------------------------------------------------------------- restore

std::string RestoreOutcome::Describe() const {
    std::string what = Ok() ? "restore complete" : "restore failed at " + failedStep + Format(": result %d", rc);
    what += Format(", %zu tags (%zu bytes), %zu pad tags, error %d", tags.size(), bytes.size(), padTags, errorCode);
    if (!errorText.empty()) what += " \"" + errorText + "\"";
    if (chunkCorrupted) what += ", chunk corrupted";
    return what;
}

_PIPE_LINE_TAG_HEADER RestoreOutcome::Header(size_t i) const { return HostHeader(bytes.data() + tags.at(i).at); }

RestoreSession::RestoreSession(const E2eJob& job) : m_job(job), m_mover(new DataMoverBase) {
    // A constructor has no result to return, so the outcome of Init is kept for the caller to
    // check before Open.
    m_initResult = m_mover->Init(job.InitParams(false), nullptr);
}

RestoreSession::~RestoreSession() { m_mover->Destroy(nullptr); }

int RestoreSession::Open(uint32_t afileId) { return m_mover->Open(m_job.OpenParams(afileId)); }

int RestoreSession::Seek(int64_t offset, bool logical) { return m_mover->Seek(offset, logical); }

// Appends to what the outcome already holds. Returns 0 at the end of the archive file, -1 on a
// failure, with the mover's own result in out.rc, and 1 when maxTags tags were taken before the
// end was seen.
int RestoreSession::ReadTags(RestoreOutcome& out, size_t maxTags, bool keepPadTags) {
    std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + PIPE_LINE_TAG_HEADER_SIZE);
    auto finish = [&](const char* step, int rc) {
        out.failedStep = step != nullptr ? step : "";
        out.rc = rc;
        TakeError(*m_mover, out.errorCode, out.errorText);
        out.chunkCorrupted = m_mover->IsChunkCorrupted();
        return step == nullptr ? rc : -1;
    };
    for (size_t taken = 0; taken < maxTags;) {
        DMReadParams params;
        params.physicalBytesToBeRead = -1;
        params.readTagHeader = true;
        const int rc = m_mover->Read(buffer.data(), params, true);
        if (rc != 0 || params.physicalBytesRead < 0) return finish("read", rc != 0 ? rc : -1);
        if (params.physicalBytesRead == 0) return finish(nullptr, 0);
        const int n = params.physicalBytesRead;
        // A result shorter than a header cannot be decoded and one larger than the buffer cannot
        // be copied, so both end the read as failures, with the byte count as the result.
        if (n < PIPE_LINE_TAG_HEADER_SIZE || static_cast<size_t>(n) > buffer.size()) return finish("read", n);
        const _PIPE_LINE_TAG_HEADER h = HostHeader(buffer.data());
        const bool pad = h.buf_type == PL_SDM_PADDING;
        if (pad) ++out.padTags;
        // Pad tags are counted even when dropped, but a dropped one does not use up maxTags.
        if (pad && !keepPadTags) continue;
        const bool data = h.buf_type == PL_DATA || h.buf_type == PL_COUNTED_DATA_9D;
        RestoredTag tag;
        tag.at = out.bytes.size();
        tag.size = static_cast<size_t>(n);
        // The mover's offsets are already past the tag, so its start is found by subtracting: a
        // tag of 1000 bytes that leaves the physical offset at 5000 began at 4000. The logical
        // offset moves by buf_size for the two data types only; any other tag has the same logical
        // offset before and after.
        tag.physicalOffset = m_mover->GetCurrentArchiveFileOffset(false) - n;
        tag.logicalOffset = m_mover->GetCurrentArchiveFileOffset(true) - (data ? static_cast<int64_t>(h.buf_size) : 0);
        tag.chunkId = static_cast<int64_t>(h.chunk_id);
        out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + n);
        out.tags.push_back(tag);
        ++taken;
    }
    finish(nullptr, 0);
    return 1;
}

RestoreOutcome RestoreArchiveFile(const E2eJob& job, uint32_t afileId, const RestoreOptions& options) {
    RestoreOutcome out;
    RestoreSession session(job);
    auto failed = [&](const char* step, int rc) {
        out.failedStep = step;
        out.rc = rc;
        TakeError(session.mover(), out.errorCode, out.errorText);
        out.chunkCorrupted = session.mover().IsChunkCorrupted();
        return out;
    };
    if (session.InitResult() != 0) return failed("init", session.InitResult());
    if (options.beforeOpen) options.beforeOpen(session.mover());
    int rc = session.Open(afileId);
    if (rc != 0) return failed("open", rc);
    // A negative offset means no seek at all, while 0 is a real seek to the start.
    if (options.seekOffset >= 0) {
        rc = session.Seek(options.seekOffset, options.logicalSeek);
        if (rc != 0) return failed("seek", rc);
    }
    // The end is noticed only by a further read that returns nothing, so maxTags must exceed the
    // number of tags kept: ten tags need at least 11, and with 10 this reports a failure.
    if (session.ReadTags(out, options.maxTags, options.keepPadTags) == 1) {
        out.failedStep = "read: more tags than the guard allows";
        out.rc = -1;
    }
    return out;
}

// ---------------------------------------------------------------- comparison

std::string FirstDifference(const std::vector<BuiltTag>& sent, const RestoreOutcome& got, size_t first,
                            const CompareOptions& options) {
    // Guards the unsigned subtraction: a start beyond the sent tags leaves nothing to expect
    // instead of wrapping to a huge count.
    const size_t wantCount = first <= sent.size() ? sent.size() - first : 0;
    // Counted from the first tag compared, not from the start of the whole stream when first is
    // above 0.
    size_t streamByte = 0;
    const size_t n = std::min(wantCount, got.tags.size());
    for (size_t i = 0; i < n; ++i) {
        const BuiltTag& want = sent[first + i];
        const RestoredTag& tag = got.tags[i];
        const char* bytes = got.bytes.data() + tag.at;
        const size_t index = first + i;
        // Sizes are settled first because the loops below index the restored bytes by the sent
        // tag's lengths.
        if (tag.size != want.PhysicalSize()) {
            return Format("tag %zu (stream byte %zu): %zu bytes restored, %zu sent", index, streamByte, tag.size,
                          want.PhysicalSize());
        }
        const std::vector<char> wire = StreamBuilder::Serialize(want, 0);
        const _PIPE_LINE_TAG_HEADER h = HostHeader(bytes);
        // Fields the read path sets.
        if (h.next_offset != 0) return Format("tag %zu: next_offset %u, not 0", index, h.next_offset);
        // Flags that a restore clears are taken out of the expectation. The chunk id flag is
        // masked on both sides, since the read path may set it; it is checked next against
        // chunk_id, which must be non-zero exactly when the flag is set.
        const uint32_t wantFlags = want.header.flags & ~PL_TAG_FLAG_CLEARED_ON_RESTORE;
        if ((h.flags & ~PL_TAG_FLAG_CHUNK_ID_SET) != (wantFlags & ~PL_TAG_FLAG_CHUNK_ID_SET)) {
            return Format("tag %zu: flags 0x%x restored, 0x%x sent", index, h.flags, want.header.flags);
        }
        if (((h.flags & PL_TAG_FLAG_CHUNK_ID_SET) != 0) != (h.chunk_id != 0)) {
            return Format("tag %zu: chunk_id %llu with flags 0x%x", index, static_cast<unsigned long long>(h.chunk_id),
                          h.flags);
        }
        if (!options.chunkIds.empty() && options.chunkIds.count(static_cast<int64_t>(h.chunk_id)) == 0) {
            return Format("tag %zu: chunk_id %llu is no chunk of the archive file", index,
                          static_cast<unsigned long long>(h.chunk_id));
        }
        const size_t crcAt = kTagDataCrcOffset;
        // With checksums on media the header's CRC field need not equal the one sent, so it is
        // checked against the restored data here and left out of the byte comparison below.
        if (options.crcOnMedia && CalcAndCheckCrc32(bytes, bytes + PIPE_LINE_TAG_HEADER_SIZE, false) != 0) {
            return Format("tag %zu: the CRC-32 in the header does not match the data", index);
        }
        for (size_t b = 0; b < PIPE_LINE_TAG_HEADER_SIZE; ++b) {
            // These fields were judged by the checks above and may rightly differ from the sent
            // bytes.
            if (InRange(b, offsetof(_PIPE_LINE_TAG_HEADER, chunk_id), 8) ||
                InRange(b, offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 4) ||
                InRange(b, offsetof(_PIPE_LINE_TAG_HEADER, flags), 4) || (options.crcOnMedia && InRange(b, crcAt, 4))) {
                continue;
            }
            if (wire[b] != bytes[b]) {
                return Format("tag %zu (stream byte %zu): header byte %zu (%s) is 0x%02x, sent 0x%02x", index,
                              streamByte + b, b, HeaderField(b), static_cast<unsigned char>(bytes[b]),
                              static_cast<unsigned char>(wire[b]));
            }
        }
        for (size_t b = 0; b < want.data.size(); ++b) {
            if (want.data[b] != bytes[PIPE_LINE_TAG_HEADER_SIZE + b]) {
                return Format("tag %zu (stream byte %zu): data byte %zu of %zu is 0x%02x, sent 0x%02x", index,
                              streamByte + PIPE_LINE_TAG_HEADER_SIZE + b, b, want.data.size(),
                              static_cast<unsigned char>(bytes[PIPE_LINE_TAG_HEADER_SIZE + b]),
                              static_cast<unsigned char>(want.data[b]));
            }
        }
        streamByte += tag.size;
    }
    // A short restore can be allowed, but surplus tags are always a difference. With first 3, ten
    // tags sent and five restored, seven were expected and tag 8 is named as the first missing
    // one.
    if (got.tags.size() < wantCount && !options.allowFewer) {
        return Format("%zu tags restored, %zu sent: tag %zu (stream byte %zu) and after are missing", got.tags.size(),
                      wantCount, first + got.tags.size(), streamByte);
    }
    if (got.tags.size() > wantCount) {
        return Format("%zu tags restored, only %zu sent: tag %zu (stream byte %zu) and after are extra",
                      got.tags.size(), wantCount, first + wantCount, streamByte);
    }
    return std::string();
}

std::string FirstDifference(const std::vector<char>& want, const std::vector<char>& got) {
    const size_t n = std::min(want.size(), got.size());
    // The common part is compared before the sizes, so a changed byte is reported even when the
    // lengths differ too.
    for (size_t i = 0; i < n; ++i) {
        if (want[i] != got[i]) {
            return Format("byte %zu is 0x%02x, expected 0x%02x (sizes %zu and %zu)", i,
                          static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]), got.size(),
                          want.size());
        }
    }
    if (want.size() != got.size()) return Format("%zu bytes, expected %zu", got.size(), want.size());
    return std::string();
}

long FindTagAtPhysicalOffset(const std::vector<BuiltTag>& sent, int64_t offset) {
    int64_t at = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        // Only an offset where a tag starts matches. For tags of 300 and 500 bytes, 300 gives
        // index 1, while 400, inside the second tag, and 800, the end of the stream, both give -1.
        if (at == offset) return static_cast<long>(i);
        if (at > offset) break;
        at += static_cast<int64_t>(sent[i].PhysicalSize());
    }
    return -1;
}

// ---------------------------------------------------------------- fixture

vh::site::DiskLibrarySpec E2eSiteTest::LibrarySpec() {
    vh::site::DiskLibrarySpec spec = SiteFixture::LibrarySpec();
    spec.volumesPerMountPath = 1;
    spec.blockSizeKB = static_cast<int>(kBlockSize / 1024);
    // The reserve is added on top, so the capacity exceeds it by exactly RoomBytes(), which a
    // derived fixture can use to make volumes fill up early.
    spec.capacityBytes = vh::site::kDiskMediaReserveBytes + RoomBytes();
    return spec;
}

void E2eSiteTest::SetUp() {
    SiteFixture::SetUp();
    // Whole runs do without the reservation monitor's thread (a test process that forks
    // must not have one) and without real retry waits.
    QuietMovers();
    temp->SetNumber("Varnhold", "DMMBCHUNKSIZE", 1);
}

}  // namespace test
}  // namespace vh
