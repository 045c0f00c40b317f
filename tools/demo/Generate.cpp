/*
 * Builds a reproducible folder tree under a target folder. GenerateTree first makes sure the
 * target is absent or empty, then writes edge cases, large files and nested folders, with MakeDir
 * and WriteFile doing the disk work. One Rng picks the sizes of the nested files, and a fresh Rng
 * per file supplies its contents. The order of the calls therefore shapes the tree. The first
 * failure ends the run with `why` set, and what was already made stays on disk.
 */
#include "tools/demo/Generate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vh {
namespace demo {
namespace {

// splitmix64: a fast deterministic stream of 64-bit values.
struct Rng {
    uint64_t s;
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Yields 0 to n - 1; the test for zero keeps the remainder from dividing by zero.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
};

bool MakeDir(const std::string& path, std::string& why) {
    // EEXIST passes, so an empty target that is already there can be used.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, uint64_t size, uint64_t seed, std::string& why) {
    // O_EXCL makes a name that already exists an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    Rng rng{seed};
    std::vector<uint64_t> block(1 << 17);  // 1 MB
    uint64_t left = size;
    while (left > 0) {
        // The whole block is refilled even when only part of it is written, and a size of 0 skips
        // the loop, leaving an empty file.
        for (uint64_t& w : block) w = rng.Next();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * sizeof(uint64_t)));
        const char* p = reinterpret_cast<const char*>(block.data());
        size_t done = 0;
        while (done < n) {
            // A write may take fewer bytes than asked, so the next one goes on from `done`.
            const ssize_t w = ::write(fd, p + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                why = "cannot write " + path + ": " + std::strerror(errno);
                ::close(fd);
                return false;
            }
            done += static_cast<size_t>(w);
        }
        left -= n;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool EmptyOrAbsent(const std::string& path, std::string& why) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        // An absent folder counts as empty; MakeDir creates it next.
        if (errno == ENOENT) return true;
        why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    bool empty = true;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    }
    ::closedir(dir);
    if (!empty) why = "the folder " + path + " is not empty";
    return empty;
}

}  // namespace

// `out` is set only on success, so a failed run leaves the caller's counts as they were.
bool GenerateTree(const std::string& target, int64_t sizeMB, uint64_t seed, GeneratedTree& out, std::string& why) {
    if (!EmptyOrAbsent(target, why) || !MakeDir(target, why)) return false;
    GeneratedTree t;
    const uint64_t total = static_cast<uint64_t>(sizeMB) * 1048576;
    uint64_t fileNo = 0;
    const auto file = [&](const std::string& path, uint64_t size) {
        // Each file gets its own seed from its place in the order: with seed 1 the first gets
        // 1000003, the second 1000004. Adding or moving a file changes the contents of those after
        // it.
        if (!WriteFile(target + "/" + path, size, seed * 1000003u + fileNo++, why)) return false;
        ++t.files;
        t.bytes += size;
        return true;
    };
    const auto folder = [&](const std::string& path) {
        if (!MakeDir(target + "/" + path, why)) return false;
        ++t.folders;
        return true;
    };

    // The edges: an empty file, an empty folder, a file of one byte.
    if (!file("empty.dat", 0) || !folder("empty-folder") || !file("one-byte.dat", 1)) return false;

    // About half of the bytes in a few large files of odd sizes, each spanning chunks.
    if (!folder("large")) return false;
    const double shares[] = {0.22, 0.16, 0.12};
    for (size_t k = 0; k < sizeof shares / sizeof shares[0]; ++k) {
        // For 1 MB, k = 1 gives 167772 + 8186 = 175958 bytes.
        const uint64_t size = static_cast<uint64_t>(static_cast<double>(total) * shares[k]) + 4093 * (k + 1);
        if (!file("large/image-" + std::to_string(k + 1) + ".bin", size)) return false;
    }

    // The rest in nested folders: medium files of up to 2 MB and many small ones.
    Rng rng{seed};
    const char* tops[] = {"documents", "photos", "projects/src", "projects/build/objects"};
    // MakeDir makes one level at a time, so the parents of the nested tops come first.
    if (!folder("projects") || !folder("projects/build")) return false;
    int dirNo = 0;
    while (t.bytes < total) {
        const std::string top = tops[dirNo % 4];
        // Round 5 gives photos/set-2; the tops themselves are made in rounds 0 to 3.
        const std::string dir = top + "/set-" + std::to_string(dirNo / 4 + 1);
        if (dirNo < 4 && !folder(top)) return false;
        if (!folder(dir)) return false;
        const std::string deeper = dir + "/nested";
        if (dirNo % 3 == 0 && !folder(deeper)) return false;
        for (int k = 0; k < 40 && t.bytes < total; ++k) {
            const bool medium = rng.Below(10) == 0;
            uint64_t size = medium ? 65536 + rng.Below(2 * 1048576) : 1 + rng.Below(48 * 1024);
            // Trims the last file so that the bytes end exactly at the total.
            size = std::min(size, total - t.bytes);
            const std::string where = (dirNo % 3 == 0 && k % 2 == 1) ? deeper : dir;
            if (!file(where + "/file-" + std::to_string(k) + (medium ? ".dat" : ".txt"), size)) return false;
        }
        ++dirNo;
    }
    out = t;
    return true;
}

}  // namespace demo
}  // namespace vh
