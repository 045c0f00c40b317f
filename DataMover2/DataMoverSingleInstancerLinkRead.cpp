// Links and legacy reference headers turned back into the objects' tags on restore.
#include "DataMover2/DataMoverSingleInstancer.h"

#include "DataMover2/DmInternal.h"

bool DataMoverSingleInstancer::OnPlSiLink(_PIPE_LINE_TAG_HEADER*, char*) {
    SINotAvailable("DataMoverSingleInstancer::OnPlSiLink");
    return false;
}

bool DataMoverSingleInstancer::OpenLink(CPrimaryRecord&, CSecondaryRecord&) {
    SINotAvailable("DataMoverSingleInstancer::OpenLink");
    return false;
}

bool DataMoverSingleInstancer::OnPlSiStart(char*) {
    SINotAvailable("DataMoverSingleInstancer::OnPlSiStart");
    return false;
}

bool DataMoverSingleInstancer::OnPlSiEnd(char*) {
    SINotAvailable("DataMoverSingleInstancer::OnPlSiEnd");
    return false;
}

bool DataMoverSingleInstancer::OnPlRefHdrStart(char*) {
    SINotAvailable("DataMoverSingleInstancer::OnPlRefHdrStart");
    return false;
}

bool DataMoverSingleInstancer::OnPlRefHdrEnd(char*) {
    SINotAvailable("DataMoverSingleInstancer::OnPlRefHdrEnd");
    return false;
}

bool DataMoverSingleInstancer::ResetReaderState() {
    SINotAvailable("DataMoverSingleInstancer::ResetReaderState");
    return false;
}

bool DataMoverSingleInstancer::ReadSfileData(unsigned int, unsigned int&, CPrimaryRecord&, char*, unsigned long long,
                                             bool& encrypted) {
    encrypted = false;
    SINotAvailable("DataMoverSingleInstancer::ReadSfileData");
    return false;
}

bool DataMoverSingleInstancer::ReadSfileData(uint32_t, const CPrimaryRecord&, std::string&) {
    SINotAvailable("DataMoverSingleInstancer::ReadSfileData");
    return false;
}

void DataMoverSingleInstancer::LogPrimaryFileDetails() {
    SINotAvailable("DataMoverSingleInstancer::LogPrimaryFileDetails");
}
