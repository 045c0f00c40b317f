// Backup-domain (Quenfield) client and the management server's release version, both
// answered from the site.
//
// A backup domain's number is the one the site configuration gave it
// (vh::site::Site::SetQuenfieldNumber), else the site's default number
// (SetDefaultQuenfieldNumber), else the domain's own id. Id 0 names no domain and
// fails. The release version is the one the site set (Site::SetQuenhostVersion), else
// the default of the "QHVersion" setting (vh::base::kDefaultQHVersion).
//
// Faults "jm.getQuenfieldNumber" and "jm.GetQHReleaseVersion" make the calls fail with
// the injected code.
#pragma once
#include <cstdint>
#include <string>

class TLQuenfield {
public:
    explicit TLQuenfield(unsigned int quenfieldId) : m_quenfieldId(quenfieldId) {}

    unsigned int getQuenfieldId() const { return m_quenfieldId; }
    // 0 with `number` set, or an error number (number left as it was).
    int getQuenfieldNumber(unsigned long long& number);

private:
    unsigned int m_quenfieldId;
};

// The management server's release version into `version`: 0, or an error number with
// `version` left empty.
int GetQHReleaseVersion(std::string& version);
