// Fuzz target: a deduplicated chunk made of the input bytes is opened for reading (its
// chunk metadata file, chunk metadata index, non-deduplicated data file and chunk map
// trailer may all be damaged), read a little and closed; in the standalone reader mode
// the chunk collect file's lines are walked instead.
//
// Input: byte 0 holds switches (bit 0 standalone reader, bit 1 dedup-device mode, bit 2
// dedup database recovery mode); then four parts, each a big-endian 16-bit length and
// that many bytes: the metadata file, its index, NFILE_CONTAINER and the chunk map
// trailer (a length of 0xFFFF leaves the file out and takes no bytes); what remains is
// the chunk collect file, in which an "@" at the start of a line stands for the volume
// folder (whose name changes from run to run).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/fs/FaultInjection.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

constexpr int64_t kChunkId = 5;
constexpr unsigned long kBlock = 4096;

class FuzzStore : public SingleInstancer_FS {
public:
    FuzzStore(_JobContext* ctx, const CFSInitParams& params, bool dedupDevice, bool standalone, bool recovery)
        : SingleInstancer_FS(ctx, params, dedupDevice, 0) {
        m_nDataMoverMode = 2;
        m_nMode = standalone ? MEDIAFS_MODE_STANDALONE : 0;
        if (recovery) SetDDBRecoveryMode();
        SetVolBlockSize(kBlock);
    }
    void UseCollectFile(FILE* file) { m_pChunkCollectFile = file; }
    int IndexVersion() const { return m_MDIdxVersion; }
};

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// The next length-prefixed part; false when the file is to be left out.
bool NextPart(const uint8_t*& data, size_t& size, const uint8_t*& part, size_t& length) {
    length = 0;
    part = data;
    if (size < 2) {
        size = 0;
        return false;
    }
    length = (static_cast<size_t>(data[0]) << 8) | data[1];
    data += 2;
    size -= 2;
    if (length == 0xFFFF) return false;
    if (length > size) length = size;
    part = data;
    data += length;
    size -= length;
    return true;
}

std::string Folder() {
    static const std::string folder = [] {
        char cwd[4096];
        std::string base = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/tmp";
        const std::string path = base + "/sfile_chunk_open." + std::to_string(::getpid()) + "/V_1";
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        vh::base::SetEvDebugHook([](int, long long, const std::string&) {});
        vh::fs::SetSyncToDisk(false);
        return true;
    }();
    (void)once;
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t switches = data[0];
    ++data;
    --size;

    const std::string volume = Folder();
    const std::string chunk = volume + "/" + SingleInstancer_FS::GetChunkDirName(kChunkId);
    std::filesystem::remove_all(chunk);
    std::filesystem::remove(volume + "/" + SingleInstancer_FS::GetChunkMapTrailerName(kChunkId));
    std::filesystem::create_directories(chunk);
    const std::string meta = chunk + "/" + SingleInstancer_FS::GetChunkMetadataName(kChunkId);
    const std::string names[4] = {meta, meta + ".idx", chunk + "/NFILE_CONTAINER",
                                  volume + "/" + SingleInstancer_FS::GetChunkMapTrailerName(kChunkId)};
    for (const std::string& name : names) {
        const uint8_t* part = nullptr;
        size_t length = 0;
        if (NextPart(data, size, part, length)) WriteFile(name, part, length);
    }

    _JobContext ctx;
    CFSInitParams params;
    params.host.sPath = volume;
    const bool standalone = (switches & 1) != 0;
    std::unique_ptr<FuzzStore> store(new FuzzStore(&ctx, params, (switches & 2) != 0, standalone, (switches & 4) != 0));
    store->SetPath(volume.c_str());

    if (standalone) {
        // The collect file's lines name the files to open, one open each.
        const std::string collect = volume + ".collect";
        std::string text;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '@' && (i == 0 || data[i - 1] == '\n')) {
                text += volume;
            } else {
                text += static_cast<char>(data[i]);
            }
        }
        WriteFile(collect, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        store->UseCollectFile(std::fopen(collect.c_str(), "r"));
        MediaFSArchiveFileId_t next;
        next.archFileId = 0;
        for (int i = 0; i < 4; ++i) {
            if (store->OpenSpecific(&next) != 0) continue;
            char buffer[512];
            store->ReadFromMedia(buffer, sizeof buffer);
            store->CloseSpecific(0);
        }
        std::filesystem::remove(collect);
        return 0;
    }

    MediaFSArchiveFileId_t id;
    id.type = ARCHIVE_CHUNK;
    id.archFileId = 1;
    id.chunkId = kChunkId;
    id.formatVersion = 4;
    if (store->OpenSpecific(&id) == 0) {
        store->SetSeekOffset(0);
        char buffer[512];
        store->ReadFromMedia(buffer, sizeof buffer);
        if (store->IndexVersion() >= 0 && store->IndexVersion() <= 2) {
            SChunkMetaDataIndexEntry90 entry;
            store->SearchChunkMetaDataIndex90(0, entry);
        } else if (store->ChunkMetaDataIndexExists()) {
            SChunkMetaDataIndexEntry entry;
            store->SearchChunkMetaDataIndex(0, entry);
            store->SearchNextChunkMetaDataIndex(0, entry);
        }
        if (store->NFileContainerExists()) store->ReadFromNonSIFile(buffer, sizeof buffer);
    }
    std::string version;
    store->GetMeridelVersionFromChunkMapTrailer(kChunkId, version);
    if (version.size() >= 128) std::abort();
    store->CloseSpecific(0);
    return 0;
}
