/*
 * Adds a write flag to the common file object and keeps the process-wide path prefix, under its
 * own mutex, that tells appliance paths apart.
 */
#include "platform/fs/HPStoreOnceFile.h"

#include <mutex>

namespace {
std::mutex g_mu;
std::string g_prefix;
}  // namespace

CKoError CHPStoreOnceFile::Open(const char* path, int flags, int mode, int option, bool readWrite) {
    CKoError err = CFileInterface::Open(path, flags, mode, option);
    // A failed open leaves the flag false.
    m_bReadWrite = !err.IsError() && readWrite;
    return err;
}

CKoError CHPStoreOnceFile::Close() {
    m_bReadWrite = false;
    return CFileInterface::Close();
}

void CHPStoreOnceFile::SetAppliancePathPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_prefix = prefix;
}

bool CHPStoreOnceFile::IsAppliancePath(const std::string& mountPath) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Without the emptiness test an empty prefix would match each path.
    return !g_prefix.empty() && mountPath.compare(0, g_prefix.size(), g_prefix) == 0;
}
