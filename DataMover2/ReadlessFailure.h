#pragma once
// A failure of a readless link check as the deduplicating mover reports it: the job's
// pending reason, the mover's error number and text. Kept as a record when the check ran
// off the mover's thread (the read-ahead thread), so that the mover's thread can apply it
// when it takes the failed link.
#include <string>

struct SReadlessFailure {
    bool set = false;
    bool pendingReason = false;  // the failure sets the job's pending reason (cause `pendingCode`)
    int pendingCode = 0;
    int errorCode = 0;           // the mover's error number
    std::string text;            // the mover's error text; empty: left as it is
};
