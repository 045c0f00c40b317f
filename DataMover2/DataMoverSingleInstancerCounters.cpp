// The deduplicating mover's timing counters in the process-wide counter tree and its
// job performance counters.
#include "DataMover2/DataMoverSingleInstancer.h"

void DataMoverSingleInstancer::InitCtrs() { (void)SINotAvailable("DataMoverSingleInstancer::InitCtrs"); }

void DataMoverSingleInstancer::UpdatePerfCounters(_JobPerfCounterCollection*, unsigned int) {
    (void)SINotAvailable("DataMoverSingleInstancer::UpdatePerfCounters");
}
