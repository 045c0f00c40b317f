#pragma once
// A drive key for a tape site, as the media manager hands it out (encrypted with the
// site's network password, wrapped, hexadecimal): SetSiteDriveKey makes one from a seed,
// sets it as the site's drive key and returns the clear key in hexadecimal, for tests
// that check that no log line or message shows it (compare in lower case: LowerCase).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/Tlc.h"
#include "platform/site/Site.h"

namespace vh {
namespace test {

inline std::string SetSiteDriveKey(vh::site::Site& site, int seed) {
    const std::string password = ArchiveManagerDS::getNetworkPassword();
    EXPECT_FALSE(password.empty());
    unsigned char raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(seed + 5 * i);
    const TlcBucket key(raw, 32);
    site.SetMeta("drive_key", Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(key, password.c_str()))));
    return Tlc::bin2hex(key);
}

inline std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace test
}  // namespace vh
