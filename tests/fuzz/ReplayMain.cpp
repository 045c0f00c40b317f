// Replays every file of a seed corpus folder through a fuzz target, so the normal and
// the sanitizer builds exercise the parsers without a libFuzzer build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
        return 2;
    }
    // The library may write a fallback log into the working directory.
    char templ[] = "/tmp/vhfuzz.XXXXXX";
    const char* dir = ::mkdtemp(templ);
    if (dir == nullptr || ::chdir(dir) != 0) return 2;
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i], ec)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++count;
        }
    }
    // Always feed the empty input too.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::filesystem::remove_all(dir);
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
