/*
 * Seals passwords with AES-256-GCM under a key kept in the current site's metadata, and opens them
 * again. Both directions fetch the key afresh for each call and wipe their copy of it after the
 * cipher has run, so a record opens only while the site that sealed it, with the same key, is
 * current. A record is one byte string that can also travel as hexadecimal text, and the machine's
 * network password is turned into such a record straight from the site's metadata.
 */
#include "platform/base/TLPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/TLPlatformInfo.h"
#include "platform/base/Tlc.h"
#include "platform/site/Site.h"

namespace {

// The IV sits at offset 0, the tag at 12 and the ciphertext at 28. GCM does not pad, so an
// 8-character password makes a 36-byte record.
constexpr int kIvLen = 12, kTagLen = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Copies the key out as the last step, so on false `out` holds no key material and callers may
// return without wiping it. The stored hexadecimal text must decode to exactly 32 bytes.
bool siteKey(unsigned char out[32]) {
    auto site = vh::site::Site::Current();
    if (!site) return false;
    std::string hex;
    try {
        if (!site->GetMeta("site_key", hex)) return false;
    } catch (const vh::site::SiteDbError&) {
        return false;
    }
    TlcBucket key = Tlc::hex2bin(hex.c_str());
    OPENSSL_cleanse(&hex[0], hex.size());
    if (key.getSize() != 32) return false;
    std::memcpy(out, key.data(), 32);
    return true;
}

}  // namespace

TLPassword::~TLPassword() {
    if (!m_sealed.empty()) OPENSSL_cleanse(&m_sealed[0], m_sealed.size());
}

bool TLPassword::seal(const std::string& clear) {
    unsigned char key[32];
    if (!siteKey(key)) return false;
    std::string out(kIvLen + kTagLen + clear.size(), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int outl = 0, finl = 0;
    // Each seal draws a new random IV, since GCM must not use one IV twice under the same key. The
    // tag exists only after EncryptFinal, so it is fetched last and put into the gap left before
    // the ciphertext.
    bool ok = ctx && RAND_bytes(p, kIvLen) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, p) == 1 &&
              EVP_EncryptUpdate(ctx.get(), p + kIvLen + kTagLen, &outl,
                                reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), p + kIvLen + kTagLen + outl, &finl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, p + kIvLen) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) return false;
    // Swapped in only after full success; a failed seal keeps the earlier record.
    m_sealed.swap(out);
    return true;
}

bool TLPassword::decrypt(char* buffer, unsigned int& length) const {
    if (buffer == nullptr || m_sealed.size() < static_cast<size_t>(kIvLen + kTagLen)) return false;
    const size_t n = m_sealed.size() - kIvLen - kTagLen;
    // Checked before the key is fetched, so asking for the size needs no site: for an 8-character
    // password any length below 9 fails and comes back as 9.
    if (length < n + 1) {
        length = static_cast<unsigned int>(n + 1);
        return false;
    }
    unsigned char key[32];
    if (!siteKey(key)) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_sealed.data());
    // The 16 spare bytes keep data() non-null for an empty password; a null output would make
    // DecryptUpdate treat its input as additional data.
    std::vector<unsigned char> out(n + 16);
    unsigned char tag[kTagLen];
    std::memcpy(tag, p + kIvLen, kTagLen);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int outl = 0, finl = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, p) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out.data(), &outl, p + kIvLen + kTagLen, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + outl, &finl) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    // DecryptUpdate hands out text before it is authenticated. Only DecryptFinal checks the tag,
    // so the caller's buffer stays untouched until that has succeeded.
    if (ok) {
        std::memcpy(buffer, out.data(), n);
        buffer[n] = '\0';
        length = static_cast<unsigned int>(n);
    }
    OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

bool TLPassword::decrypt(char* buffer, int& length) const {
    // A negative size must stop here: -1 would become 4294967295 and pass the size check.
    if (length < 0) return false;
    unsigned int len = static_cast<unsigned int>(length);
    bool ok = decrypt(buffer, len);
    length = static_cast<int>(len);
    return ok;
}

// This machine's network password is kept by the site (the archive manager hands the
// same password out with getNetworkPassword); the record carries it sealed.
bool TLPlatformInfo::findNetworkPassword(const char* /*clientName*/, TLPassword& out) {
    auto site = vh::site::Site::Current();
    if (!site) return false;
    std::string pw;
    try {
        if (!site->GetMeta("network_password", pw) || pw.empty()) return false;
    } catch (const vh::site::SiteDbError&) {
        return false;
    }
    // The clear text lives only in pw and is wiped whether or not sealing worked. On failure `out`
    // keeps its earlier record.
    bool ok = out.seal(pw);
    OPENSSL_cleanse(&pw[0], pw.size());
    return ok;
}

std::string TLPassword::sealedText() const {
    TlcBucket bytes;
    bytes.setData(m_sealed.data(), static_cast<unsigned int>(m_sealed.size()));
    return Tlc::bin2hex(bytes);
}

bool TLPassword::setSealedText(const std::string& text) {
    TlcBucket bytes = Tlc::hex2bin(text.c_str());
    // Checks the length only: 28 bytes, a sealed empty password, is the least accepted. A wrong
    // key or altered bytes show up first in decrypt.
    if (bytes.getSize() < static_cast<unsigned int>(kIvLen + kTagLen)) return false;
    m_sealed.assign(reinterpret_cast<const char*>(bytes.data()), bytes.getSize());
    return true;
}
