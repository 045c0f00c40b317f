#pragma once
// Log entry points. Every object of the library sets up its own log definition with
// InitTLlog and logs through TLlog. A host process normally supplies both functions
// itself (bound by symbol name, so its definitions take the place of the library's);
// the library's own bodies are the fallback that writes "DiVeravi.log".
#include <cstdint>

struct _JobContext;

// The log definition an object owns and passes to every call. The fallback neither
// reads nor writes it; a host's InitTLlog may keep what it likes here.
struct _TlLogDef {
    char szModule[32];     // module name, blank-padded to 11 characters ("DM_BASE    ")
    char szValueName[64];  // n-prefixed setting name of the module's level ("nDATAMOVERBASE")
    long lPid;
    int nLevel;            // free for the host (e.g. its level filter)
    void* pHostData;       // free for the host
};

extern "C" {
// Plain variant: the entry points the library's own code calls.
int TLlog(_TlLogDef* def, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
int InitTLlog(_TlLogDef* def, const char* module, const char* valueName, long pid);
int TLlogSetJobID(_TlLogDef* def, int64_t jobId);
int TLlogSetJobContext(_TlLogDef* def, _JobContext* ctx);
}

// Overload variant: the same names with typed signatures, for callers that declare
// them that way.
int TLlog(_TlLogDef* def, int level, char* format, ...);
int InitTLlog(_TlLogDef* def, char* module, char* valueName, long pid, const char* extra);
