#pragma once
// The library's fallback log ("DiVeravi.log" in the working directory), used when the
// host process supplies no TLlog/InitTLlog of its own (the entry points are declared in
// include/TLlog.h).
#include "include/TLlog.h"

// Size above which the fallback log is moved aside into its older generations.
const long long DIVERAVI_LOG_MAX_SIZE = 5242880;
// Number of older generations kept.
const int DIVERAVI_LOG_GENERATIONS = 5;

// Writes the first line of a stand-alone tool's log through TLlog: the tool's name and
// its process id. Returns what TLlog returns.
int DiVeraviLogStart(_TlLogDef* def, const char* tool);
