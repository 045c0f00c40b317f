// Fuzz target: an object's bytes as a container holds them (start tag, tags with their
// data, end tag), taken apart into its data bytes and digested, and proven in place, as
// every check of an object against its link does. Input: 16 bytes of the link's words
// (TagHdrs, Size as 32 bits, then 8 bytes ignored), then the object's bytes.
#include "DataMover2/SIObjectCheck.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16) return 0;
    CPrimaryRecord p;
    uint32_t tags = 0, bytes = 0;
    std::memcpy(&tags, data, 4);
    std::memcpy(&bytes, data + 4, 4);
    p.TagHdrs = tags % 64;
    p.Size = bytes % (1u << 20);
    std::vector<char> out;
    const std::string why = SIObjectDataFromContainer(reinterpret_cast<const char*>(data + 16), size - 16, p, out);
    if (why.empty() && out.size() != p.Size) __builtin_trap();
    static const EVP_MD* md = SIFindObjectDigest("SHA256");
    const bool matches = SIObjectDigestMatches(md, out.data(), out.size(), p.Signature);
    // Proving the bytes in place says what taking them apart and digesting says.
    std::string whyProved;
    const int proved = SIProveObjectBytes(md, reinterpret_cast<const char*>(data + 16), size - 16, p, whyProved);
    if ((proved < 0) != !why.empty() || whyProved != why) __builtin_trap();
    if (proved >= 0 && (proved == 0) != matches) __builtin_trap();
    return 0;
}
