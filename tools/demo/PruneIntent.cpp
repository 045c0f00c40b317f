#include "tools/demo/PruneIntent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/Prune.h"

namespace vh {
namespace demo {
namespace {

// Intents are kept in the site's meta records: one per file ("<prefix>file.<path>":
// "<volume> <chunk> <bytes>") and one per chunk ("<prefix>chunk.<id>").
const char* const kIntentPrefix = "demo.pruneIntent.";

std::string FileIntent(const std::string& path) { return std::string(kIntentPrefix) + "file." + path; }
std::string ChunkIntent(int64_t chunkId) { return std::string(kIntentPrefix) + "chunk." + std::to_string(chunkId); }

// The intents of the site: name (without the prefix) -> value.
std::map<std::string, std::string> Intents(DemoSite& site) {
    std::map<std::string, std::string> out;
    const std::string prefix = kIntentPrefix;
    for (const vh::site::DbRow& r :
         site.site->db().Query("SELECT name, value FROM meta WHERE substr(name, 1, ?) = ?",
                               {static_cast<int64_t>(prefix.size()), prefix}))
        out[r.s(0).substr(prefix.size())] = r.s(1);
    return out;
}

void GiveBackBytes(DemoSite& site, const std::map<int, int64_t>& freedOfVolume) {
    for (const auto& freed : freedOfVolume) {
        site.site->db().Exec("UPDATE volumes SET physical_bytes = MAX(0, physical_bytes - ?),"
                             " used_bytes = MAX(0, used_bytes - ?) WHERE id = ?",
                             {freed.second, freed.second, static_cast<int64_t>(freed.first)});
    }
}

// A volume counts the files the media closed on it (`list`'s "N files"): those prune
// removed leave the count, never taking it below none.
void GiveBackFiles(DemoSite& site, const std::map<int, int64_t>& filesOfVolume) {
    for (const auto& files : filesOfVolume) {
        site.site->db().Exec("UPDATE volumes SET num_files = MAX(0, num_files - ?) WHERE id = ?",
                             {files.second, static_cast<int64_t>(files.first)});
    }
}

// A file intent's value: "VOLUME CHUNK BYTES [COUNTED]"; an intent noted by a prune that
// wrote no COUNTED (every file then counted) is taken as counted.
bool ParseFileIntent(const std::string& text, int& volume, int64_t* chunk, int64_t* bytes, bool& countedFile) {
    std::istringstream value(text);
    int64_t c = 0, b = 0;
    if (!(value >> volume >> c >> b)) return false;
    int counted = 1;
    if (!(value >> counted)) counted = 1;
    countedFile = counted != 0;
    if (chunk != nullptr) *chunk = c;
    if (bytes != nullptr) *bytes = b;
    return true;
}

// 1: `path` is there, 0: it is not, -1: it cannot be told.
int PathThere(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
}

// Whether no file or folder of chunk `chunkId` is left in the folders of volume
// `volumeId` on any mount path of the site; false when its own folder cannot be looked
// into (a missing mount path is not an empty one).
bool ChunkGoneEverywhere(DemoSite& site, int64_t chunkId, int volumeId) {
    const vh::site::VolumeRecord v = site.site->Volume(volumeId);
    if (v.mountPoint.empty()) return false;
    struct stat st;
    if (::stat(v.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::set<std::string> folders{v.mountPoint};
    for (const vh::site::MountPathRecord& m : site.site->MountPaths())
        folders.insert(vh::site::Site::DiskVolumeFolder(m.path, volumeId));
    const std::string id = std::to_string(chunkId);
    for (const std::string& folder : folders) {
        for (const char* prefix : {"CHUNK_", "CHUNKMAP_TRAILER_", "CHUNK_META_DATA_"}) {
            if (PathThere(folder + "/" + prefix + id) != 0) return false;
        }
    }
    return true;
}

// The folder whose sync makes the removal of `path` last: the folder it was in, or, where
// that was a chunk folder prune removed whole (a deduplicated chunk's), the volume folder
// that held it. "" when neither is there: a missing volume folder or mount path is no
// proof that anything was removed, so nothing is finished on it.
std::string FolderOfRemoval(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    const std::string folder = path.substr(0, slash);
    const int there = PathThere(folder);
    if (there != 0) return there > 0 ? folder : std::string();
    const size_t up = folder.rfind('/');
    if (up == std::string::npos || up == 0 || folder.compare(up + 1, 6, "CHUNK_") != 0) return std::string();
    return PathThere(folder.substr(0, up)) > 0 ? folder.substr(0, up) : std::string();
}

// Syncs `folder`, opened without following a link in its place; the reason it could not
// be synced, "" when it was.
std::string SyncRemovalFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const CKoError rc = vh::fs::SyncFolderAt(fd, folder);
    ::close(fd);
    if (!rc.IsError()) return std::string();
    return rc.GetClass() == CKoError::ClassErrNo ? std::strerror(static_cast<int>(rc.GetNumber())) : rc.AsString();
}

std::function<void(const std::string&)>& StepHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

}  // namespace

void NotePruneRemovals(DemoSite& site, const std::vector<PruneRemovalIntent>& intents) {
    if (intents.empty()) return;
    vh::site::SiteDb::Tx tx(site.site->db());
    for (const PruneRemovalIntent& i : intents) {
        site.site->SetMeta(FileIntent(i.path), std::to_string(i.volumeId) + " " + std::to_string(i.chunkId) + " " +
                                                   std::to_string(i.bytes) + " " + (i.countedFile ? "1" : "0"));
        if (i.chunkForgotten) site.site->SetMeta(ChunkIntent(i.chunkId), std::to_string(i.volumeId));
    }
    tx.CommitDurable();
}

void AccountPruneRemovals(DemoSite& site, const std::map<int, int64_t>& freedOfVolume,
                          const std::vector<std::string>& removed) {
    vh::site::SiteDb::Tx tx(site.site->db());
    GiveBackBytes(site, freedOfVolume);
    // Each removal's intent names the volume the file was on.
    std::map<int, int64_t> filesOfVolume;
    for (const std::string& path : removed) {
        std::string intent;
        if (!site.site->GetMeta(FileIntent(path), intent)) continue;
        int volume = 0;
        bool countedFile = true;
        if (ParseFileIntent(intent, volume, nullptr, nullptr, countedFile) && countedFile) ++filesOfVolume[volume];
    }
    GiveBackFiles(site, filesOfVolume);
    for (const std::string& path : removed) site.site->db().Exec("DELETE FROM meta WHERE name = ?", {FileIntent(path)});
    tx.Commit();
}

void ForgetPrunedChunk(DemoSite& site, int64_t chunkId) {
    vh::site::SiteDb::Tx tx(site.site->db());
    site.site->ForgetChunk(chunkId);
    site.site->db().Exec("DELETE FROM meta WHERE name = ?", {ChunkIntent(chunkId)});
    tx.Commit();
}

void EndPruneIntents(DemoSite& site) {
    const std::string prefix = kIntentPrefix;
    site.site->db().Exec("DELETE FROM meta WHERE substr(name, 1, ?) = ?", {static_cast<int64_t>(prefix.size()), prefix});
}

bool FinishKilledPrune(DemoSite& site, PruneResult& result, KilledPruneKept& kept) {
    const std::map<std::string, std::string> intents = Intents(site);
    if (intents.empty()) return true;
    std::map<int, int64_t> freedOfVolume, filesOfVolume;
    uint64_t files = 0, bytes = 0, forgotten = 0;
    std::map<int64_t, int> chunks;
    // The killed prune may have been stopped (or its sync may have failed) after a removal
    // and before the sync of the folder that held the file: a power cut would then bring
    // the file back. A removal is finished only once its folder is synced here; the others
    // keep their intents, and their chunks their records, for the next prune.
    std::map<std::string, std::string> unsyncedFolders;  // folder -> why it is not synced
    std::set<std::string> syncedFolders;
    std::set<std::string> heldBack;                      // intent names kept
    std::set<int64_t> heldChunks;
    for (const auto& intent : intents) {
        std::istringstream value(intent.second);
        if (intent.first.compare(0, 5, "file.") == 0) {
            int volume = 0;
            int64_t chunk = 0, size = 0;
            bool countedFile = true;
            const std::string path = intent.first.substr(5);
            // A file still there is taken (or left) by this prune's own pass.
            if (!ParseFileIntent(intent.second, volume, &chunk, &size, countedFile) || PathThere(path) != 0) continue;
            const std::string folder = FolderOfRemoval(path);
            if (folder.empty()) {
                unsyncedFolders.emplace(path.substr(0, path.rfind('/')), "the folder is not there");
            } else if (syncedFolders.count(folder) == 0 && unsyncedFolders.count(folder) == 0) {
                const std::string failure = SyncRemovalFolder(folder);
                if (failure.empty())
                    syncedFolders.insert(folder);
                else
                    unsyncedFolders.emplace(folder, failure);
            }
            if (folder.empty() || syncedFolders.count(folder) == 0) {
                heldBack.insert(intent.first);
                heldChunks.insert(chunk);
                continue;
            }
            freedOfVolume[volume] += size;
            if (countedFile) ++filesOfVolume[volume];
            ++files;
            bytes += static_cast<uint64_t>(size);
        } else if (intent.first.compare(0, 6, "chunk.") == 0) {
            int volume = 0;
            value >> volume;
            if (value) chunks[std::atoll(intent.first.c_str() + 6)] = volume;
        }
    }
    {
        vh::site::SiteDb::Tx tx(site.site->db());
        GiveBackBytes(site, freedOfVolume);
        GiveBackFiles(site, filesOfVolume);
        for (const auto& intent : intents)
            if (intent.first.compare(0, 5, "file.") == 0 && heldBack.count(intent.first) == 0)
                site.site->db().Exec("DELETE FROM meta WHERE name = ?", {kIntentPrefix + intent.first});
        tx.Commit();
    }
    for (const auto& chunk : chunks) {
        // A file of it whose removal is not known to last: the chunk keeps its record and
        // its intent, so that the file a power cut brings back is one the records know.
        if (heldChunks.count(chunk.first) != 0) continue;
        vh::site::ChunkRecord rec;
        if (site.site->Chunk(chunk.first, rec) && !ChunkGoneEverywhere(site, chunk.first, chunk.second)) {
            // Files of it are left (or cannot be looked for): this prune's pass decides.
            site.site->db().Exec("DELETE FROM meta WHERE name = ?", {ChunkIntent(chunk.first)});
            continue;
        }
        if (site.site->Chunk(chunk.first, rec)) ++forgotten;
        ForgetPrunedChunk(site, chunk.first);
    }
    const std::string text = "finished what an earlier prune began before it was stopped: gave back " +
                             std::to_string(bytes) + " bytes of " + std::to_string(files) +
                             " files it removed to their volumes' sizes, and dropped the records of " +
                             std::to_string(forgotten) + " chunks whose files it removed";
    // Nothing finished and all kept: the failure below says so, with no note of nothing.
    if (heldBack.empty() || files != 0 || forgotten != 0) {
        result.notes.push_back(text);
        TLlog(HostLogDef(), 1, "Prune %s", text.c_str());
    }
    if (heldBack.empty()) return true;
    std::string folders;
    for (const auto& f : unsyncedFolders) folders += (folders.empty() ? "" : ", ") + f.first + " (" + f.second + ")";
    kept.chunks = heldChunks;
    kept.why = "cannot sync the folders of " + std::to_string(heldBack.size()) +
               " files an earlier prune removed before it was stopped: " + folders +
               " (the site keeps the records of those removals, as their removal may not outlive a power cut; "
               "prune again once the disk answers, and it finishes them)";
    TLlog(HostLogDef(), 1, "Prune %s", kept.why.c_str());
    return false;
}

void SetPruneStepHookForTest(std::function<void(const std::string& step)> hook) { StepHook() = std::move(hook); }

void PruneStep(const std::string& step) {
    vh::fs::ReachPoint("prune " + step);
    if (StepHook()) StepHook()(step);
}

}  // namespace demo
}  // namespace vh
