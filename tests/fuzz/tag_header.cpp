// Fuzz target: the pipeline tag header converter and the ZN file-header byte-order
// functions, over bytes as they arrive from the pipeline or from media.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= sizeof(_PIPE_LINE_TAG_HEADER)) {
        // Exactly 96 bytes on the heap, so that a read past them is caught.
        std::vector<uint8_t> in(data, data + sizeof(_PIPE_LINE_TAG_HEADER));
        auto* hdr = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(in.data());
        _PIPE_LINE_TAG_HEADER out;
        std::memset(&out, 0xAB, sizeof out);
        const int rc = convertFromntohTagHeader(&out, hdr);
        if (rc != 0) {
            // A refused header leaves the output as it was.
            for (size_t i = 0; i < sizeof out; ++i)
                if (reinterpret_cast<const uint8_t*>(&out)[i] != 0xAB) std::abort();
        } else {
            // In place gives the same result as into a separate buffer.
            std::vector<uint8_t> inPlace(in);
            auto* p = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(inPlace.data());
            if (convertFromntohTagHeader(p, p) != 0 || std::memcmp(p, &out, sizeof out) != 0) std::abort();
            // Converting back gives the input's fields, except the byte after the magic and
            // size_changed, which the converter may set.
            _PIPE_LINE_TAG_HEADER back;
            if (convertFromntohTagHeader(&back, &out) != 0) std::abort();
            if (std::memcmp(&back.chunk_id, &hdr->chunk_id, offsetof(_PIPE_LINE_TAG_HEADER, size_changed) - 8) != 0)
                std::abort();
            if (back.flags != hdr->flags || std::memcmp(back.enc_param2, hdr->enc_param2, 20) != 0) std::abort();
            (void)TagDataSize(out);
            (void)IsPLFsOptHdr(out.buf_type);
        }
        (void)convertFromntohTagHeader(nullptr, hdr);
        (void)convertFromntohTagHeader(&out, nullptr);
    }
    if (size >= sizeof(_ZN_FILE_HEADER)) {
        std::vector<uint8_t> src(data, data + sizeof(_ZN_FILE_HEADER));
        std::vector<uint8_t> dst(sizeof(_ZN_FILE_HEADER), 0x5A);
        auto* s = reinterpret_cast<_ZN_FILE_HEADER*>(src.data());
        auto* d = reinterpret_cast<_ZN_FILE_HEADER*>(dst.data());
        ConvertZNFileHeaderByteOrder(s, d);
        if (d->text[ZN_FILE_HEADER_TEXT_SIZE - 1] != '\0') std::abort();
        ZNFileHeaderVersionFix(d);
        ConvertZNFileHeaderByteOrderInPlace(s);
        NetToHostZNFileSigOptHeader(src.data(), dst.data());
        InitializeZNFileHeader(d);
    }
    return 0;
}
