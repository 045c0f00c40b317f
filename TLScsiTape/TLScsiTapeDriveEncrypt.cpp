// Drive encryption of the tape drive front end: the capability test, switching the
// drive's encryption on with the host's key or off, and the careful switch-off that
// leaves alone a drive whose decryption is controlled from outside the host.
//
// The commands are built here and sent through the implementation's raw command, each
// with a 12-byte command block and a 10-second limit. The key lives in the one page
// that carries it to the drive and is wiped from it once the page is sent; no log line
// ever shows it.
#include <cstdio>
#include <cstring>
#include <vector>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "TLScsiTape/TLScsiTapeEncryptPages.h"
#include "platform/base/TLPlatformInfo.h"

namespace {

const unsigned char kSecurityProtocolIn = 0xA2;
const unsigned char kSecurityProtocolOut = 0xB5;
const unsigned char kTapeDataEncryption = 0x20;
const unsigned int kPageOutSupport = 0x0001;
const unsigned int kPageCapabilities = 0x0010;  // IN: capabilities; OUT: Set Data Encryption
const unsigned int kCommandTimeoutMs = 10000;
const unsigned int kDirectionIn = 1;
const unsigned int kDirectionOut = 2;
const int kSenseUnitAttention = 6;
const int kErrDriveRefused = 764;

unsigned Get16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }
void Put16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void Put32(unsigned char* p, unsigned v) {
    Put16(p, v >> 16);
    Put16(p + 2, v & 0xFFFF);
}

// Overwrites key material so that the compiler cannot leave the stores out.
void Wipe(unsigned char* p, size_t n) {
    volatile unsigned char* v = p;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

struct Sense {
    unsigned char key = 0xFF, asc = 0xFF, ascq = 0xFF;
};

// One SECURITY PROTOCOL IN or OUT of the tape data encryption protocol for `page`, with
// `data` as its data. True when the command could be issued; it completed without error
// when the sense key is 0.
bool SendSecurityProtocol(TLBaseTapeImpl& impl, bool out, unsigned int page, unsigned char* data,
                          unsigned int length, Sense& sense) {
    unsigned char cdb[12] = {0};
    cdb[0] = out ? kSecurityProtocolOut : kSecurityProtocolIn;
    cdb[1] = kTapeDataEncryption;
    Put16(cdb + 2, page);
    Put32(cdb + 6, length);
    return impl.SendSCSICommand(out ? kDirectionOut : kDirectionIn, kCommandTimeoutMs, cdb, sizeof cdb, data, length,
                                sense.key, sense.asc, sense.ascq);
}

}  // namespace

// ---------------------------------------------------------------- pages

bool TLEncryptionPages::ListsSetDataEncryption(const unsigned char* page, size_t length) {
    if (page == nullptr || length < 4 || page[0] != 0x00 || page[1] != 0x01) return false;
    const size_t entries = Get16(page + 2) / 2;
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = 4 + 2 * i;
        if (at + 2 > length) break;
        if (Get16(page + at) == kPageCapabilities) return true;
    }
    return false;
}

bool TLEncryptionPages::ReadCapabilities(const unsigned char* page, size_t length, unsigned char& algorithmIndex,
                                         int& decryptC) {
    // The page header (20 bytes) and the fixed part of the first standard algorithm
    // descriptor: its ALGORITHM INDEX at byte 20 and its capability byte at byte 24.
    const unsigned kMinimumPageLength = 40;
    if (page == nullptr || length < 25 || page[1] != (kPageCapabilities & 0xFF)) return false;
    // The whole two-byte length counts: a page of 256 bytes or more is long enough too.
    if (Get16(page + 2) < kMinimumPageLength) return false;
    algorithmIndex = page[20];
    decryptC = (page[24] >> 2) & 3;
    return true;
}

void TLEncryptionPages::BuildSetDataEncryption(bool on, unsigned char algorithmIndex, const unsigned char* key,
                                               unsigned char (&page)[kSetPageLength]) {
    std::memset(page, 0, sizeof page);
    Put16(page, kPageCapabilities);
    Put16(page + 2, kSetPageLength - 4);
    page[4] = on ? 0x21 : 0x20;  // SCOPE all initiators; LOCK while on
    page[5] = on ? 0x04 : 0x00;  // CKOD: the drive forgets the key when the medium goes
    page[6] = on ? 2 : 0;        // ENCRYPTION MODE: encrypt / disable
    page[7] = on ? 3 : 0;        // DECRYPTION MODE: mixed (reads clear and encrypted) / disable
    page[8] = algorithmIndex;
    page[9] = 0;                 // plain key
    Put16(page + 18, kKeyLength);
    if (on && key != nullptr) std::memcpy(page + 20, key, kKeyLength);
}

// ---------------------------------------------------------------- operations

int TLScsiTapeDrive::IsSupportedDataEncrypt(bool& supported) {
    LogEventMessage(3, "call TLScsiTapeDrive::IsSupportedDataEncrypt().");
    m_lastError = 0;
    supported = false;
    if (m_encryptionSupport != -1) {
        LogEventMessage(1, m_encryptionSupport == 1 ? "The drive supports data encryption (cached flag)"
                                                    : "The drive does not support data encryption (cached flag)");
        supported = m_encryptionSupport == 1;
        return ConvertToTLScsiTapeDriveError();
    }
    try {
        TLPlatformInfo settings;
        int skip = 0;
        if (settings.getNumber("Varnhold", "bSkipHWEncryptionCheck", &skip)) {
            char line[64];
            std::snprintf(line, sizeof line, "bSkipHWEncryptionCheck = %d", skip);
            LogEventMessage(3, line);
            if (skip != 0) {
                LogEventMessage(1, "Will Skip drive HW Encryption support checking.");
                m_encryptionSupport = 0;
                return 0;
            }
        }
        if (!isValid()) {
            SetAccessError("IsSupportedDataEncrypt");
        } else {
            std::vector<unsigned char> page(TLEncryptionPages::kInAllocation);
            Sense sense;
            bool sent = false;
            // A unit attention (after a reset, a medium change, a preemption) answers
            // the first command whatever it asks: it says nothing about encryption, and
            // a drive taken for one without it would write in clear. Ask once more.
            for (int attempt = 1; attempt <= 2; ++attempt) {
                std::fill(page.begin(), page.end(), 0);
                sense = Sense();
                sent = SendSecurityProtocol(*m_pTapeImpl, false, kPageOutSupport, page.data(),
                                            TLEncryptionPages::kInAllocation, sense);
                if (!sent || sense.key != kSenseUnitAttention || attempt == 2) break;
                LogEventMessage(3, "Unit attention on the encryption support query: asking the drive once more.");
            }
            if (!sent) {
                CopyImplError();  // not answered: the next call asks again
            } else {
                m_encryptionSupport = 0;
                if (sense.key != 0) {
                    LogEventMessage(3, m_pTapeImpl->GetSCSIErrorCode(sense.key, sense.asc, sense.ascq));
                } else if (TLEncryptionPages::ListsSetDataEncryption(page.data(), page.size())) {
                    m_encryptionSupport = 1;
                }
                LogEventMessage(1, m_encryptionSupport == 1 ? "The drive supports data encryption"
                                                            : "The drive does not support data encryption");
            }
        }
    } catch (...) {
        SetCaughtError("IsSupportedDataEncrypt", false);
    }
    supported = m_encryptionSupport == 1;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::SetDataEncrypt(unsigned int mode, unsigned char* key) {
    const bool on = mode != 0;
    LogEventMessage(3, on ? "call TLScsiTapeDrive::SetDataEncrypt() with encryption on."
                          : "call TLScsiTapeDrive::SetDataEncrypt() with encryption off.");
    m_lastError = 0;
    unsigned char page[TLEncryptionPages::kSetPageLength] = {0};
    try {
        if (!isValid()) {
            SetAccessError("SetDataEncrypt");
        } else if (on && key == nullptr) {
            // Switching on needs the 32 key bytes; without them nothing goes to the drive.
            SetErrorCode(kErrInvalidCount, "TLScsiTapeDrive::SetDataEncrypt(): no key to switch encryption on with.");
            LogEventMessage(1, m_lastErrorText);
        } else {
            unsigned char algorithmIndex = 0;
            bool haveIndex = false;
            {
                std::vector<unsigned char> caps(TLEncryptionPages::kInAllocation, 0);
                Sense sense;
                int decryptC = 0;
                if (!SendSecurityProtocol(*m_pTapeImpl, false, kPageCapabilities, caps.data(),
                                          TLEncryptionPages::kInAllocation, sense)) {
                    CopyImplError();
                } else if (sense.key != 0) {
                    SetErrorCode(kErrDriveRefused, m_pTapeImpl->GetSCSIErrorCode(sense.key, sense.asc, sense.ascq));
                    LogEventMessage(1, m_lastErrorText);
                } else if (TLEncryptionPages::ReadCapabilities(caps.data(), caps.size(), algorithmIndex, decryptC)) {
                    haveIndex = true;
                } else if (on) {
                    SetErrorCode(kErrDriveRefused, "SP command: algorithm index page is not found");
                    LogEventMessage(1, m_lastErrorText);
                } else {
                    LogEventMessage(1, "SP command: algorithm index page is not found, assume no encryption support.");
                    m_encryptionSupport = 0;
                }
            }
            if (haveIndex) {
                TLEncryptionPages::BuildSetDataEncryption(on, algorithmIndex, key, page);
                Sense sense;
                const bool sent = SendSecurityProtocol(*m_pTapeImpl, true, kPageCapabilities, page,
                                                       TLEncryptionPages::kSetPageLength, sense);
                Wipe(page, sizeof page);
                if (!sent) {
                    CopyImplError();
                } else if (sense.key == 0) {
                    m_bEncryptionOn = on;
                } else {
                    SetErrorCode(kErrDriveRefused, m_pTapeImpl->GetSCSIErrorCode(sense.key, sense.asc, sense.ascq));
                    LogEventMessage(1, m_lastErrorText);
                }
            }
        }
    } catch (...) {
        SetCaughtError("SetDataEncrypt", false);
    }
    Wipe(page, sizeof page);
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::DisableDataEncrypt() {
    m_lastError = 0;
    bool supported = false;
    if (IsSupportedDataEncrypt(supported) != 0 || !supported) return 0;
    LogEventMessage(3, "call TLScsiTapeDrive::DisableDataEncrypt(), check the PARAMETERS CONTROL.");
    bool skip = false;
    try {
        if (!isValid()) {
            SetAccessError("DisableDataEncrypt");
        } else {
            std::vector<unsigned char> caps(TLEncryptionPages::kInAllocation, 0);
            Sense sense;
            unsigned char algorithmIndex = 0;
            int decryptC = 0;
            if (!SendSecurityProtocol(*m_pTapeImpl, false, kPageCapabilities, caps.data(),
                                      TLEncryptionPages::kInAllocation, sense)) {
                CopyImplError();
            } else if (sense.key != 0) {
                SetErrorCode(kErrDriveRefused, m_pTapeImpl->GetSCSIErrorCode(sense.key, sense.asc, sense.ascq));
                LogEventMessage(1, m_lastErrorText);
            } else if (TLEncryptionPages::ReadCapabilities(caps.data(), caps.size(), algorithmIndex, decryptC)) {
                char line[80];
                std::snprintf(line, sizeof line, "STLScsiTapeDrive::DisableDataEncrypt(), DECRYPT_C = %d", decryptC);
                LogEventMessage(3, line);
                // 3: decryption is controlled from outside the host (a key manager); the
                // host must not switch such a drive.
                if (decryptC == 3) {
                    LogEventMessage(1, "TLScsiTapeDrive::DisableDataEncrypt(), drive is controlled by SKM/EK, skip the call");
                    skip = true;
                }
            }
        }
    } catch (...) {
        SetCaughtError("DisableDataEncrypt", false);
    }
    if (m_lastError != 0) return 1;
    if (skip) return 0;
    return SetDataEncrypt(0, nullptr);
}
