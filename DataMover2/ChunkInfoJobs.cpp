// Running jobs of a chunk and the arbitration between attempts of one job.
#include "DataMover2/ChunkInfo.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "DataMover2/ChunkInfoInternal.h"

namespace {

// A token that fills jobToken to its last byte has no NUL, so strnlen bounds the read by the array
// size. A null context gives an empty string, which the callers below treat as "no token to
// compare".
std::string ContextToken(const _JobContext* ctx) {
    if (ctx == nullptr) return std::string();
    return std::string(ctx->jobToken, ::strnlen(ctx->jobToken, sizeof ctx->jobToken));
}

}  // namespace

std::string ChunkInfo::TokenForLog(const std::string& token) {
    // A job token authenticates its stream: only the first field goes to a log.
    const size_t colon = token.find(':');
    // Without a colon there is no first field to tell apart from the rest, so the whole token is
    // masked. "77:abc:3" is logged as "77:***".
    if (colon == std::string::npos) return token.empty() ? std::string() : std::string("***");
    return token.substr(0, colon) + ":***";
}

// Each id is kept once however often it is added, so a single removal takes it out. Zero and
// negative ids are ignored here and in the removal.
void ChunkInfo::AddJobIdToList(int64_t jobId) {
    if (jobId <= 0) return;
    TlCriticalSectionLock guard(&m_csJobList);
    if (std::find(m_lstOfJobs.begin(), m_lstOfJobs.end(), jobId) == m_lstOfJobs.end()) m_lstOfJobs.push_back(jobId);
}

void ChunkInfo::RemoveJobIdFromList(int64_t jobId) {
    if (jobId <= 0) return;
    TlCriticalSectionLock guard(&m_csJobList);
    // An id that jobCarriedByRecord confirms stays listed. The question is asked under the list
    // lock, so the answer and the erase below form one step.
    if (jobCarriedByRecord(jobId)) return;
    auto itTmp = std::find(m_lstOfJobs.begin(), m_lstOfJobs.end(), jobId);
    if (itTmp == m_lstOfJobs.end()) {
        chunkinfo_detail::ReportFailedAssertion("itTmp != m_lstOfJobs.end ()", "../DataMover2/ChunkInfo",
                                                "void ChunkInfo::RemoveJobIdFromList(MM_longlong)", 3827);
        // Erasing end() is undefined, so an unknown id is reported and the list is left alone.
        return;
    }
    m_lstOfJobs.erase(itTmp);
}

void ChunkInfo::getListOfJobs(std::vector<int64_t>& out) {
    TlCriticalSectionLock guard(&m_csJobList);
    // The caller gets its own copy, made under the lock, and can walk it later without holding the
    // lock.
    out = m_lstOfJobs;
}

// Appends to what the caller already has in the vector. Archive files created by the same job give
// that job id several times.
void ChunkInfo::getBackupJobIdsForAuxCopy(std::vector<int64_t>& out) const {
    for (const auto& entry : m_archFileInfoMap) out.push_back(entry.second.CreateJobId);
}

// The attempt is the number after the second colon: "77:abc:3:x" gives 3. A null token, a missing
// colon or a missing digit gives 0, the lowest rank when attempts are compared.
int ChunkInfo::AttemptNumFromToken(const char* token) {
    if (token == nullptr) return 0;
    char buf[128] = {};
    // The zero-filled buffer keeps its last byte as the NUL; only the first 127 characters of a
    // token are looked at.
    std::strncpy(buf, token, sizeof buf - 1);
    const char* first = std::strchr(buf, ':');
    if (first == nullptr) return 0;
    const char* second = std::strchr(first + 1, ':');
    if (second == nullptr) return 0;
    long long n = 0;
    for (const char* p = second + 1; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        // Testing after each digit caps the result and also keeps n far below the range of long
        // long, however many digits follow.
        if (n > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(n);
}

// Compares the stream with the other entries of its job. For a stream of attempt 3, an entry of
// attempt 2 without data is erased, one with data is kept, and one of attempt 4 makes the call
// return false. Entries erased before that point stay erased.
bool ChunkInfo::removeInvalidArchFilesFromMap(_JobContext* ctx) {
    const std::string ctxToken = ContextToken(ctx);
    if (ctxToken.empty()) return true;
    const int cur = AttemptNumFromToken(ctxToken.c_str());
    for (auto it = m_archFileInfoMap.begin(); it != m_archFileInfoMap.end();) {
        const CDMArchFileInfo& r = it->second;
        // Only entries of the same job under a different, known token are candidates; an entry
        // without a token cannot be ranked.
        if (r.JobId != ctx->jobId || r.JobToken.empty() || r.JobToken == ctxToken) {
            ++it;
            continue;
        }
        const int a = AttemptNumFromToken(r.JobToken.c_str());
        if (cur < a) {
            TLlog(m_pLogDef, 1,
                  "Arch file [AFId - %d] entry for new attempt [Job - %lld][%s][%d] is present in the map. Failing "
                  "current stream [Job - %lld][%s][%d]",
                  r.ArchFileId, static_cast<long long>(r.JobId), TokenForLog(r.JobToken).c_str(), a,
                  static_cast<long long>(ctx->jobId), TokenForLog(ctxToken).c_str(), cur);
            return false;
        }
        // An entry with bytes in this chunk must stay, because the trailer describes exactly the
        // entries whose physical size is not zero.
        if (r.PhysicalSizeInChunk == 0) {
            TLlog(m_pLogDef, 1,
                  "Removing Arch file [AFId - %d] for old attempt [Job - %lld][Token - %s]. Current stream [Token - "
                  "%s]",
                  r.ArchFileId, static_cast<long long>(r.JobId), TokenForLog(r.JobToken).c_str(),
                  TokenForLog(ctxToken).c_str());
            // The job goes on under its new attempt: its id stays in the running list.
            it = m_archFileInfoMap.erase(it);
            continue;
        }
        ++it;
    }
    return true;
}

// Returns false when the current stream has to fail. On true, `present` tells whether the entry is
// still in the map: an outdated entry is deleted here and then reported as absent.
bool ChunkInfo::ValidateArchFileMapEntries(const int& afId, _JobContext* ctx, bool& present) {
    CDMArchFileInfo r;
    present = getArchFileInfoFromMap(afId, r);
    // Without a context there is no stream identity to arbitrate with.
    if (ctx == nullptr) return true;
    const std::string ctxToken = ContextToken(ctx);
    if (present) {
        // With equal job ids, an empty token on either side counts as a match; a different job id
        // is a conflict whatever the tokens are.
        const bool conflict =
            r.JobId != ctx->jobId || (!r.JobToken.empty() && !ctxToken.empty() && r.JobToken != ctxToken);
        if (!conflict) return true;
        TLlog(m_pLogDef, 1,
              "Job Tokens for arch file [AFId - %d] entry [Job - %lld][Token - %s] and current stream [Job - "
              "%lld][Token - %s] don't match.",
              afId, static_cast<long long>(r.JobId), TokenForLog(r.JobToken).c_str(),
              static_cast<long long>(ctx->jobId), TokenForLog(ctxToken).c_str());
        const int recordAttempt = AttemptNumFromToken(r.JobToken.c_str());
        const int ctxAttempt = AttemptNumFromToken(ctxToken.c_str());
        if (ctx->jobId < r.JobId) {
            TLlog(m_pLogDef, 1,
                  "Arch file [AFId - %d] entry is for newer job [Job - %lld]. Failing current stream for job [Job - "
                  "%lld].",
                  afId, static_cast<long long>(r.JobId), static_cast<long long>(ctx->jobId));
            // The stream fails in any case, so the result is ignored; the call still clears out
            // empty entries of its job's older attempts.
            removeInvalidArchFilesFromMap(ctx);
            return false;
        }
        // Attempt numbers are compared only within one job. A stream of a newer job passes this
        // test even with a lower attempt number.
        if (ctx->jobId == r.JobId && ctxAttempt < recordAttempt) {
            TLlog(m_pLogDef, 1,
                  "Arch file [AFId - %d] entry is for new attempt [Token - %s][Atmpt - %d]. Failing current stream for "
                  "old attempt [Token - %s][Atmpt - %d].",
                  afId, TokenForLog(r.JobToken).c_str(), recordAttempt, TokenForLog(ctxToken).c_str(), ctxAttempt);
            removeInvalidArchFilesFromMap(ctx);
            return false;
        }
        // The stream is newer here, or has the same attempt number under another token. It still
        // may not replace an entry that already has bytes in the chunk.
        if (r.PhysicalSizeInChunk != 0) {
            TLlog(m_pLogDef, 1,
                  "Arch file [AFId - %d] chunk for old attempt [Job - %lld][Token - %s] is not closed. "
                  "PhysicalSizeInCurrChunk [%lld]. Failing current stream [Token - %s].",
                  afId, static_cast<long long>(r.JobId), TokenForLog(r.JobToken).c_str(),
                  static_cast<long long>(r.PhysicalSizeInChunk), TokenForLog(ctxToken).c_str());
            removeInvalidArchFilesFromMap(ctx);
            return false;
        }
        TLlog(m_pLogDef, 1, "Removing Arch file [AFId - %d] for old attempt [Job - %lld][Token - %s].", afId,
              static_cast<long long>(r.JobId), TokenForLog(r.JobToken).c_str());
        deleteArchFileInfoFromMap(afId);
        present = false;
    }
    // Reached for an absent entry as well as a deleted one: another archive file of the same job
    // can still show that a newer attempt is running.
    if (!removeInvalidArchFilesFromMap(ctx)) {
        TLlog(m_pLogDef, 1, "Failed to add arch file [%d] entry to map. Invalid Job Token [%s].", afId,
              TokenForLog(ctxToken).c_str());
        return false;
    }
    return true;
}
