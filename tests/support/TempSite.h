#pragma once
// A fresh temporary site for one test: a folder under $TMPDIR (or /tmp) with the
// settings a data mover needs (vh::base::CreateSiteRegistry), made the current site of
// the process (vh::SetCurrentSiteFolder) and announced to child processes through
// VARNHOLD_SITE. The destructor puts the previous site and VARNHOLD_SITE back and
// removes the folder. Usable as a member of any test fixture.
#include <cstdint>
#include <string>

namespace vh {
namespace test {

class TempSite {
public:
    TempSite();
    ~TempSite();
    TempSite(const TempSite&) = delete;
    TempSite& operator=(const TempSite&) = delete;

    // Every site made in a TempSite of this process from now on numbers its ids above
    // `base` instead of a base drawn at random (the site's "SiteIdBase" setting): for a
    // test that makes several sites and compares their files byte for byte.
    static void PinIdBase(uint64_t base);

    const std::string& folder() const { return m_folder; }
    // A path inside the site folder.
    std::string path(const std::string& relative) const { return m_folder + "/" + relative; }

    // Settings of the site (section "" is the base section). Each fails the current test
    // (ADD_FAILURE) when the value cannot be written.
    void SetNumber(const char* section, const char* name, uint64_t value);
    void SetString(const char* section, const char* name, const std::string& value);
    // Removes a value; no failure when it was absent.
    void Remove(const char* section, const char* name);
    // Reads back; false when absent.
    bool GetNumber(const char* section, const char* name, uint64_t* out) const;
    bool GetString(const char* section, const char* name, std::string* out) const;

private:
    std::string m_folder;
    std::string m_previousSite;
    bool m_hadEnv = false;
    std::string m_previousEnv;
};

}  // namespace test
}  // namespace vh
