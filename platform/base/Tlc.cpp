/*
 * Turns keys and tag data into their encrypted forms and back through OpenSSL's EVP calls. Keys
 * travel in TlcBucket objects, which overwrite their bytes when cleared. Wrapping looks up the
 * site key afresh on each call and reports failure as an empty bucket, while the password
 * encryption and the tag functions throw TlException. Tag data goes through a cipher object that
 * must be given its key first; both directions share one routine because counter mode is its own
 * inverse. MD5 hashing keeps its state in an OpenSSL context that restarts after each digest.
 */
#include "platform/base/Tlc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/base/TlException.h"
#include "platform/site/Site.h"

namespace {

// Lets CtxPtr free the context on every early return and throw.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The current site's key (32 bytes), or an empty bucket without a site.
TlcBucket siteKey() {
    auto site = vh::site::Site::Current();
    if (!site) return TlcBucket();
    std::string hex;
    try {
        if (!site->GetMeta("site_key", hex)) return TlcBucket();
    } catch (const vh::site::SiteDbError&) {
        return TlcBucket();
    }
    // The site stores the key as text: 64 digits give the 32 bytes wanted. Malformed text gives an
    // empty bucket, which the size check below turns into "no key" as well.
    TlcBucket key = Tlc::hex2bin(hex.c_str());
    OPENSSL_cleanse(&hex[0], hex.size());
    return key.getSize() == 32 ? key : TlcBucket();
}

constexpr unsigned char kNetMagic[4] = {'V', 'H', 'N', '1'};
// These lengths and the iteration count are not written into the encrypted data, so changing one
// makes data encrypted earlier unreadable.
constexpr int kSaltLen = 16, kIvLen = 12, kTagLen = 16, kPbkdfIterations = 10000;

// Gives the same 32 bytes for the same password and salt, which is why netEncrypt stores the salt
// in its output. A null password counts as one of length zero.
bool deriveKey(const char* password, const unsigned char* salt, unsigned char out[32]) {
    const char* pw = password ? password : "";
    return PKCS5_PBKDF2_HMAC(pw, static_cast<int>(std::strlen(pw)), salt, kSaltLen, kPbkdfIterations, EVP_sha256(),
                             32, out) == 1;
}

class AesCtrCipher : public TlcBlockCipher {
public:
    explicit AesCtrCipher(Tlc::CIPHER type) : m_type(type) {}
    ~AesCtrCipher() override { OPENSSL_cleanse(m_key, sizeof(m_key)); }
    bool setKey(const TlcBucket& key) override {
        size_t want = m_type == Tlc::CIPHER_AES_128 ? 16 : 32;
        // A key of the wrong length is refused before anything is copied, so a key set earlier
        // stays in use.
        if (key.getSize() != want) return false;
        std::memcpy(m_key, key.data(), want);
        m_hasKey = true;
        return true;
    }
    bool crypt(const unsigned char* in, unsigned char* out, size_t n, const unsigned char iv[16]) override {
        if (!m_hasKey) return false;
        // A new context for each call means the counter starts at `iv` again each time. Data
        // handed over in several calls therefore needs an `iv` moved on by the caller, one step
        // per 16-byte block.
        CtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx) return false;
        const EVP_CIPHER* c = m_type == Tlc::CIPHER_AES_128 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
        if (EVP_EncryptInit_ex(ctx.get(), c, nullptr, m_key, iv) != 1) return false;
        size_t done = 0;
        while (done < n) {
            // EVP lengths are int, so large input goes in pieces of at most 1 GiB: 2.5 GiB takes
            // three rounds. The context carries the counter from one piece to the next. Counter
            // mode adds no padding, so each piece yields as many bytes as it takes and no final
            // call is needed.
            int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
            int outl = 0;
            if (EVP_EncryptUpdate(ctx.get(), out + done, &outl, in + done, chunk) != 1) return false;
            done += static_cast<size_t>(chunk);
        }
        return true;
    }
    Tlc::CIPHER getType() const override { return m_type; }
    bool hasKey() const override { return m_hasKey; }

private:
    Tlc::CIPHER m_type;
    unsigned char m_key[32] = {};
    bool m_hasKey = false;
};

void tagCrypt(const char* in, char* out, unsigned int n, const void* encParam2, const void* encParam,
              TlcBlockCipher* cipher) {
    // Checked before the length, so a missing or keyless cipher throws even when there are no
    // bytes to process.
    if (cipher == nullptr || !cipher->hasKey()) throw TlException("Tlc: no keyed cipher for the tag data");
    if (n == 0) return;
    if (in == nullptr || out == nullptr) throw TlException("Tlc: no tag data");
    // Bytes 0 to 3 come from encParam2 and 4 to 11 from encParam; the last four start at zero and
    // count the 16-byte blocks, so data byte 32 is the first one under count 2. A null parameter
    // leaves its bytes zero.
    unsigned char iv[16] = {};
    if (encParam2) std::memcpy(iv, encParam2, 4);
    if (encParam) std::memcpy(iv + 4, encParam, 8);
    if (!cipher->crypt(reinterpret_cast<const unsigned char*>(in), reinterpret_cast<unsigned char*>(out), n, iv))
        throw TlException("Tlc: the cipher failed on the tag data");
}

}  // namespace

// ------------------------------------------------------------------ TlcBucket

TlcBucket::~TlcBucket() { clear(); }

void TlcBucket::setData(const void* data, unsigned int size) {
    // Clears first because assign may move to a larger block and free the old one with its bytes
    // still in it. `data` must therefore not point into this same bucket.
    clear();
    if (data != nullptr && size > 0) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        m_bytes.assign(p, p + size);
    }
}

void TlcBucket::clear() {
    // Must come before m_bytes.clear(), which drops the size but does not overwrite the storage.
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

// ------------------------------------------------------------------ Tlc

TlcBlockCipher* Tlc::createCipher(CIPHER type) {
    if (type == CIPHER_AES_128 || type == CIPHER_AES_256) return new AesCtrCipher(type);
    return nullptr;
}

const char* Tlc::getCipherName(CIPHER type) {
    switch (type) {
    case CIPHER_AES_128:
    case CIPHER_AES_256: return "AES";
    case CIPHER_NONE: return "NONE";
    default: return "UNKNOWN";
    }
}

TlcBucket Tlc::hex2bin(const char* text) {
    if (text == nullptr) return TlcBucket();
    size_t len = std::strlen(text);
    if (len % 2 != 0) return TlcBucket();
    std::vector<unsigned char> out(len / 2);
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t k = 0; k < out.size(); ++k) {
        int hi = nib(text[2 * k]), lo = nib(text[2 * k + 1]);
        if (hi < 0 || lo < 0) return TlcBucket();
        // Each pair makes one byte, high digit first: "aF" gives 10 << 4 | 15 = 175.
        out[k] = static_cast<unsigned char>(hi << 4 | lo);
    }
    TlcBucket b(out.data(), static_cast<unsigned int>(out.size()));
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return b;
}

std::string Tlc::bin2hex(const TlcBucket& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    const unsigned char* p = bytes.data();
    for (unsigned int k = 0; k < bytes.getSize(); ++k) {
        out.push_back(digits[p[k] >> 4]);
        out.push_back(digits[p[k] & 15]);
    }
    return out;
}

namespace {
// One routine for both directions, told apart by `wrap`. Unwrapping checks the integrity value
// built into the format, so a different site key or altered bytes end in an empty bucket and not
// in wrong key bytes.
TlcBucket keyWrap(const TlcBucket& in, bool wrap) {
    TlcBucket key = siteKey();
    if (key.isEmpty() || in.isEmpty()) return TlcBucket();
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return TlcBucket();
    // OpenSSL refuses the wrap modes unless this flag is set, so it has to come before the init
    // call.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap_pad(), nullptr, key.data(), nullptr, wrap ? 1 : 0) != 1)
        return TlcBucket();
    // Wrapping pads to a multiple of 8 and adds 8 bytes, at most 15 more than the input: 80 bytes
    // become 88, and 81 become 96.
    std::vector<unsigned char> out(in.getSize() + 16);
    int outl = 0, finl = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &outl, in.data(), static_cast<int>(in.getSize())) != 1 ||
        outl < 0 || EVP_CipherFinal_ex(ctx.get(), out.data() + outl, &finl) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return TlcBucket();
    }
    TlcBucket result(out.data(), static_cast<unsigned int>(outl + finl));
    OPENSSL_cleanse(out.data(), out.size());
    return result;
}
}  // namespace

TlcBucket Tlc::wrapKey(const TlcBucket& key) { return keyWrap(key, true); }
TlcBucket Tlc::unWrapKey(const TlcBucket& wrapped) { return keyWrap(wrapped, false); }
TlcBucket Tlc::unWrapKey(const char* hexText) { return unWrapKey(hex2bin(hexText)); }

TlcBucket Tlc::netEncrypt(const TlcBucket& key, const char* password) {
    unsigned char salt[kSaltLen], iv[kIvLen], dk[32], tag[kTagLen];
    if (RAND_bytes(salt, kSaltLen) != 1 || RAND_bytes(iv, kIvLen) != 1) throw TlException("Tlc: no random bytes");
    if (!deriveKey(password, salt, dk)) throw TlException("Tlc: key derivation failed");
    // Layout: magic at 0, salt at 4, iv at 20, tag at 32, ciphertext from 48. A 32-byte key thus
    // gives 80 bytes. netDecrypt reads the same offsets, so both must change together.
    std::vector<unsigned char> out(sizeof(kNetMagic) + kSaltLen + kIvLen + kTagLen + key.getSize());
    unsigned char* p = out.data();
    std::memcpy(p, kNetMagic, sizeof(kNetMagic));
    std::memcpy(p + 4, salt, kSaltLen);
    std::memcpy(p + 4 + kSaltLen, iv, kIvLen);
    unsigned char* ct = p + 4 + kSaltLen + kIvLen + kTagLen;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int outl = 0, finl = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, dk, iv) == 1 &&
              EVP_EncryptUpdate(ctx.get(), ct, &outl, key.data(), static_cast<int>(key.getSize())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), ct + outl, &finl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
    // Done before the check of `ok`, so the derived key is wiped on the failure path too.
    OPENSSL_cleanse(dk, sizeof(dk));
    if (!ok) throw TlException("Tlc: encryption failed");
    // The tag sits ahead of the ciphertext but exists only after the final call, so it is filled
    // in last.
    std::memcpy(p + 4 + kSaltLen + kIvLen, tag, kTagLen);
    return TlcBucket(out.data(), static_cast<unsigned int>(out.size()));
}

TlcBucket Tlc::netDecrypt(const TlcBucket& data, const char* password) {
    const unsigned int head = sizeof(kNetMagic) + kSaltLen + kIvLen + kTagLen;
    // The length test comes first, so memcmp and the fixed offsets below stay within the data.
    if (data.getSize() < head || std::memcmp(data.data(), kNetMagic, sizeof(kNetMagic)) != 0)
        throw TlException("Tlc::netDecrypt: not an encrypted key");
    const unsigned char* p = data.data();
    unsigned char dk[32];
    if (!deriveKey(password, p + 4, dk)) throw TlException("Tlc::netDecrypt: key derivation failed");
    const unsigned int n = data.getSize() - head;
    std::vector<unsigned char> out(n + 16);
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int outl = 0, finl = 0;
    unsigned char tag[kTagLen];
    std::memcpy(tag, p + 4 + kSaltLen + kIvLen, kTagLen);
    // The final call compares the tag and fails on a mismatch, so the tag has to be set before it.
    // Bytes decrypted until then are unverified and are wiped, not returned, when it fails.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, dk, p + 4 + kSaltLen) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out.data(), &outl, p + head, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + outl, &finl) == 1;
    OPENSSL_cleanse(dk, sizeof(dk));
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        throw TlException("Tlc::netDecrypt: wrong password or damaged key");
    }
    TlcBucket result(out.data(), static_cast<unsigned int>(outl + finl));
    OPENSSL_cleanse(out.data(), out.size());
    return result;
}

void Tlc::decryptTagData(const char* in, char* out, unsigned int n, const void* encParam2, const void* encParam,
                         TlcBlockCipher* cipher) {
    tagCrypt(in, out, n, encParam2, encParam, cipher);
}

void Tlc::encryptTagData(const char* in, char* out, unsigned int n, const void* encParam2, const void* encParam,
                         TlcBlockCipher* cipher) {
    tagCrypt(in, out, n, encParam2, encParam, cipher);
}

// ------------------------------------------------------------------ TlcMD5

TlcMD5::TlcMD5() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx == nullptr) throw "Not enough memory to initialize TlcMD5";
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_md5(), nullptr);
}

TlcMD5::~TlcMD5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void TlcMD5::addData(const void* data, size_t length) {
    if (data != nullptr && length > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, length);
}

bool TlcMD5::finish(unsigned char* digest, unsigned int length) {
    // A refused buffer leaves the hash as it was, so finish can be called again with a larger one.
    if (digest == nullptr || length < DIGEST_SIZE) return false;
    unsigned int n = 0;
    bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &n) == 1;
    // A finalised context takes no more data until it is initialised again; this makes the object
    // ready for the next message.
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_md5(), nullptr);
    return ok;
}
