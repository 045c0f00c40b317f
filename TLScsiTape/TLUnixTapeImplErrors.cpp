// The one map from the SCSI library's exceptions to media-manager error numbers. Every
// operation of the adapter, and its constructor, stores its failures through it.
//
// Rows are tried in order and the first whose type the exception is (or derives from)
// decides, exactly as a list of catch clauses would: every derived type stands before
// its base, so the two base rows (a plain tape exception, a plain base exception) take
// only what no earlier row names.
#include "TLScsiTape/TLUnixTapeImpl.h"

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/TlTapeException.h"

namespace {

template <class T>
bool Is(const TlException& e) {
    return dynamic_cast<const T*>(&e) != nullptr;
}

bool Any(const TlException&) { return true; }

template <int N>
int Number(const TlException&) {
    return N;
}

int FromSense(const UXScsiSense& sense) {
    return MMS2BaseError::ConvertSCSIErrorToMMError(static_cast<unsigned char>(sense.key()),
                                                    static_cast<unsigned char>(sense.asc()),
                                                    static_cast<unsigned char>(sense.ascq()));
}

// A drive hardware error stays a hardware error when its sense converts to nothing
// more precise than "unknown sense".
int HardwareError(const TlException& e) {
    const UXScsiSense& sense = static_cast<const TlTapeException&>(e).getSense();
    if (!sense.initialized()) return MM_ERR_TAPE_HARDWARE;
    const int n = FromSense(sense);
    return n == MM_ERR_UNKNOWN_SENSE ? MM_ERR_TAPE_HARDWARE : n;
}

int TapeError(const TlException& e) {
    const UXScsiSense& sense = static_cast<const TlTapeException&>(e).getSense();
    return sense.initialized() ? FromSense(sense) : MM_ERR_TAPE_OTHER;
}

int ScsiError(const TlException& e) {
    const TlScsiException& scsi = static_cast<const TlScsiException&>(e);
    if (scsi.getScsiStatus() == -1) return FromSense(scsi.getSense());
    return MMS2BaseError::ConvertSCSIStatusToMMError(scsi.getScsiStatus());
}

struct MapRow {
    bool (*matches)(const TlException&);
    int (*number)(const TlException&);
};

const MapRow kMap[] = {
    {Is<TlTapeEOT>, Number<MM_ERR_TAPE_PHYSICAL_EOT>},
    {Is<TlTapeEOD>, Number<MM_ERR_TAPE_END_OF_DATA>},
    {Is<TlTapeWriteProtect>, Number<MM_ERR_TAPE_WRITE_PROTECTED>},
    {Is<TlTapeNoMedia>, Number<MM_ERR_TAPE_NO_MEDIA>},
    {Is<TlTapeNeedCleaning>, Number<MM_ERR_TAPE_NEEDS_CLEANING>},
    {Is<TlTapeInvalidBufferLength>, Number<TLUnixTapeImpl::kErrInvalidBufferLength>},
    {Is<TlTapeInvalidBlockSize>, Number<TLUnixTapeImpl::kErrInvalidBlockSize>},
    {Is<TlTapeUnSupportedBlockSize>, Number<TLUnixTapeImpl::kErrUnsupportedBlockSize>},
    {Is<TlTapeHardwareError>, HardwareError},
    {Is<TlTapeMediumError>, Number<MM_ERR_TAPE_MEDIUM>},
    {Is<TlScsiBusy>, Number<MM_ERR_TAPE_BUSY>},
    {Is<TlTapeCleaningMediaDetected>, Number<MM_ERR_TAPE_CLEANING_MEDIA>},
    {Is<TlTapeMediaChanged>, Number<MM_ERR_TAPE_MEDIA_CHANGED>},
    {Is<TlTapeFileMarkDetected>, Number<MM_ERR_TAPE_FILE_MARK>},
    {Is<TlScsiNoDevice>, Number<TLUnixTapeImpl::kErrNoDevice>},
    {Is<TlTapeInvalidHandle>, Number<TLUnixTapeImpl::kErrNoDevice>},
    {Is<TlTapeReservationConflict>, Number<MM_ERR_TAPE_RESERVATION_CONFLICT>},
    {Is<TlTapeIncompatibleMedium>, Number<MM_ERR_TAPE_INCOMPATIBLE_MEDIUM>},
    {Is<TlTapeException>, TapeError},
    {Is<TlScsiException>, ScsiError},
    {Any, Number<MM_ERR_TAPE_OTHER>},  // TlException
};

}  // namespace

int TLUnixTapeImpl::MapLibraryException(const TlException& e) {
    for (const MapRow& row : kMap) {
        if (row.matches(e)) return row.number(e);
    }
    return MM_ERR_TAPE_OTHER;  // not reached: the last row takes every TlException
}

void TLUnixTapeImpl::StoreLibraryError(const TlException& e) {
    // An int number, widened with its sign as every stored number is.
    SetErrorCode(static_cast<unsigned long>(static_cast<long>(MapLibraryException(e))), e.getMessage());
    const UXScsiSense* sense = nullptr;
    if (const auto* tape = dynamic_cast<const TlTapeException*>(&e)) sense = &tape->getSense();
    if (const auto* scsi = dynamic_cast<const TlScsiException*>(&e)) sense = &scsi->getSense();
    m_lastMediumFormat = sense != nullptr && sense->initialized() && sense->key() == 3 && sense->asc() == 0x31 &&
                         sense->ascq() == 0x00;
    m_lastCommandUnknown = sense != nullptr && sense->initialized() && sense->key() == 5 && sense->asc() == 0x20 &&
                           sense->ascq() == 0x00;
}
