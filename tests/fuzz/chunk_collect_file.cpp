// Fuzz target: the chunk collect file of the standalone reader. The file lies in the
// working directory, where anything may have been written into it; each line names a
// chunk file to open. Input: the whole text of the file. A chunk outside the scanned
// volume folder must never be opened.
#include "MediaFileSystem/RealMagnetic.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A scratch folder, made the working directory, with a volume folder inside and chunk
// files beside it; removed when the process ends.
struct Setup {
    std::string root;
    std::string volume;
    Setup() {
        char tmpl[] = "/tmp/vh_fuzz_collect_XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (dir == nullptr || ::chdir(dir) != 0) std::abort();
        root = dir;
        ::mkdir((root + "/mp").c_str(), 0700);
        ::mkdir((root + "/mp/TL_MAGNETIC").c_str(), 0700);
        // The volume folder is named relative to the working directory, so that the seeds
        // can name its files.
        volume = "mp/TL_MAGNETIC/V_1";
        ::mkdir(volume.c_str(), 0700);
        ::mkdir((volume + "/AF_1").c_str(), 0700);
        ::mkdir((root + "/mp/TL_MAGNETIC/V_1X").c_str(), 0700);
        Put(volume + "/CHUNK_1", "inside");
        Put(volume + "/AF_1/CHUNK_2", "inside");
        Put(root + "/mp/TL_MAGNETIC/V_1X/CHUNK_1", "OUTSIDE");
        Put(root + "/mp/CHUNK_3", "OUTSIDE");
    }
    ~Setup() {
        if (::chdir("/") == 0) ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    static void Put(const std::string& path, const char* text) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) std::abort();
        std::fputs(text, f);
        std::fclose(f);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    _JobContext ctx = _JobContext();
    CFSInitParams params;
    RealMagneticFS media(&ctx, params, 0);
    MediaFsInitParams init;
    init.volId = 1;
    init.path = setup.volume;
    init.mode = MEDIAFS_MODE_STANDALONE;
    init.dataMoverMode = 2;
    if (media.Init(init, false) != 0 || media.SetDiVeraviVolumeBlockSize(64) != 0) std::abort();
    if (media.InitCatalogOperation(0) != 0) std::abort();

    // Replace the list before it is read, as another program might.
    FILE* f = std::fopen("ChunkCollectFile.Txt", "w");
    if (f == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    for (int k = 0; k < 64; ++k) {
        MediaFSArchiveFileId_t id;
        id.archFileId = 0;
        id.physicalSize = 4096;
        if (media.Open(&id, false) != 0) {
            const long long err = media.MediaFSGetLastError();
            if (err == RMFS_ERR_COLLECT_END || err == RMFS_ERR_COLLECT_READ) break;
            continue;
        }
        char buf[16] = {0};
        const int n = media.Read(buf, sizeof buf - 1);
        if (n > 0 && std::strncmp(buf, "OUTSIDE", 7) == 0) std::abort();
        media.Close();
    }
    return 0;
}
