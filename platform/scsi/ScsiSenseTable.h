#pragma once
// The one table from a command's status and sense to what the library does with it.
// Rows are tried in order; the first that matches decides. Conditions marked "flag"
// are no failure by themselves: the command that met them turns them into the tape
// object's flags and counts (a read stops at a file mark or end of data, a write past
// early warning sets the logical-end-of-tape flag); a command that has no use for
// them throws the exception given.
//
//  status                   sense (key/ASC/ASCQ, bits)         condition          exception
//  GOOD 00h                 -                                  none               -
//  BUSY 08h, TASK SET FULL 28h                                 busy               TlScsiBusy
//  RESERVATION CONFLICT 18h -                                  reservation        TlTapeReservationConflict
//  CHECK CONDITION 02h      none, or no key in it              status             TlScsiException (status 2)
//  any other status         -                                  status             TlScsiException (status)
//  CHECK CONDITION with sense:
//   1  0 or 1, FILEMARK bit                                    file mark (flag)   TlTapeFileMarkDetected
//   2  8 (BLANK CHECK), any; 0/00/05                           end of data (flag) TlTapeEOD
//   3  D (VOLUME OVERFLOW), any                                physical end       TlTapeEOT
//   4  0, 00/04 (EOM bit set or not)                           beginning of tape  TlTapeException
//   5  0, EOM bit                                              early warning(flag) -
//   6  0 or 1, ILI bit                                         length (flag)      TlTapeInvalidBufferLength
//   7  0 or 1, anything else                                   none               -
//   8  any/3A/any                                              no medium          TlTapeNoMedia
//   9  2/30/03                                                 cleaning cartridge TlTapeCleaningMediaDetected
//  10  2, 3 or 4/00/17                                         needs cleaning     TlTapeNeedCleaning
//  11  2/04/01, 2/04/07                                        becoming ready     TlScsiBusy
//  12  6/28/00                                                 medium changed     TlTapeMediaChanged
//  13  7/27/any, 7/30/0C                                       write protected    TlTapeWriteProtect
//  14  any/30/00..02                                           incompatible       TlTapeIncompatibleMedium
//  15  3, any                                                  medium error       TlTapeMediumError
//  16  4, any                                                  hardware error     TlTapeHardwareError
//  17  anything else                                           other              TlTapeException
// The information field (a residue, or a signed length difference for ILI) travels
// with the condition.
#include <cstdint>
#include <string>

#include "platform/scsi/UXScsiSense.h"

namespace vh {
namespace scsi {

enum class Condition {
    kNone,
    kBusy,
    kReservationConflict,
    kStatus,
    kFileMark,
    kEndOfData,
    kEndOfTape,
    kBeginningOfTape,
    kEarlyWarning,
    kLength,
    kNoMedium,
    kCleaningCartridge,
    kNeedsCleaning,
    kMediumChanged,
    kWriteProtected,
    kIncompatibleMedium,
    kMediumError,
    kHardwareError,
    kOther,
};

struct Outcome {
    Condition condition = Condition::kNone;
    int status = 0;
    UXScsiSense sense;
    bool infoValid = false;
    int32_t information = 0;
    // What the device said beside its status, when it says more (a virtual drive names
    // who holds the reservation it refuses a command for).
    std::string detail;
};

Outcome Classify(int status, const UXScsiSense& sense);

// Throws the exception of the table for the outcome (kNone throws nothing).
// `where` names the library call, `what` the command ("SPACE", "READ(6)", ...).
void ThrowFor(const Outcome& outcome, const char* where, const std::string& what);

}  // namespace scsi
}  // namespace vh
