/*
 * Converts primary and secondary records in place between host and network byte order, one swap
 * serving both directions.
 */
#include "platform/sidb/SIDBRecords.h"

#include <initializer_list>

#include "platform/base/TlByteOrder.h"

void ConvertByteOrder(CPrimaryRecord* r) {
    if (r == nullptr) return;
    // The list holds pointers so that each swap lands in the record itself; a field in neither
    // list keeps its bytes.
    for (uint32_t* w : {&r->Reserved0, &r->Flags, &r->Vol, &r->BackupTime, &r->MountPathId, &r->AFileId,
                        &r->Object, &r->Reserved92, &r->TagHdrs, &r->LogicalSize})
        *w = TlHostToNet32(*w);
    for (uint64_t* q : {&r->Id, &r->Size, &r->ChunkId, &r->AFileOffset, &r->ObjectOffset, &r->MetaOffset})
        *q = TlHostToNet64(*q);
}

void ConvertByteOrder(CSecondaryRecord* r) {
    if (r == nullptr) return;
    for (uint32_t* w : {&r->Word0, &r->Word1, &r->AFileId, &r->Word3}) *w = TlHostToNet32(*w);
    for (uint64_t* q : {&r->SecondaryId, &r->PrimaryId, &r->AFileOffset, &r->ObjectOffset})
        *q = TlHostToNet64(*q);
}

// Relies on the swap undoing itself, so a second call on a little-endian host reverses the first.
void ConvertToHostByteOrder(CPrimaryRecord* r) { ConvertByteOrder(r); }
void ConvertToHostByteOrder(CSecondaryRecord* r) { ConvertByteOrder(r); }
