// Fuzz target: the media object's reader of a chunk map trailer's header values and its
// name-value splitter, over text read from media (edited in place; the reader must stay
// inside the text it was given and leave its text fields terminated).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MediaFileSystem/varnholdFS.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

// The smallest media object: the reader needs no medium.
class NoMedia : public media_fs {
public:
    NoMedia() : media_fs(nullptr) {}
    int InitSpecific() override { return 0; }
    int CreateSpecific(const MediaFSArchiveFileId_t*) override { return -1; }
    int OpenSpecific(const MediaFSArchiveFileId_t*) override { return -1; }
    int CloseSpecific(long) override { return -1; }
    long WriteToMedia(const char*, long, int*) override { return -1; }
    long ReadFromMedia(char*, long) override { return -1; }
    long GetMarkType() const override { return 0; }
    int UpdateNumPhysicalBytes(long long) override { return 0; }
    int getFreeSpaceFromMedia(unsigned long long&) override { return -1; }
    long long GetRemainingSpace() override { return 0; }
    int InitCatalogOperationOnMedia(int) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NoMedia* media = new NoMedia();
    if (size > (1u << 20)) return 0;

    // The text as read, closed with its zero byte (the reader's contract).
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    ChunkMapTrailerInfo info;
    if (media->GetMediaInfoFromChunkMapTrailer(text.data(), info) == 0) {
        if (std::memchr(info.MeridelVersion, 0, sizeof info.MeridelVersion) == nullptr ||
            std::memchr(info.uniqueMediaIdString, 0, sizeof info.uniqueMediaIdString) == nullptr)
            std::abort();
    }

    // Split pairs until the splitter refuses; every piece lies inside the text.
    std::vector<char> pairs(data, data + size);
    pairs.push_back('\0');
    char* cursor = pairs.data();
    char* const end = pairs.data() + pairs.size();
    char* name = nullptr;
    char* value = nullptr;
    while (media->GetNextNameValue(cursor, name, value) == 0) {
        if (name < pairs.data() || value >= end || cursor > end || std::strlen(name) > 63 ||
            std::strlen(value) > 4095)
            std::abort();
    }
    return 0;
}
