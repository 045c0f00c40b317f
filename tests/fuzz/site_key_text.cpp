// Wrapped keys, network-encrypted keys and tag CRCs come from outside (the archive
// manager, the pipeline): their readers must refuse any bytes without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/Tlc.h"
#include "platform/base/TlException.h"
#include "platform/sidb/DataTransferCrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TlcBucket bytes = Tlc::hex2bin(text.c_str());
    (void)Tlc::unWrapKey(text.c_str());  // no site: always empty, never a crash
    TlcBucket raw(data, static_cast<unsigned int>(size));
    if (size >= 4 && data[0] == 'V' && data[1] == 'H' && data[2] == 'N' && data[3] == '1') {
        try {
            (void)Tlc::netDecrypt(raw, "password");
        } catch (const TlException&) {
        }
    }
    (void)bytes;
    if (size >= 96) {
        // The announced data size may exceed what is there: check only what exists.
        std::vector<uint8_t> hdr(data, data + 96);
        uint32_t want = TagDataSizeNBO(hdr.data());
        if (want <= size - 96) (void)CalcAndCheckCrc32(hdr.data(), data + 96, false);
    }
    return 0;
}
