// What every timing program in bench/ needs as a host: the log entry points the library
// calls (a host supplies TLlog and InitTLlog, as a media server does), a fatal exit,
// and file helpers for the plain-syscall baselines (removing a tree, dropping files from
// the page cache so that a read goes to the disk, summing the bytes of files by name).
#pragma once

#include <cstdint>
#include <string>

namespace vhbench {

// Log lines at or below `level` go to `path` ("" drops them; they still cost a compare).
void OpenHostLog(const std::string& path, int level);
void CloseHostLog();
// Lines the library logged at or below the level so far.
unsigned long long HostLogLines();

// Prints "<program>: <message>" to stderr and exits with 1.
[[noreturn]] void Die(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetProgramName(const char* name);

void RemoveTree(const std::string& path);
// Syncs and drops a file's (a tree's files') pages from the page cache.
void DropFromCache(const std::string& path);
void DropTreeFromCache(const std::string& path);
// Bytes of the regular files below `path` whose names begin with `prefix`.
uint64_t TreeBytes(const std::string& path, const std::string& prefix);

}  // namespace vhbench
