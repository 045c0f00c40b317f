// Fuzz target: an object's bytes as a container holds them (start tag, tags with their
// data, end tag), taken apart into its data bytes and digested, and proven in place, as
// every check of an object against its link does, and walked as it streams in pieces
// (as an object too large to be held is read). Input: 16 bytes of the link's words
// (TagHdrs, Size as 32 bits, the piece size as 32 bits, 4 bytes ignored), then the
// object's bytes.
#include "DataMover2/SIObjectCheck.h"

#include <algorithm>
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
    // In pieces: the same verdict, the same data and the same proof.
    uint32_t piece = 0;
    std::memcpy(&piece, data + 8, 4);
    piece = piece % 300 + 1;
    std::vector<char> streamed;
    CSIObjectFraming framing(p, [&](const char* d, size_t n) { streamed.insert(streamed.end(), d, d + n); });
    CSIStreamedObjectProof proof(md, p);
    for (size_t at = 16; at < size; at += piece) {
        const size_t n = std::min<size_t>(piece, size - at);
        framing.Feed(reinterpret_cast<const char*>(data + at), n);
        proof.Feed(reinterpret_cast<const char*>(data + at), n);
    }
    const std::string whyStreamed = framing.Finish();
    if (whyStreamed.empty() != why.empty() || (why.empty() && streamed != out)) __builtin_trap();
    std::string whyProof;
    if (proof.Finish(whyProof) != proved) __builtin_trap();
    return 0;
}
