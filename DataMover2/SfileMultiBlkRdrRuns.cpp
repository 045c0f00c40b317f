// Block runs of the container block cache: compaction maps, runs, slots and submission.
#include "DataMover2/SfileMultiBlkRdr.h"

#include "include/TLlog.h"

int CSfileMultiBlkRdr::StartReadCompactionMap(SFileInfo& /*info*/) {
    TLlog(m_pLog, 1, "%s: not available", "StartReadCompactionMap");
    return -1;
}

int CSfileMultiBlkRdr::PopulateSfileRunInfo(SfileBatchMap& /*batch*/) {
    TLlog(m_pLog, 1, "%s: not available", "PopulateSfileRunInfo");
    return -1;
}

int CSfileMultiBlkRdr::ReadAheadAllChunkRuns(SfileBatchMap& /*batch*/) {
    TLlog(m_pLog, 1, "%s: not available", "ReadAheadAllChunkRuns");
    return -1;
}

int CSfileMultiBlkRdr::ReadAheadSfileRuns(SFileInfo& /*info*/) {
    TLlog(m_pLog, 1, "%s: not available", "ReadAheadSfileRuns");
    return -1;
}

int CSfileMultiBlkRdr::AssignSlotsToSfileRun(SFileInfo& /*info*/, unsigned long long /*runStart*/, int /*runLength*/,
                                             std::vector<IoSlot*>& /*slots*/) {
    TLlog(m_pLog, 1, "%s: not available", "AssignSlotsToSfileRun");
    return -1;
}

int CSfileMultiBlkRdr::ReadAheadRunsOverlapped(std::vector<IoSlot*>& /*slots*/, SFileInfo& /*info*/) {
    TLlog(m_pLog, 1, "%s: not available", "ReadAheadRunsOverlapped");
    return -1;
}

int CSfileMultiBlkRdr::ReadAheadRunsNonOverlapped(std::vector<IoSlot*>& /*slots*/, SFileInfo& /*info*/) {
    TLlog(m_pLog, 1, "%s: not available", "ReadAheadRunsNonOverlapped");
    return -1;
}

int CSfileMultiBlkRdr::GetCompactionMap(SFileInfo& /*info*/) {
    TLlog(m_pLog, 1, "%s: not available", "GetCompactionMap");
    return LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP;
}

int CSfileMultiBlkRdr::UpdateCompactMapReadSize(int /*bytesNeeded*/) {
    TLlog(m_pLog, 1, "%s: not available", "UpdateCompactMapReadSize");
    return -1;
}

void SFileInfo::AddRequiredBlock(SSfileBlock* /*pBlk*/) { TLlog(nullptr, 1, "%s: not available", "AddRequiredBlock"); }

void SFileInfo::ResetBlockPos() { TLlog(nullptr, 1, "%s: not available", "ResetBlockPos"); }

int SFileInfo::AssignSlotToBlock(IoSlot* /*pSlot*/) {
    TLlog(nullptr, 1, "%s: not available", "AssignSlotToBlock");
    return 0;
}
