#include "platform/base/TlFaults.h"

#include <atomic>

namespace vh {
namespace base {
namespace {
std::atomic<bool> g_body[4];
std::atomic<bool> g_threadCreate{false};
std::atomic<bool> g_poolInit{false};
}  // namespace

void SetBodyFault(BodyKind kind, bool fail) { g_body[static_cast<int>(kind)].store(fail); }
bool BodyFault(BodyKind kind) { return g_body[static_cast<int>(kind)].load(); }
void SetThreadCreateFault(bool fail) { g_threadCreate.store(fail); }
bool ThreadCreateFault() { return g_threadCreate.load(); }
void SetThreadPoolInitFault(bool fail) { g_poolInit.store(fail); }
bool ThreadPoolInitFault() { return g_poolInit.load(); }

}  // namespace base
}  // namespace vh
