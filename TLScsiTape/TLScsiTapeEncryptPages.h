#pragma once
// The pages of the tape data encryption security protocol (20h) that the drive front end
// reads and sends. Reading takes the bytes a drive answered, of any length, and looks at
// no byte outside them.
#include <cstddef>

struct TLEncryptionPages {
    // Lengths of the pages the front end asks for and sends.
    static constexpr unsigned int kInAllocation = 512;
    static constexpr unsigned int kSetPageLength = 52;
    static constexpr unsigned int kKeyLength = 32;

    // Tape Data Encryption Out Support page: true when it lists the Set Data Encryption
    // page (0010h) among the page codes that lie within `length` bytes.
    static bool ListsSetDataEncryption(const unsigned char* page, size_t length);

    // Data Encryption Capabilities page: false unless it is that page with room for one
    // standard algorithm descriptor; then the first descriptor's ALGORITHM INDEX and its
    // DECRYPT_C (0..3).
    static bool ReadCapabilities(const unsigned char* page, size_t length, unsigned char& algorithmIndex,
                                 int& decryptC);

    // The Set Data Encryption page: switched on with the 32 key bytes at `key`, or off
    // (then `key` is not read and the key field stays zero).
    static void BuildSetDataEncryption(bool on, unsigned char algorithmIndex, const unsigned char* key,
                                       unsigned char (&page)[kSetPageLength]);
};
