// The base library's cipher facility, on OpenSSL: key buckets, block ciphers (AES in
// counter mode, so a tag's data keeps its length), MD5, the wrapping of keys with the
// site's key and the "network" encryption of keys with this machine's network password.
//
// Key layers of an archive-file or drive key K as the archive manager hands it out:
//   N = netEncrypt(K, network password)   AES-256-GCM under a key derived from the
//                                          password (PBKDF2-HMAC-SHA256, random salt)
//   W = wrapKey(N)                         AES-256 key wrap with padding (RFC 5649)
//                                          under the site key, which lives in the site
//   text = bin2hex(W)
// and back: unWrapKey(text) gives N, netDecrypt(N, password) gives K. Nothing here
// holds a built-in key: without a site there is nothing to unwrap with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A block of key bytes (or any bytes). Copies are independent; the bytes are cleared
// from memory when the bucket goes.
class TlcBucket {
public:
    TlcBucket() = default;
    TlcBucket(const void* data, unsigned int size) { setData(data, size); }
    TlcBucket(const TlcBucket&) = default;
    TlcBucket& operator=(const TlcBucket&) = default;
    ~TlcBucket();

    unsigned int getSize() const { return static_cast<unsigned int>(m_bytes.size()); }
    unsigned char* getData() { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    bool isEmpty() const { return m_bytes.empty(); }
    void setData(const void* data, unsigned int size);
    void clear();
    bool operator==(const TlcBucket& o) const { return m_bytes == o.m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

class TlcBlockCipher;

class Tlc {
public:
    enum CIPHER { CIPHER_NONE = 0, CIPHER_AES_128 = 3, CIPHER_AES_256 = 4 };

    // A cipher of the type, without a key; null for a type this facility does not have.
    static TlcBlockCipher* createCipher(CIPHER type);
    static const char* getCipherName(CIPHER type);

    // Hexadecimal text (either case) to bytes; an empty bucket for text that is not an
    // even number of hexadecimal digits.
    static TlcBucket hex2bin(const char* text);
    static std::string bin2hex(const TlcBucket& bytes);

    // Wraps and unwraps with the current site's key. A failure (no site, damaged or
    // foreign data) gives an empty bucket.
    static TlcBucket wrapKey(const TlcBucket& key);
    static TlcBucket unWrapKey(const TlcBucket& wrapped);
    static TlcBucket unWrapKey(const char* hexText);

    // Encrypts a key with a password, and back. netDecrypt throws TlException when the
    // password is wrong or the data damaged.
    static TlcBucket netEncrypt(const TlcBucket& key, const char* password);
    static TlcBucket netDecrypt(const TlcBucket& data, const char* password);

    // Decrypts (encrypts) n bytes of a tag's data with a keyed cipher; the counter block
    // starts with the tag's four enc_param2 bytes and eight enc_param bytes as they stand.
    // Throws TlException when the cipher has no key or fails.
    static void decryptTagData(const char* in, char* out, unsigned int n, const void* encParam2,
                               const void* encParam, TlcBlockCipher* cipher);
    static void encryptTagData(const char* in, char* out, unsigned int n, const void* encParam2,
                               const void* encParam, TlcBlockCipher* cipher);
};

class TlcBlockCipher {
public:
    virtual ~TlcBlockCipher() = default;
    // Takes the key; false when its length does not fit the cipher.
    virtual bool setKey(const TlcBucket& key) = 0;
    // Counter-mode transform of n bytes (encryption and decryption are the same).
    virtual bool crypt(const unsigned char* in, unsigned char* out, size_t n, const unsigned char iv[16]) = 0;
    virtual Tlc::CIPHER getType() const = 0;
    virtual bool hasKey() const = 0;
};

// Hashes: add bytes, then finish into a digest buffer.
class TlcHash {
public:
    virtual ~TlcHash() = default;
    virtual void addData(const void* data, size_t length) = 0;
    // Writes the digest into `digest` (`length` bytes at least the digest size); false
    // when the buffer is too small. The hash starts afresh afterwards.
    virtual bool finish(unsigned char* digest, unsigned int length) = 0;
};

class TlcMD5 : public TlcHash {
public:
    TlcMD5();
    ~TlcMD5() override;
    TlcMD5(const TlcMD5&) = delete;
    TlcMD5& operator=(const TlcMD5&) = delete;
    void addData(const void* data, size_t length) override;
    bool finish(unsigned char* digest, unsigned int length) override;
    enum { DIGEST_SIZE = 16 };

private:
    void* m_ctx;
};
