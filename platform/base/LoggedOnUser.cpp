#include "platform/base/LoggedOnUser.h"

#include "platform/base/TlException.h"

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> g_logonFault{0};
std::atomic<int> g_impFault{0};
std::atomic<uint64_t> g_impersonations{0};
// The token this platform hands out: the address of a private byte, never null.
char g_processToken;
std::atomic<int> g_impFaultAfter{0};
// errno of the exception that the impersonator held on this thread still owes; 0 = none.
thread_local int t_owedErrNo = 0;
}  // namespace

namespace vh {
namespace base {
void SetLogonFault(UserFault f) { g_logonFault.store(static_cast<int>(f)); }
void SetImpersonationFault(UserFault f) { g_impFault.store(static_cast<int>(f)); }
UserFault GetLogonFault() { return static_cast<UserFault>(g_logonFault.load()); }
UserFault GetImpersonationFault() { return static_cast<UserFault>(g_impFault.load()); }
uint64_t ImpersonationCount() { return g_impersonations.load(); }
void SetImpersonationFaultAfter(int errNo) { g_impFaultAfter.store(errNo); }
bool ImpersonationFaultArmed() { return g_impFaultAfter.load(std::memory_order_relaxed) != 0; }
void RaisePendingImpersonationFault(const char* path) {
    if (t_owedErrNo == 0) return;
    const int err = t_owedErrNo;
    t_owedErrNo = 0;
    std::string text = std::string("Failure under the impersonated identity at [") + (path != nullptr ? path : "") + "]";
    throw TlException("CImpersonator", text.c_str(), __FILE__, __LINE__, err);
}
}  // namespace base
}  // namespace vh

int CLoggedOnUser::Init(const char* user, const char* /*password*/, bool logon) {
    const std::string u = user != nullptr ? user : "";
    const size_t slash = u.find('\\');
    if (slash == std::string::npos) {
        m_domain.clear();
        m_user = u;
    } else {
        m_domain = u.substr(0, slash);
        m_user = u.substr(slash + 1);
    }
    return logon ? Logon() : 0;
}

int CLoggedOnUser::Logon() {
    switch (vh::base::GetLogonFault()) {
        case vh::base::UserFault::kFail:
            return -1;
        case vh::base::UserFault::kThrow:
            throw TlException("CLoggedOnUser::Logon", "User logon failure", __FILE__, __LINE__, EACCES);
        case vh::base::UserFault::kNone:
            break;
    }
    m_token = &g_processToken;
    m_ownToken = true;
    return 0;
}

void CLoggedOnUser::Logoff() {
    if (m_ownToken) m_token = nullptr;
    m_ownToken = false;
}

void CLoggedOnUser::Attach(void* token) {
    m_token = token;
    m_ownToken = false;
}

void* CLoggedOnUser::Detach() {
    void* t = m_token;
    m_token = nullptr;
    m_ownToken = false;
    return t;
}

CImpersonator::CImpersonator(uint64_t /*handle*/, int) {
    switch (vh::base::GetImpersonationFault()) {
        case vh::base::UserFault::kThrow:
            throw TlException("CImpersonator::CImpersonator", "User impersonation failure", __FILE__, __LINE__, EPERM);
        case vh::base::UserFault::kFail:
            return;
        case vh::base::UserFault::kNone:
            break;
    }
    m_active = true;
    g_impersonations.fetch_add(1);
    m_pendingBefore = t_owedErrNo;
    const int after = g_impFaultAfter.load();
    if (after != 0) t_owedErrNo = after;
}

// Leaving the identity settles what this impersonator still owed.
CImpersonator::~CImpersonator() {
    if (m_active) t_owedErrNo = m_pendingBefore;
}
