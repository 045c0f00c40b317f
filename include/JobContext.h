#pragma once
// The host's job context. A mover keeps one and takes the job id, the RCID and the
// copied word from the caller's context for the length of an entry point; the
// reservation id goes back to the caller. The job token identifies the stream's attempt.
#include <cstdint>

#define JOB_CONTEXT_TOKEN_SIZE 128

struct _JobContext {
    int64_t jobId;            // first field: the job id
    int32_t RCID;             // the stream's reservation control id
    int32_t reservationId;    // media-manager reservation id of the mounted volume
    int32_t copiedWord;       // carried along with the job id, never read
    char jobToken[JOB_CONTEXT_TOKEN_SIZE];  // NUL-ended; colon-separated, third field the attempt
};
