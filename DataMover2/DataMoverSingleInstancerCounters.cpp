// The deduplicating mover's timing counters in the process-wide counter tree and its
// job performance counters.
#include <cstdio>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/perf/JobPerfCounters.h"

namespace {

// The six counters, in the order they are created (the CTR_ indexes).
const char* const kCounterNames[DataMoverSingleInstancer::CTR_COUNT] = {
    "Raw IO", "IO", "GetLink", "SyncReadAhead", "AddRef", "QueryInsert",
};

constexpr uint32_t kTextCounterType = 10002;

}  // namespace

void DataMoverSingleInstancer::InitCtrs() {
    const std::string sep = CCounterGroup::s_Separator;
    const std::string path = std::to_string(static_cast<long long>(m_jobContext.jobId)) + sep +
                             std::to_string(static_cast<int>(m_jobContext.RCID)) + sep + "DataMover";
    // A new media object (after a span) makes the group and its counters anew.
    m_vCtrs.clear();
    m_vCtrs.resize(CTR_COUNT);
    m_pCtrGroup = m_Counters.Root()->CreateGroup(path);
    if (!m_pCtrGroup) return;
    for (int i = 0; i < CTR_COUNT; ++i) m_vCtrs[static_cast<size_t>(i)] = m_pCtrGroup->CreateAvgRateCounter(kCounterNames[i]);
}

// The host asks from a thread of its own. The mover's two locks keep a span from
// replacing the media object or the database client while they are asked.
void DataMoverSingleInstancer::UpdatePerfCounters(_JobPerfCounterCollection* counters, unsigned int value) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);

    if (m_eMode == DM_MODE_WRITE) {
        if (m_pSIDBClient && m_pSIDBClient->IsConnected()) (void)m_pSIDBClient->UpdatePerfCounters(counters, value);
        if (m_pSIFS != nullptr) m_pSIFS->UpdatePerfCounters(counters, value);
        return;
    }

    const char* copyType = "Brisk-Copy type: Non-Brisk";
    if (m_bReadlessMode) copyType = m_bNewReadless ? "Brisk-Copy type: New Readless" : "Brisk-Copy type: Readless";
    TLJobPerfManager::AddPerfCounter(counters, value, kTextCounterType, 0, 0, 0, copyType);
    if (m_bUseLookAhead) {
        char text[64];
        std::snprintf(text, sizeof text, "Lookahead Links : %u", static_cast<unsigned int>(m_uLookAheadLinkSlots));
        TLJobPerfManager::AddPerfCounter(counters, value, kTextCounterType, 0, 0, 0, text);
    }
    // Readless copying asks the destination through the signature query (new readless)
    // or through the link-check ring's own client: the one in use adds its counters.
    if (m_bNewReadless) {
        TlCriticalSectionLock object(&m_csSigQueryObject);
        if (m_pSignatureQuery != nullptr) {
            (void)m_pSignatureQuery->UpdatePerfCounters(counters, value);
            return;
        }
    }
    if (m_pLinkCheckQ != nullptr) {
        CSIDBClientApi* api = m_pLinkCheckQ->GetApiPtr();
        if (api != nullptr && api->IsConnected()) (void)api->UpdatePerfCounters(counters, value);
    }
}
