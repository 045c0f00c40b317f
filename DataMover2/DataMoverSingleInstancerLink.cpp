// Signature tags, the framing of objects in containers and the link units of the
// chunk metadata file.
#include "DataMover2/DataMoverSingleInstancer.h"

bool DataMoverSingleInstancer::OnPlFsSignature(SPlSignatureBuffer*, unsigned int) {
    (void)SINotAvailable("DataMoverSingleInstancer::OnPlFsSignature");
    return false;
}

int DataMoverSingleInstancer::WriteDedupStartTag(int*) {
    return SINotAvailable("DataMoverSingleInstancer::WriteDedupStartTag");
}

int DataMoverSingleInstancer::WriteDedupEndTag(int*) {
    return SINotAvailable("DataMoverSingleInstancer::WriteDedupEndTag");
}

int DataMoverSingleInstancer::WriteLinkTag(CPrimaryRecord*, CSecondaryRecord*, int*) {
    return SINotAvailable("DataMoverSingleInstancer::WriteLinkTag");
}
