#pragma once
// Logging shorthand of the data mover's own source files: every line goes to the
// mover's log definition and starts with the function's name.
#include "include/TLlog.h"

#define DMLOG(level, fmt, ...) TLlog(m_pLogDef, (level), "%s: " fmt, __func__, ##__VA_ARGS__)
// The same for a helper that logs on behalf of the entry point named `caller` (written
// "Class::Function" or "Class::Function()"): the line starts with that function's name.
#define DMLOG_AS(caller, level, fmt, ...) \
    TLlog(m_pLogDef, (level), "%s: " fmt, DmFunctionName(caller).c_str(), ##__VA_ARGS__)

#include <openssl/crypto.h>

#include <string>

// "Function" of "Class::Function" or "Class::Function()".
inline std::string DmFunctionName(const char* caller) {
    std::string name = caller != nullptr ? caller : "";
    const size_t colon = name.rfind("::");
    if (colon != std::string::npos) name.erase(0, colon + 2);
    if (name.size() >= 2 && name.compare(name.size() - 2, 2, "()") == 0) name.erase(name.size() - 2);
    return name;
}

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
