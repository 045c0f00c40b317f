// Fuzz target: pages of the tape data encryption protocol as a drive answers them (the
// Tape Data Encryption Out Support page and the Data Encryption Capabilities page),
// through the front end's page readers. The bytes are handed over in a heap block of
// exactly their length, so a read past the answer is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "TLScsiTape/TLScsiTapeEncryptPages.h"
#include "include/TLlog.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<unsigned char[]> page(new unsigned char[size ? size : 1]);
    if (size) std::memcpy(page.get(), data, size);
    const bool lists = TLEncryptionPages::ListsSetDataEncryption(page.get(), size);
    if (lists && (size < 6 || page[0] != 0x00 || page[1] != 0x01)) std::abort();

    unsigned char index = 0;
    int decryptC = -1;
    if (TLEncryptionPages::ReadCapabilities(page.get(), size, index, decryptC)) {
        if (size < 25 || decryptC < 0 || decryptC > 3 || index != page[20]) std::abort();
        // The page that switches a drive on carries the index read and the whole key.
        unsigned char key[TLEncryptionPages::kKeyLength];
        for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned char out[TLEncryptionPages::kSetPageLength];
        TLEncryptionPages::BuildSetDataEncryption(true, index, key, out);
        if (out[8] != index || std::memcmp(out + 20, key, sizeof key) != 0) std::abort();
        TLEncryptionPages::BuildSetDataEncryption(false, index, nullptr, out);
        for (unsigned i = 20; i < sizeof out; ++i)
            if (out[i] != 0) std::abort();
    }
    return 0;
}
