// The block ring and the insert pipeline: allocating, submitting, waiting for and
// writing out blocks in submission order; storing new objects in containers.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::AllocDataBlock(int, int) {
    return SINotAvailable("DataMoverSingleInstancer::AllocDataBlock");
}

int DataMoverSingleInstancer::SubmitAndAllocDataBlock(int, int) {
    return SINotAvailable("DataMoverSingleInstancer::SubmitAndAllocDataBlock");
}

int DataMoverSingleInstancer::SubmitDataBlock() {
    return SINotAvailable("DataMoverSingleInstancer::SubmitDataBlock");
}

int DataMoverSingleInstancer::WaitInsertQueue() {
    return SINotAvailable("DataMoverSingleInstancer::WaitInsertQueue");
}

SDataBlock* DataMoverSingleInstancer::GetHeadBlock() {
    (void)SINotAvailable("DataMoverSingleInstancer::GetHeadBlock");
    return nullptr;
}

int DataMoverSingleInstancer::WaitAndProcessHeadBlock() {
    return SINotAvailable("DataMoverSingleInstancer::WaitAndProcessHeadBlock");
}

int DataMoverSingleInstancer::WaitAndProcessAllBlocks() {
    return SINotAvailable("DataMoverSingleInstancer::WaitAndProcessAllBlocks");
}

int DataMoverSingleInstancer::ProcessCompletedBlocks() {
    return SINotAvailable("DataMoverSingleInstancer::ProcessCompletedBlocks");
}

int DataMoverSingleInstancer::WriteDedupBlock(SDataBlock*) {
    return SINotAvailable("DataMoverSingleInstancer::WriteDedupBlock");
}

int DataMoverSingleInstancer::OnDedupBlockComplete(SDataBlock*, bool) {
    return SINotAvailable("DataMoverSingleInstancer::OnDedupBlockComplete");
}

int DataMoverSingleInstancer::StartDataFile() {
    return SINotAvailable("DataMoverSingleInstancer::StartDataFile");
}
