// vh_test_compactor: an outside compactor for tests, run as a child process. It leaves
// behind exactly what a compaction program leaves on the store, at every step of its run:
//
//   vh_test_compactor --path P [--kind 1|2] [--cloud] [--mount-path MP] [--mount-path-id N]
//                     [--drop OFFSET:LENGTH]... [--drop-objects N,N,...]
//                     [--kill-at STEP | --stop-at STEP]
//                     [--crash-at BYTES [--crash-granularity N]]
//                     [--count-writes] [--no-sync]
//
// A container P: takes the chunk lock on the chunk's "SFILE_CONTAINER.idx", reads P's
// compaction map, merges it with the logical ranges given by --drop and writes the copy
// (header version 2, the map header at 128, its entries at 256, the kept runs), then
// commits it: kind 2 writes P.compact2 and switches it in (SwitchCompactableFile, or
// SwitchCompactableFileCloud with --cloud); kind 1 writes P.compact, creates the marker
// P.temp, renames P.compact over P and deletes P.temp.
// The container index P = ".../SFILE_CONTAINER.idx": the same under the ".compactlock"
// lock file, the copy holding every entry of P in place, the objects named by
// --drop-objects turned into filler entries.
//
// --kill-at names a step of TestCompactor.h; the compactor arms its own fault table so
// that it is killed (SIGKILL) there. --stop-at stops it (SIGSTOP) there instead, the
// chunk lock held, until it is continued (SIGCONT) and runs on to its end. --crash-at brings the "machine" down once that many
// bytes were written through the file-system library (cut to multiples of
// --crash-granularity in file offsets); every later change of storage fails.
// --count-writes prints "written <bytes>" at the end, so a test can measure a run
// before cutting it.
//
// Exit codes: 0 done (or nothing to drop), 1 failed, 2 bad arguments, 3 the machine
// crashed, 4 the chunk lock was not taken.
#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/KoFile.h"
#include "tests/support/SFileFormatHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = vh::fs;

enum ExitCode { kDone = 0, kFailed = 1, kUsage = 2, kCrashed = 3, kNotLocked = 4 };

struct Options {
    std::string path;
    int kind = 2;
    bool cloud = false;
    std::string mountPath;
    int mountPathId = 0;
    std::vector<SSFileRange> drops;
    std::set<uint64_t> dropObjects;
    std::string haltAt;  // the step of --kill-at or --stop-at
    fs::FsFaultKind haltKind = fs::FsFaultKind::Kill;
    long long crashAt = -1;
    unsigned crashGranularity = 1;
    bool countWrites = false;
    bool noSync = false;
};

// The error that ends a run, with its exit code.
struct RunError {
    int code;
    std::string text;
};

RunError Failed(const std::string& what, const CKoError& err) {
    return RunError{fs::HasCrashed() ? kCrashed : kFailed, what + ": " + err.AsString()};
}

bool ParseUnsigned(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
}

bool ParseArgs(int argc, char** argv, Options& o, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        uint64_t n = 0;
        if (a == "--path" && value(o.path)) continue;
        if (a == "--kind" && value(v) && (v == "1" || v == "2")) {
            o.kind = v == "1" ? 1 : 2;
            continue;
        }
        if (a == "--cloud") {
            o.cloud = true;
            continue;
        }
        if (a == "--mount-path" && value(o.mountPath)) continue;
        if (a == "--mount-path-id" && value(v) && ParseUnsigned(v, n)) {
            o.mountPathId = static_cast<int>(n);
            continue;
        }
        if (a == "--drop" && value(v)) {
            const size_t colon = v.find(':');
            uint64_t offset = 0, length = 0;
            if (colon != std::string::npos && ParseUnsigned(v.substr(0, colon), offset) &&
                ParseUnsigned(v.substr(colon + 1), length)) {
                o.drops.emplace_back(offset, length);
                continue;
            }
        }
        if (a == "--drop-objects" && value(v)) {
            std::stringstream list(v);
            std::string item;
            bool ok = true;
            while (std::getline(list, item, ',')) {
                ok = ok && ParseUnsigned(item, n);
                o.dropObjects.insert(n);
            }
            if (ok) continue;
        }
        if ((a == "--kill-at" || a == "--stop-at") && value(o.haltAt)) {
            o.haltKind = a == "--kill-at" ? fs::FsFaultKind::Kill : fs::FsFaultKind::Stop;
            continue;
        }
        if (a == "--crash-at" && value(v) && ParseUnsigned(v, n)) {
            o.crashAt = static_cast<long long>(n);
            continue;
        }
        if (a == "--crash-granularity" && value(v) && ParseUnsigned(v, n) && n > 0) {
            o.crashGranularity = static_cast<unsigned>(n);
            continue;
        }
        if (a == "--count-writes") {
            o.countWrites = true;
            continue;
        }
        if (a == "--no-sync") {
            o.noSync = true;
            continue;
        }
        why = "bad argument " + a;
        return false;
    }
    if (o.path.empty()) {
        why = "--path is required";
        return false;
    }
    if (o.mountPath.empty()) o.mountPath = CKoPath::GetParent(o.path);
    return true;
}

bool IsContainerIndex(const std::string& path) {
    return CKoPath::GetFileName(path) == SCmpctChnkLockCtx::GetSfileIdxFileName();
}

class Compactor {
public:
    explicit Compactor(const Options& o) : m_o(o) {
        m_params.iType = o.cloud ? CFSInitParams::FS_TYPE_CLOUD : CFSInitParams::FS_TYPE_PLAIN;
        m_params.host.sPath = o.mountPath;
        m_params.iMountPathID = o.mountPathId;
        m_copy = o.kind == 1 ? SCompactCompanions::Compact(o.path) : SCompactCompanions::Compact2(o.path);
    }

    // The whole run; throws RunError.
    void Run() {
        ArmHalt();
        const bool index = IsContainerIndex(m_o.path);
        SCmpctChnkLockCtx lock(m_params, CKoPath::GetParent(m_o.path), &m_log);
        CKoError err = SingleInstancer_FS::LockChunkForCompaction(&lock, &m_log, !index);
        if (err.IsError()) throw RunError{kNotLocked, "chunk lock: " + err.AsString()};
        fs::ReachPoint("locked");
        const bool changed = index ? CopyIndex() : CopyContainer();
        if (!changed) return;
        fs::ReachPoint("after-copy");
        if (m_o.kind == 1) {
            CommitKind1();
        } else {
            err = m_o.cloud ? SingleInstancer_FS::SwitchCompactableFileCloud(m_params, m_o.path.c_str(), &m_log)
                            : SingleInstancer_FS::SwitchCompactableFile(m_params, m_o.path.c_str(), &m_log);
            if (err.IsError()) throw Failed("switch", err);
            fs::ReachPoint(m_o.cloud ? "after-copy-delete" : "after-rename");
        }
        const int unlocked = lock.Unlock();
        if (unlocked != 0) throw RunError{kFailed, "unlock failed: " + std::to_string(unlocked)};
    }

private:
    // Steps inside the library's operations are the operations' own faults; the steps
    // between them are named points of the fault table.
    void ArmHalt() {
        const std::string& step = m_o.haltAt;
        if (step.empty()) return;
        fs::FsFault f;
        f.kind = m_o.haltKind;
        f.pathEnds = true;
        if (step == "in-copy") return;  // armed once the copy's size is known
        if (m_o.kind == 2 && !m_o.cloud && step == "after-delete") {
            f.op = fs::FsOp::Rename;
            f.pathPart = m_copy;
        } else if (m_o.kind == 2 && m_o.cloud && step == "after-checkpoint-create") {
            f.op = fs::FsOp::Delete;
            f.pathPart = m_o.path;
        } else if (m_o.kind == 2 && m_o.cloud && step == "after-delete") {
            f.op = fs::FsOp::Rename;
            f.pathPart = m_copy;
        } else if (m_o.kind == 2 && m_o.cloud && step == "after-rename") {
            f.op = fs::FsOp::Delete;
            f.pathPart = SCompactCompanions::Checkpoint(m_o.path);
        } else if (m_o.kind == 2 && m_o.cloud && step == "after-checkpoint-delete") {
            f.op = fs::FsOp::Delete;
            f.pathPart = m_copy;
        } else {
            f.op = fs::FsOp::Point;
            f.pathPart = step;
        }
        fs::InjectFault(f);
    }

    void ArmCopyHalt(int64_t atByte) {
        if (m_o.haltAt != "in-copy") return;
        fs::FsFault f;
        f.op = fs::FsOp::Write;
        f.pathPart = m_copy;
        f.pathEnds = true;
        f.kind = m_o.haltKind;
        f.atByte = atByte;
        fs::InjectFault(f);
    }

    int CopyFlags() const { return O_RDWR | O_CREAT | O_TRUNC | (m_o.cloud ? FSOPEN_CLOUD : 0); }

    // False when dropping the ranges changes nothing.
    bool CopyContainer() {
        std::unique_ptr<CFileInterface> in(CFileInterface::GetFileInterfaceInstance(m_params));
        CKoError err = in->Open(m_o.path.c_str(), O_RDONLY | (m_o.cloud ? FSOPEN_CLOUD : 0), 0, 0);
        if (err.IsError()) throw Failed("open container", err);
        uint64_t size = 0;
        err = in->GetSize(size);
        if (err.IsError()) throw Failed("size of container", err);
        CSFileCompactionMap map(&m_log, 0);
        err = SFileCompactionMapReader::GetCompactionMap(in.get(), map);
        if (err.IsError()) throw Failed("compaction map", err);
        std::string current(size, '\0');
        err = in->Seek(0, 0);
        unsigned int got = 0;
        for (uint64_t done = 0; !err.IsError() && done < size; done += got) {
            err = in->Read(&current[done], static_cast<unsigned int>(size - done), got);
            if (!err.IsError() && got == 0) throw RunError{kFailed, "container shorter than its size"};
        }
        if (err.IsError()) throw Failed("read container", err);
        in->Close();

        std::vector<SSFileRange> valid;
        uint64_t kept = 0, dropped = 0;
        std::vector<SSFileRange> drops = m_o.drops;
        if (map.Merge(&drops, 0, size, valid, kept, dropped) != 0) throw RunError{kFailed, "drop ranges refused"};
        if (valid.empty()) return false;
        std::string copy = vh::test::SFileHeaderBytes(2) + vh::test::CompactionMapBytes(map);
        for (const SSFileRange& v : valid) copy += current.substr(v.ullOffset, v.ullLength);
        ArmCopyHalt(static_cast<int64_t>(copy.size() / 2));
        WriteCopy(copy);
        return true;
    }

    // Writes in pieces, as a compactor copying run by run does, so that a crash can cut
    // the copy anywhere.
    void WriteCopy(const std::string& bytes) {
        std::unique_ptr<CFileInterface> out(CFileInterface::GetFileInterfaceInstance(m_params));
        CKoError err = out->Open(m_copy.c_str(), CopyFlags(), SIFS_FILE_MODE, 0);
        if (err.IsError()) throw Failed("create copy", err);
        const size_t piece = 4096;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const unsigned int n = static_cast<unsigned int>(std::min(piece, bytes.size() - at));
            unsigned int written = 0;
            err = out->Write(bytes.data() + at, n, written);
            if (!err.IsError() && written != n) throw RunError{kFailed, "short write of the copy"};
            if (err.IsError()) throw Failed("write copy", err);
        }
        err = out->Flush();
        if (!err.IsError()) err = out->Close();
        if (err.IsError()) throw Failed("finish copy", err);
    }

    bool CopyIndex() {
        CSfileContainerIndexFile src(&m_log, &m_params);
        CKoError err = src.Open(m_o.path, 1);
        if (err.IsError()) throw Failed("open container index", err);
        std::vector<SSfileContainerIndexEntry> entries(src.EntryCount());
        bool changed = false;
        for (size_t i = 0; i < entries.size(); ++i) {
            err = src.GetEntry(static_cast<int64_t>(i), &entries[i]);
            if (err.IsError()) throw Failed("read index entry", err);
            if (entries[i].Filler == 0 && m_o.dropObjects.count(entries[i].ObjectNumber) != 0) {
                entries[i].Filler = 1;
                changed = true;
            }
        }
        const bool aligned = src.Header().BlockSize != 0;
        const unsigned int engineId = src.GetEngineId();
        src.Close();
        if (!changed) return false;

        CSfileContainerIndexFile dst(&m_log, &m_params);
        dst.SetEngineId(engineId);
        err = dst.Create(m_copy, CSfileContainerIndexFile::Options(false, true, aligned));
        if (err.IsError()) throw Failed("create index copy", err);
        ArmCopyHalt(dst.CalculateOffset(static_cast<int64_t>(entries.size() / 2)));
        for (SSfileContainerIndexEntry& e : entries) {
            err = dst.AddEntry(&e);
            if (err.IsError()) throw Failed("add index entry", err);
        }
        err = dst.Close();
        if (err.IsError()) throw Failed("finish index copy", err);
        return true;
    }

    void CommitKind1() {
        std::unique_ptr<CFSInterface> fsi(CFSInterface::GetFSInterfaceInstance(m_params));
        const std::string temp = SCompactCompanions::Temp(m_o.path);
        std::unique_ptr<CFileInterface> marker(CFileInterface::GetFileInterfaceInstance(m_params));
        CKoError err = marker->Open(temp.c_str(), CopyFlags(), SIFS_FILE_MODE, 0);
        if (!err.IsError()) err = marker->Flush();
        if (!err.IsError()) err = marker->Close();
        if (err.IsError()) throw Failed("create marker", err);
        fs::ReachPoint("after-temp-create");
        err = SingleInstancer_FS::RenameCompactableFile(m_copy, m_o.path, fsi.get(), &m_log);
        if (err.IsError()) throw Failed("rename copy", err);
        fs::ReachPoint("after-rename");
        err = fsi->Delete(temp.c_str(), 0);
        if (err.IsError()) throw Failed("delete marker", err);
        fs::ReachPoint("after-temp-delete");
    }

    const Options& m_o;
    CFSInitParams m_params;
    std::string m_copy;
    EvDebug m_log{0, 1, 0, "TestCompactor"};
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string why;
    if (!ParseArgs(argc, argv, o, why)) {
        std::fprintf(stderr, "vh_test_compactor: %s\n", why.c_str());
        return kUsage;
    }
    if (o.noSync) fs::SetSyncToDisk(false);
    if (o.crashAt >= 0) fs::ArmCrash(static_cast<uint64_t>(o.crashAt), std::string(), o.crashGranularity);
    fs::ResetWrittenBytes();
    int code = kDone;
    try {
        Compactor(o).Run();
    } catch (const RunError& e) {
        std::fprintf(stderr, "vh_test_compactor: %s\n", e.text.c_str());
        code = e.code;
    }
    if (code == kDone && fs::HasCrashed()) code = kCrashed;
    if (o.countWrites) std::printf("written %llu\n", static_cast<unsigned long long>(fs::WrittenBytes()));
    return code;
}
