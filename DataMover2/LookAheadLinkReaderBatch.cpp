// The read-ahead thread's work during one run: batches of links read from the chunk
// metadata file, checked by the destination database in readless mode, resolved to
// container blocks and read ahead; and the pieces a run's start uses (file-system
// parameters of the metadata file, emptying the queues, clearing a link).
#include "DataMover2/LookAheadLinkReader.h"

#include "include/TLlog.h"

namespace {

int NotAvailable(_TlLogDef* log, const char* function) {
    TLlog(log, 1, "%s: not available", function);
    return -1;
}

}  // namespace

int CLookAheadLinkReader::ReadAheadChunk() { return NotAvailable(m_pLog, "CLookAheadLinkReader::ReadAheadChunk"); }

int CLookAheadLinkReader::ReadAheadLinks(mapChunkBlks&, int, int&, int& quitReason) {
    quitReason = 1;
    return NotAvailable(m_pLog, "CLookAheadLinkReader::ReadAheadLinks");
}

int CLookAheadLinkReader::AddLinkInfoToSfileMap(mapChunkBlks&, SILinkHdr*, SSfileBlock*& pBlock) {
    pBlock = nullptr;
    return NotAvailable(m_pLog, "CLookAheadLinkReader::AddLinkInfoToSfileMap");
}

int CLookAheadLinkReader::GetCMDFSInitParams(CFSInitParams&) {
    return NotAvailable(m_pLog, "CLookAheadLinkReader::GetCMDFSInitParams");
}

void CLookAheadLinkReader::CleanupQueue() { (void)NotAvailable(m_pLog, "CLookAheadLinkReader::CleanupQueue"); }

int CLookAheadLinkReader::CleanupLink(LookAheadLink&) { return NotAvailable(m_pLog, "CLookAheadLinkReader::CleanupLink"); }
