// The write entry points of the deduplicating mover and the per-tag step that sorts
// the backup stream into dedup and non-dedup blocks.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::Write(int&, const char*, bool&, DMDataWritten&, unsigned long long, int&,
                                    _JobContext*) {
    return SINotAvailable("DataMoverSingleInstancer::Write");
}

int DataMoverSingleInstancer::WritePipeLineBuffer(int, int, const char*, int, bool&, unsigned long long&, int&,
                                                  _JobContext*) {
    return SINotAvailable("DataMoverSingleInstancer::WritePipeLineBuffer");
}

int DataMoverSingleInstancer::WriteATagHdrDataPair(int, const char*, int, bool&, unsigned long long&, bool&,
                                                   unsigned long&, DMDataWritten&, int&, bool&, _JobContext*) {
    return SINotAvailable("DataMoverSingleInstancer::WriteATagHdrDataPair");
}

int DataMoverSingleInstancer::WriteATagHdrDataPairForTLSIDevice(tag_header_t*, bool&) {
    return SINotAvailable("DataMoverSingleInstancer::WriteATagHdrDataPairForTLSIDevice");
}

int DataMoverSingleInstancer::OnWritePlDmSiLink(unsigned int) {
    return SINotAvailable("DataMoverSingleInstancer::OnWritePlDmSiLink");
}

bool DataMoverSingleInstancer::OnPlFsCLDedupSignature(char*, unsigned int, bool&) {
    (void)SINotAvailable("DataMoverSingleInstancer::OnPlFsCLDedupSignature");
    return false;
}
