#pragma once
// Logging shorthand of the data mover's own source files: every line goes to the
// mover's log definition and starts with the function's name.
#include "include/TLlog.h"

#define DMLOG(level, fmt, ...) TLlog(m_pLogDef, (level), "%s: " fmt, __func__, ##__VA_ARGS__)

#include <openssl/crypto.h>

#include <string>

// Overwrites a secret held in a text (a decrypted password) before the text lets go of
// its memory, so that it does not linger in freed heap.
inline void DmWipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}
inline void DmWipe(char* buffer, size_t size) {
    if (buffer != nullptr && size != 0) OPENSSL_cleanse(buffer, size);
}

// Wipes a secret text when the scope ends, on every path (exceptions included).
class DmSecretGuard {
public:
    explicit DmSecretGuard(std::string& secret) : m_secret(secret) {}
    ~DmSecretGuard() { DmWipe(m_secret); }
    DmSecretGuard(const DmSecretGuard&) = delete;
    DmSecretGuard& operator=(const DmSecretGuard&) = delete;

private:
    std::string& m_secret;
};
