/*
 * Turns a command's SCSI status and sense bytes into one condition, and a condition into the
 * exception a caller sees. Classify looks at the status first and reads the sense only for a check
 * condition, then runs a chain of tests in which the first match wins, so the order of the lines
 * is part of the result. ThrowFor works on the finished Outcome: a caller with a use for a
 * condition, such as a read stopped by a file mark, acts on it beforehand and passes on the rest.
 * Neither function keeps state or talks to a device.
 */
#include "platform/scsi/ScsiSenseTable.h"

#include "platform/scsi/ScsiTransport.h"
#include "platform/scsi/TlTapeException.h"

namespace vh {
namespace scsi {

Outcome Classify(int status, const UXScsiSense& sense) {
    Outcome o;
    o.status = status;
    o.sense = sense;
    o.infoValid = sense.hasInformation();
    o.information = sense.information();
    // Stamps the condition on the one outcome filled above and returns a copy, so status, sense
    // and information travel with whichever row matches.
    auto is = [&](Condition c) {
        o.condition = c;
        return o;
    };
    switch (status) {
    case kStatusGood: return is(Condition::kNone);
    case kStatusBusy:
    case kStatusTaskSetFull: return is(Condition::kBusy);
    case kStatusReservationConflict: return is(Condition::kReservationConflict);
    case kStatusCheckCondition: break;
    default: return is(Condition::kStatus);
    }
    // A check condition without a sense key to read cannot be classified further.
    if (sense.bytes().size() < 3 && !(sense.isDescriptorFormat() && sense.bytes().size() >= 2))
        return is(Condition::kStatus);
    // Fixed-format sense holds the key in byte 2, descriptor format in byte 1, hence the two
    // minimum sizes above.
    const int key = sense.key(), asc = sense.asc(), ascq = sense.ascq();
    const bool quiet = key == 0 || key == 1;
    // A mark met past early warning can carry the EOM bit too; tested first, it is still reported
    // as a file mark.
    if (quiet && sense.isFileMark()) return is(Condition::kFileMark);
    if (key == 8 || (key == 0 && asc == 0x00 && ascq == 0x05)) return is(Condition::kEndOfData);
    if (key == 0xD) return is(Condition::kEndOfTape);
    // Beginning of tape with or without the EOM bit: some targets leave the bit clear.
    if (key == 0 && asc == 0x00 && ascq == 0x04) return is(Condition::kBeginningOfTape);
    // Has to follow the 00/04 test, since a drive at beginning of tape may set the same EOM bit.
    if (key == 0 && sense.isEOM()) return is(Condition::kEarlyWarning);
    if (quiet && sense.isILI()) return is(Condition::kLength);
    if (quiet) return is(Condition::kNone);
    if (asc == 0x3A) return is(Condition::kNoMedium);
    if (key == 2 && asc == 0x30 && ascq == 0x03) return is(Condition::kCleaningCartridge);
    // Must stand ahead of the plain key 3 and key 4 rows: 3/00/17 ends here, not as a medium
    // error.
    if ((key == 2 || key == 3 || key == 4) && asc == 0x00 && ascq == 0x17) return is(Condition::kNeedsCleaning);
    if (key == 2 && asc == 0x04 && (ascq == 0x01 || ascq == 0x07)) return is(Condition::kBusy);
    if (key == 6 && asc == 0x28 && ascq == 0x00) return is(Condition::kMediumChanged);
    if (key == 7 && (asc == 0x27 || (asc == 0x30 && ascq == 0x0C))) return is(Condition::kWriteProtected);
    // Ahead of key 3 as well: 3/30/01 ends here, while 3/11/00 falls through to the medium error
    // below.
    if (asc == 0x30 && ascq <= 0x02) return is(Condition::kIncompatibleMedium);
    if (key == 3) return is(Condition::kMediumError);
    if (key == 4) return is(Condition::kHardwareError);
    return is(Condition::kOther);
}

void ThrowFor(const Outcome& o, const char* where, const std::string& what) {
    const std::string detail = what + ": " + o.sense.toString();
    switch (o.condition) {
    case Condition::kNone:
    // Early warning passes like success, so a caller that wants to know of it must look at the
    // condition itself.
    case Condition::kEarlyWarning: return;
    case Condition::kBusy:
        // Two roads lead here: status 28h is printed in decimal as "status 40", while a check
        // condition such as 2/04/01 prints its sense.
        throw TlScsiBusy(where, what + ": the device is busy (" +
                                    (o.status == kStatusCheckCondition ? o.sense.toString()
                                                                        : "status " + std::to_string(o.status)) +
                                    ")");
    case Condition::kReservationConflict:
        throw TlTapeReservationConflict(
            where, what + ": reservation conflict" + (o.detail.empty() ? std::string() : " (" + o.detail + ")"),
            o.sense);
    case Condition::kStatus:
        throw TlScsiException(where, what + ": SCSI status " + std::to_string(o.status), o.status, o.sense);
    case Condition::kFileMark: throw TlTapeFileMarkDetected(where, detail, o.sense);
    case Condition::kEndOfData: throw TlTapeEOD(where, detail, o.sense);
    case Condition::kEndOfTape: throw TlTapeEOT(where, detail, o.sense);
    case Condition::kLength: throw TlTapeInvalidBufferLength(where, detail, o.sense);
    case Condition::kNoMedium: throw TlTapeNoMedia(where, detail, o.sense);
    case Condition::kCleaningCartridge: throw TlTapeCleaningMediaDetected(where, detail, o.sense);
    case Condition::kNeedsCleaning: throw TlTapeNeedCleaning(where, detail, o.sense);
    case Condition::kMediumChanged: throw TlTapeMediaChanged(where, detail, o.sense);
    case Condition::kWriteProtected: throw TlTapeWriteProtect(where, detail, o.sense);
    case Condition::kIncompatibleMedium: throw TlTapeIncompatibleMedium(where, detail, o.sense);
    case Condition::kMediumError: throw TlTapeMediumError(where, detail, o.sense);
    case Condition::kHardwareError: throw TlTapeHardwareError(where, detail, o.sense);
    case Condition::kBeginningOfTape:
    case Condition::kOther: throw TlTapeException(where, detail, o.sense);
    }
}

}  // namespace scsi
}  // namespace vh
