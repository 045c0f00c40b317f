/*
 * Reads a backup domain's number and the release version from the current site. Both calls check
 * their fault point first, then the site, and turn exceptions from the site into error codes.
 */
#include "platform/jm/Quenfield.h"

#include <exception>
#include <memory>

#include "platform/site/Site.h"
#include "platform/site/SiteDb.h"

using vh::site::Site;

int TLQuenfield::getQuenfieldNumber(unsigned long long& number) {
    if (int injected = vh::site::Fault("jm.getQuenfieldNumber")) return injected;
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return vh::site::kMMErrNoSite;
    try {
        // The site fills a local, so the caller's number changes only on success.
        uint64_t value = 0;
        // A domain the site can't number gives the same code as having no site.
        if (!site->QuenfieldNumber(static_cast<int>(m_quenfieldId), value)) return vh::site::kMMErrNoSite;
        number = value;
        return 0;
    } catch (const vh::site::SiteDbError&) {
        return vh::site::kMMErrSiteFailure;
    } catch (const std::exception&) {
        // A stored number that is not a number.
        return vh::site::kMMErrSiteFailure;
    }
}

int GetQHReleaseVersion(std::string& version) {
    // Cleared before the first check, so each early return leaves the text empty.
    version.clear();
    if (int injected = vh::site::Fault("jm.GetQHReleaseVersion")) return injected;
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return vh::site::kMMErrNoSite;
    try {
        version = site->QuenhostVersion();
        return 0;
    } catch (const vh::site::SiteDbError&) {
        version.clear();
        return vh::site::kMMErrSiteFailure;
    }
}
