#pragma once
// Logged-on user and impersonation. File access on mount paths runs under the mount
// path user's identity; this platform runs every access as the process's own user, so
// both classes do nothing by default. A process-wide test switch makes them fail or
// throw, so that the callers' error paths can be exercised:
//   LogonFault:         Init/Logon answer -1 (kFail) or throw TlException (kThrow).
//   ImpersonationFault: CImpersonator's constructor throws TlException
//                       ("User impersonation failure", errno EPERM) for kThrow; for
//                       kFail the object is made but reports isImpersonating() false.
// A second switch raises the exception after the identity is taken instead
// (SetImpersonationFaultAfter): the impersonator is made, and the first file-system
// operation that its thread then makes while it is held throws.
// No password is kept.
#include <cstdint>
#include <string>

namespace vh {
namespace base {
enum class UserFault { kNone, kFail, kThrow };
void SetLogonFault(UserFault f);
void SetImpersonationFault(UserFault f);
UserFault GetLogonFault();
UserFault GetImpersonationFault();
// Number of CImpersonator objects made successfully (tests check that access was
// wrapped).
uint64_t ImpersonationCount();
// errNo != 0: every CImpersonator made from now on takes the identity, and the first
// file-system operation made on its thread while it is held throws TlException
// ("Failure under the impersonated identity", errNo), once per impersonator. 0 = off.
void SetImpersonationFaultAfter(int errNo);
bool ImpersonationFaultArmed();
// Called by the file-system access library at the start of every operation: throws the
// exception above when this thread holds an impersonator that still owes it.
void RaisePendingImpersonationFault(const char* path);
}  // namespace base
}  // namespace vh

class CLoggedOnUser {
public:
    CLoggedOnUser() = default;
    virtual ~CLoggedOnUser() = default;

    // Takes the user ("domain\user" or "user") and logs on when `logon` is set;
    // 0 on success.
    int Init(const char* user, const char* password, bool logon = true);
    // 0 on success.
    int Logon();
    void Logoff();
    // Uses a token obtained elsewhere.
    void Attach(void* token);
    void* Detach();
    // The token to impersonate; null before a logon.
    void* GetToken() const { return m_token; }
    const char* GetDomain() const { return m_domain.c_str(); }
    const char* GetUser() const { return m_user.c_str(); }
    bool IsLoggedOn() const { return m_token != nullptr; }

private:
    std::string m_domain;
    std::string m_user;
    void* m_token = nullptr;
    bool m_ownToken = false;
};

class CImpersonator {
public:
    // Impersonates the user of `token` (a pointer or a 64-bit handle; null/0 = the
    // process's own user) until destruction.
    template <typename Token>
    explicit CImpersonator(Token token) : CImpersonator(static_cast<uint64_t>(toHandle(token)), 0) {}
    explicit CImpersonator(const CLoggedOnUser& user) : CImpersonator(user.GetToken()) {}
    ~CImpersonator();
    CImpersonator(const CImpersonator&) = delete;
    CImpersonator& operator=(const CImpersonator&) = delete;

    bool isImpersonating() const { return m_active; }

private:
    CImpersonator(uint64_t handle, int);
    template <typename T>
    static uint64_t toHandle(T* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
    template <typename T>
    static uint64_t toHandle(T v) { return static_cast<uint64_t>(v); }
    static uint64_t toHandle(std::nullptr_t) { return 0; }

    bool m_active = false;
    int m_pendingBefore = 0;  // the thread's owed exception when this one was made
};
