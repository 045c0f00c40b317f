// A password record of the platform: the password sealed with the site key (AES-256-GCM),
// so that it is held in memory and handed around only in sealed form until a caller
// decrypts it into its own buffer. TLPlatformInfo::findNetworkPassword gives this
// machine's network password record, made from the site.
#pragma once

#include <string>

class TLPassword {
public:
    TLPassword() = default;
    ~TLPassword();
    TLPassword(const TLPassword&) = default;
    TLPassword& operator=(const TLPassword&) = default;

    // Seals `clear` with the current site's key; false without a site key.
    bool seal(const std::string& clear);
    bool isEmpty() const { return m_sealed.empty(); }

    // Decrypts into `buffer`: `length` is its size going in and the password's length
    // coming out; the text is zero-terminated. False when there is no record, the site
    // key does not open it, or the buffer is too small (length then holds the size
    // needed, the terminator included).
    bool decrypt(char* buffer, unsigned int& length) const;
    bool decrypt(char* buffer, int& length) const;

    // The sealed record as hexadecimal text (the stored form of a password that the site
    // hands out), and back; false for text that is no sealed record.
    std::string sealedText() const;
    bool setSealedText(const std::string& text);

private:
    std::string m_sealed;  // iv || tag || ciphertext
};
