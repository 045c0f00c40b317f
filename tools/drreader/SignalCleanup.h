#pragma once
// What an extract or a listing leaves while it runs, removed when a signal ends it.
#include <mutex>
#include <string>

namespace vh {
namespace drreader {

std::mutex& CleanupLock();
// The temporary output to remove when a signal ends the reader ("" none); the Locked
// form with CleanupLock held.
void RemoveOnSignalLocked(const std::string& temp);
void RemoveOnSignal(const std::string& temp);
// Removes the private temporary folder (under CleanupLock).
void RemoveScratch();
void CleanUpOnSignals();

}  // namespace drreader
}  // namespace vh
