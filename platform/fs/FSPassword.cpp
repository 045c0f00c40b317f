// Mount-path passwords of the file-system access library: the stored form to the
// password in clear, and wiping a password once used.
#include <openssl/crypto.h>

#include <cerrno>
#include <vector>

#include "platform/base/TLPassword.h"
#include "platform/fs/FSInterface.h"

namespace vh {
namespace fs {

void WipeSecret(std::string& secret) {
    secret.resize(secret.capacity());
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

}  // namespace fs
}  // namespace vh

CKoError CFSInterface::GetDPassword(const std::string& stored, std::string& clear) {
    vh::fs::WipeSecret(clear);
    if (stored.empty()) return CKoError::Success();
    TLPassword sealed;
    if (!sealed.setSealedText(stored)) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The stored mount-path password is damaged");
    }
    // The sealed record is never longer than its text; the buffer holds the password in
    // clear for a moment only and is wiped on every path.
    std::vector<char> buffer(stored.size() / 2 + 1, '\0');
    unsigned int length = static_cast<unsigned int>(buffer.size());
    const bool ok = sealed.decrypt(buffer.data(), length);
    if (ok) clear.assign(buffer.data(), length);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (!ok) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EACCES,
                                       "The stored mount-path password cannot be opened with the site key");
    }
    return CKoError::Success();
}
