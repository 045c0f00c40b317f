#include "platform/util/SiteFolder.h"

#include <cstdlib>
#include <mutex>

namespace vh {
namespace {
std::mutex g_mu;
std::string* g_folder = nullptr;  // set explicitly; null: from the environment
}  // namespace

std::string CurrentSiteFolder() {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_folder != nullptr) return *g_folder;
    const char* env = std::getenv("VARNHOLD_SITE");
    return env != nullptr ? std::string(env) : std::string();
}

void SetCurrentSiteFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_mu);
    if (folder.empty()) {
        delete g_folder;
        g_folder = nullptr;
    } else if (g_folder == nullptr) {
        g_folder = new std::string(folder);
    } else {
        *g_folder = folder;
    }
}

}  // namespace vh
