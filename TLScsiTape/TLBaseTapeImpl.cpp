/*
 * Supplies the common part of a tape device: fixed answers for drive operations, the last error
 * with its text, the exclusive lock on a drive, and readable texts for tape alerts and SCSI sense
 * data. After the device is open, postOpenLock gets the serial through GetDeviceSerialNumber,
 * names a lock after it and the drive's identity, and takes it with a bounded wait; preCloseLock
 * gives it back. Between the two, m_pDriveLock and a non-empty m_lockName together mean that the
 * lock is held. Methods that catch an exception record it through SetErrorCode and log the stored
 * text. The alert and sense texts come from constant tables and need neither an open drive nor the
 * lock.
 */
#include "TLScsiTape/TLBaseTapeImpl.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/base/MDLock.h"
#include "platform/scsi/ScsiTransport.h"
#include "platform/scsi/TlTape.h"
#include "platform/util/PrintableText.h"

namespace {

// Error number stored by the catch blocks in this file; the text stored with it names the method
// that caught the exception.
const unsigned long kErrCaughtException = 101;

// One row per alert flag. Both pointers go straight into a std::string, so a flag without text
// needs empty strings here, never null.
struct AlertText {
    const char* cause;           // probable cause
    const char* recommendation;  // what the operator is asked to do
};

// TapeAlert flags 1..54 as the stream-device standard describes them; 47..49 are
// reserved and carry no text. Every text ends with a newline except the recommendation
// of flag 29, which has always been handed out without one.
const AlertText kAlertTexts[] = {
    /* 0 */ {"", ""},
    /* 1 */ {"The drive is having severe trouble reading.\n",
             "The tape drive is having problems reading data. No data has been lost, but there has been a "
             "reduction in the performance of the tape.\n"},
    /* 2 */ {"The drive is having severe trouble writing.\n",
             "The tape drive is having problems writing data. No data has been lost, but there has been a "
             "reduction in the capacity of the tape.\n"},
    /* 3 */ {"The drive had a hard read or write error.\n",
             "The operation has stopped because an error has occurred while reading or writing data which the "
             "drive cannot correct.\n"},
    /* 4 */ {"Media can no longer be written/read, or performance is severely degraded.\n",
             "Your data is at risk:\n1. Copy any data you require from this tape.\n2. Do not use this tape again.\n"
             "3. Restart the operation with a different tape.\n"},
    /* 5 */ {"The drive can no longer read data from the tape.\n",
             "The tape is damaged or the drive is faulty. Call the tape drive supplier helpline.\n"},
    /* 6 */ {"The drive can no longer write data to the tape.\n",
             "The tape is from a faulty batch or the tape drive is faulty:\n1. Use a good tape to test the drive.\n"
             "2. If the problem persists, call the tape drive supplier helpline.\n"},
    /* 7 */ {"The media has exceeded its specified life.\n",
             "The tape cartridge has reached the end of its calculated useful life:\n1. Copy any data you need to "
             "another tape.\n2. Discard the old tape.\n"},
    /* 8 */ {"The drive has not been able to read the MRS stripes.\n",
             "The tape cartridge is not data-grade. Any data you back up to the tape is at risk. Replace the "
             "cartridge with a data-grade tape.\n"},
    /* 9 */ {"Write command is attempted to a write protected tape.\n",
             "You are trying to write to a write-protected cartridge. Remove the write-protection or use another "
             "tape.\n"},
    /* 10 */ {"Manual or meridel unload attempted when prevent media removal on.\n",
              "You cannot eject the cartridge because the tape drive is in use. Wait until the operation is "
              "complete before ejecting the cartridge.\n"},
    /* 11 */ {"Cleaning tape loaded in drive.\n", "The tape in the drive is a cleaning cartridge.\n"},
    /* 12 */ {"Attempted load of unsupported tape format, e.g. DDS2 in DDS1 drive.\n",
              "You have tried to load a cartridge of a type which is not supported by this drive.\n"},
    /* 13 */ {"Tape snapped/cut in the drive where media can be ejected.\n",
              "The operation has failed because the tape in the drive has snapped:\n1. Discard the old tape.\n"
              "2. Restart the operation with a different tape.\n"},
    /* 14 */ {"Tape snapped/cut in the drive where media cannot be ejected.\n",
              "The operation has failed because the tape in the drive has snapped:\n1. Do not attempt to extract "
              "the tape cartridge.\n2. Call the tape drive supplier helpline.\n"},
    /* 15 */ {"Memory chip failed in cartridge.\n",
              "The memory in the tape cartridge has failed, which reduces performance. Do not use the cartridge "
              "for further backup operations.\n"},
    /* 16 */ {"Manual or forced eject while drive actively writing or reading.\n",
              "The operation has failed because the tape cartridge was manually ejected while the tape drive was "
              "actively writing or reading.\n"},
    /* 17 */ {"Media loaded that is read-only format.\n",
              "You have loaded a cartridge of a type that is read-only in this drive. The cartridge will appear as "
              "write-protected.\n"},
    /* 18 */ {"Tape drive powered down with tape loaded, or permanent error prevented the tape directory being "
              "updated.\n",
              "The directory on the tape cartridge has been corrupted. File search performance will be degraded. "
              "The tape directory can be rebuilt by reading all the data on the cartridge.\n"},
    /* 19 */ {"Media may have exceeded its specified number of passes.\n",
              "The tape cartridge is nearing the end of its calculated life. It is recommended that you:\n1. Use "
              "another tape cartridge for your next backup.\n2. Store this tape cartridge in a safe place in case "
              "you need to restore data from it.\n"},
    /* 20 */ {"The tape drive has detected that a cleaning operation is required to maintain performance.\n",
              "The tape drive needs cleaning:\n1. If the operation has stopped, eject the tape and clean the "
              "drive.\n2. If the operation has not stopped, wait for it to finish and then clean the drive.\nCheck "
              "the tape drive users manual for device specific cleaning instructions.\n"},
    /* 21 */ {"The drive is ready for a periodic cleaning.\n",
              "The tape drive is due for routine cleaning:\n1. Wait for the current operation to finish.\n2. Then "
              "use a cleaning cartridge.\nCheck the tape drive users manual for device specific cleaning "
              "instructions.\n"},
    /* 22 */ {"The cleaning tape has expired.\n",
              "The last cleaning cartridge used in the tape drive has worn out:\n1. Discard the worn out cleaning "
              "cartridge.\n2. Wait for the current operation to finish.\n3. Then use a new cleaning cartridge.\n"},
    /* 23 */ {"Invalid cleaning tape type used.\n",
              "The last cleaning cartridge used in the tape drive was an invalid type:\n1. Do not use this "
              "cleaning cartridge in this drive.\n2. Wait for the current operation to finish.\n3. Then use a "
              "valid cleaning cartridge.\n"},
    /* 24 */ {"The drive is having severe trouble reading or writing, which will be resolved by a retension "
              "cycle.\n",
              "The tape drive has requested a retension operation.\n"},
    /* 25 */ {"Failure of one interface port in a dual-port configuration, e.g. Fibre Channel.\n",
              "A redundant interface port on the tape drive has failed.\n"},
    /* 26 */ {"Fan failure inside tape drive mechanism or tape drive enclosure.\n",
              "A tape drive cooling fan has failed.\n"},
    /* 27 */ {"Redundant PSU failure inside the tape drive enclosure or rack subsystem.\n",
              "A redundant power supply has failed inside the tape drive enclosure. Check the enclosure users "
              "manual for instructions on replacing the failed power supply.\n"},
    /* 28 */ {"Power consumption of the tape drive is outside specified range.\n",
              "The tape drive power consumption is outside the specified range.\n"},
    /* 29 */ {"The drive requires preventive maintenance (not cleaning).\n",
              "Preventive maintenance of the tape drive is required. Check the tape drive users manual for device "
              "specific preventive maintenance tasks or call the tape drive supplier helpline."},
    /* 30 */ {"The drive has a hardware fault that requires reset to recover.\n",
              "The tape drive has a hardware fault:\n1. Eject the tape or magazine.\n2. Reset the drive.\n"
              "3. Restart the operation.\n"},
    /* 31 */ {"The drive has a hardware fault which is not read/write related or requires a power cycle to "
              "recover.\n",
              "The tape drive has a hardware fault:\n1. Turn the tape drive off and then on again.\n2. Restart the "
              "operation.\n3. If the problem persists, call the tape drive supplier helpline.\n"},
    /* 32 */ {"The drive has identified an interface fault.\n",
              "The tape drive has a problem with the application client interface:\n1. Check the cables and cable "
              "connections.\n2. Restart the operation.\n"},
    /* 33 */ {"Error recovery action.\n",
              "The operation has failed:\n1. Eject the tape or magazine.\n2. Insert the tape or magazine again.\n"
              "3. Restart the operation.\n"},
    /* 34 */ {"Firmware download failed.\n",
              "The firmware download has failed because you have tried to use the incorrect firmware for this tape "
              "drive. Obtain the correct firmware and try again.\n"},
    /* 35 */ {"Drive humidity limits exceeded.\n",
              "Environmental conditions inside the tape drive are outside the specified humidity range.\n"},
    /* 36 */ {"Cooling problem.\n",
              "Environmental conditions inside the tape drive are outside the specified temperature range.\n"},
    /* 37 */ {"Drive voltage limits exceeded.\n", "The voltage supply to the tape drive is outside the specified "
                                                  "range.\n"},
    /* 38 */ {"Predictive failure of drive hardware.\n",
              "A hardware failure of the tape drive is predicted. Call the tape drive supplier helpline.\n"},
    /* 39 */ {"The drive may have a hardware fault which may be identified by extended diagnostics (i.e. SEND "
              "DIAGNOSTIC command).\n",
              "The tape drive may have a hardware fault. Run extended diagnostics to verify and diagnose the "
              "problem. Check the tape drive users manual for device specific instructions on running extended "
              "diagnostic tests.\n"},
    /* 40 */ {"Loader mechanism is having trouble communicating with the tape drive.\n",
              "The changer mechanism is having difficulty communicating with the tape drive:\n1. Turn the "
              "autoloader off then on.\n2. Restart the operation.\n3. If problem persists, call the tape drive "
              "supplier helpline.\n"},
    /* 41 */ {"Stray tape left in loader after previous error recovery.\n",
              "A tape has been left in the autoloader by a previous hardware fault:\n1. Insert an empty magazine "
              "to clear the fault.\n2. If the fault does not clear, turn the autoloader off and then on again.\n"
              "3. If the problem persists, call the tape drive supplier helpline.\n"},
    /* 42 */ {"Loader mechanism has a hardware fault.\n", "There is a problem with the autoloader mechanism.\n"},
    /* 43 */ {"Tape changer door open.\n",
              "The operation has failed because the autoloader door is open:\n1. Clear any obstructions from the "
              "autoloader door.\n2. Eject the magazine and then insert it again.\n3. If the fault does not clear, "
              "turn the autoloader off and then on again.\n4. If the problem persists, call the tape drive "
              "supplier helpline.\n"},
    /* 44 */ {"The loader mechanism has a hardware fault that is not mechanically related.\n",
              "The autoloader has a hardware fault:\n1. Turn the autoloader off and then on again.\n2. Restart the "
              "operation.\n3. If the problem persists, call the tape drive supplier helpline.\nCheck the autoloader "
              "users manual for device specific instructions on turning the device power on and off.\n"},
    /* 45 */ {"Loader magazine not present.\n",
              "The autoloader cannot operate without the magazine.\n1. Insert the magazine into the autoloader.\n"
              "2. Restart the operation.\n"},
    /* 46 */ {"Predictive failure of loader mechanism hardware.\n",
              "A hardware failure of the changer mechanism is predicted. Call the tape drive supplier helpline.\n"},
    /* 47 */ {"", ""},
    /* 48 */ {"", ""},
    /* 49 */ {"", ""},
    /* 50 */ {"Drive or library powered down with tape loaded.\n",
              "Media statistics have been lost at some time in the past.\n"},
    /* 51 */ {"Error preventing the tape directory being updated on unload.\n",
              "The tape directory on the tape cartridge just unloaded has been corrupted. File search performance "
              "will be degraded. The tape directory can be rebuilt by reading all the data.\n"},
    /* 52 */ {"Write errors while writing the system area on unload.\n",
              "The tape just unloaded could not write its system area successfully:\n1. Copy data to another "
              "tape cartridge.\n2. Discard the old cartridge.\n"},
    /* 53 */ {"Read errors while reading the system area on load.\n",
              "The tape system area could not be read successfully at load time:\n1. Copy data to another tape "
              "cartridge.\n"},
    /* 54 */ {"Tape damaged, bulk erased, or incorrect format.\n",
              "The tape cartridge has been damaged or bulk erased, or is of an incorrect format.\n"},
};
// Rows are found by position, so a row's index must equal its flag number; one inserted or removed
// row would shift the text of all flags after it. With rows 0 to 54 the count is 55, and flag 55
// is the first one out of range.
const unsigned kAlertTextCount = sizeof(kAlertTexts) / sizeof(kAlertTexts[0]);

// Indexed by sense key, 0 to 14: key 3 gives "Medium Error". Key 15 has no entry, and
// GetSCSIErrorCode writes "Reserved" for it. The order must stay as it is.
const char* const kSenseKeyNames[] = {
    "No Sense",       "Recovered Error", "Not Ready", "Medium Error",    "Hardware Error",
    "Illegal Request", "Unit Attention", "Data Protect", "Blank Check",  "Vendor-specific",
    "Copy Aborted.",  "Command Aborted", "Equal",     "Volume overflow", "Miscompare",
};

// One additional sense code with its qualifier and text. GetSCSIErrorCode scans the rows from the
// top and takes the first match, so a second row with the same pair would never be used. Code 0x40
// has no row because it is handled before the scan.
struct AscText {
    unsigned char asc, ascq;
    const char* text;
};

// The additional sense codes whose description goes into a sense text, upper case as
// the primary-commands standard lists them; a few carry wording of our own that
// operators and support scripts have long matched on.
const AscText kAscTexts[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x00, 0x01, "FILEMARK DETECTED"},
    {0x00, 0x02, "END-OF-PARTITION/MEDIUM DETECTED"},
    {0x00, 0x03, "SETMARK DETECTED"},
    {0x00, 0x04, "BEGINNING-OF-PARTITION/MEDIUM DETECTED"},
    {0x00, 0x05, "END-OF-DATA DETECTED"},
    {0x00, 0x06, "I/O PROCESS TERMINATED"},
    {0x00, 0x11, "AUDIO PLAY OPERATION IN PROGRESS"},
    {0x00, 0x12, "AUDIO PLAY OPERATION PAUSED"},
    {0x00, 0x13, "AUDIO PLAY OPERATION SUCCESSFULLY COMPLETED"},
    {0x00, 0x14, "AUDIO PLAY OPERATION STOPPED DUE TO ERROR"},
    {0x00, 0x15, "NO CURRENT AUDIO STATUS TO RETURN"},
    {0x00, 0x17, "CLEANING REQUIRED"},
    {0x01, 0x00, "NO INDEX/SECTOR SIGNAL"},
    {0x02, 0x00, "NO SEEK COMPLETE"},
    {0x03, 0x00, "PERIPHERAL DEVICE WRITE FAULT"},
    {0x03, 0x01, "NO WRITE CURRENT"},
    {0x03, 0x02, "EXCESSIVE WRITE ERRORS"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE / UNLOADING"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING command REQUIRED"},
    {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x04, 0x04, "LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
    {0x05, 0x00, "LOGICAL UNIT DOES NOT RESPOND TO SELECTION"},
    {0x06, 0x00, "NO REFERENCE POSITION FOUND"},
    {0x07, 0x00, "MULTIPLE PERIPHERAL DEVICES SELECTED"},
    {0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
    {0x08, 0x01, "LOGICAL UNIT COMMUNICATION TIME-OUT"},
    {0x08, 0x02, "LOGICAL UNIT COMMUNICATION PARITY ERROR"},
    {0x09, 0x00, "TRACK FOLLOWING ERROR"},
    {0x09, 0x01, "TRACKING SERVO FAILURE"},
    {0x09, 0x02, "FOCUS SERVO FAILURE"},
    {0x09, 0x03, "SPINDLE SERVO FAILURE"},
    {0x0A, 0x00, "ERROR LOG OVERFLOW"},
    {0x0C, 0x00, "WRITE ERROR"},
    {0x0C, 0x01, "WRITE ERROR - RECOVERED WITH AUTO REALLOCATION"},
    {0x0C, 0x02, "WRITE ERROR - AUTO REALLOCATION FAILED"},
    {0x10, 0x00, "ID CRC OR ECC ERROR"},
    {0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x11, 0x01, "READ RETRIES EXHAUSTED"},
    {0x11, 0x02, "ERROR TOO LONG TO CORRECT"},
    {0x11, 0x03, "MULTIPLE READ ERRORS"},
    {0x11, 0x04, "UNRECOVERED READ ERROR - AUTO REALLOCATE FAILED"},
    {0x11, 0x05, "L-EC UNCORRECTABLE ERROR"},
    {0x11, 0x06, "CIRC UNRECOVERED ERROR"},
    {0x11, 0x07, "DATA RE-SYNCHRONIZATION ERROR"},
    {0x11, 0x08, "INCOMPLETE BLOCK READ"},
    {0x11, 0x09, "NO GAP FOUND"},
    {0x11, 0x0A, "MISCORRECTED ERROR"},
    {0x11, 0x0B, "UNRECOVERED READ ERROR - RECOMMEND REASSIGNMENT"},
    {0x11, 0x0C, "UNRECOVERED READ ERROR - RECOMMEND REWRITE THE DATA"},
    {0x12, 0x00, "ADDRESS MARK NOT FOUND FOR ID FIELD"},
    {0x13, 0x00, "ADDRESS MARK NOT FOUND FOR DATA FIELD"},
    {0x14, 0x00, "RECORDED ENTITY NOT FOUND"},
    {0x14, 0x01, "RECORD NOT FOUND"},
    {0x14, 0x02, "FILEMARK OR SETMARK NOT FOUND"},
    {0x14, 0x03, "END-OF-DATA NOT FOUND"},
    {0x14, 0x04, "BLOCK SEQUENCE ERROR"},
    {0x15, 0x00, "RANDOM POSITIONING ERROR"},
    {0x15, 0x01, "MECHANICAL POSITIONING ERROR"},
    {0x15, 0x02, "POSITIONING ERROR DETECTED BY READ OF MEDIUM"},
    {0x16, 0x00, "DATA SYNCHRONIZATION MARK ERROR"},
    {0x17, 0x00, "RECOVERED DATA WITH NO ERROR CORRECTION APPLIED"},
    {0x17, 0x01, "RECOVERED DATA WITH RETRIES"},
    {0x17, 0x02, "RECOVERED DATA WITH POSITIVE HEAD OFFSET"},
    {0x17, 0x03, "RECOVERED DATA WITH NEGATIVE HEAD OFFSET"},
    {0x17, 0x04, "RECOVERED DATA WITH RETRIES AND/OR CIRC APPLIED"},
    {0x17, 0x05, "RECOVERED DATA USING PREVIOUS SECTOR ID"},
    {0x17, 0x06, "RECOVERED DATA WITHOUT ECC - DATA AUTO-REALLOCATED"},
    {0x17, 0x07, "RECOVERED DATA WITHOUT ECC - RECOMMEND REASSIGNMENT"},
    {0x17, 0x08, "RECOVERED DATA WITHOUT ECC - RECOMMEND REWRITE"},
    {0x18, 0x00, "RECOVERED DATA WITH ERROR CORRECTION APPLIED"},
    {0x18, 0x01, "RECOVERED DATA WITH ERROR CORRECTION & RETRIES APPLIED"},
    {0x18, 0x02, "RECOVERED DATA - DATA AUTO-REALLOCATED"},
    {0x18, 0x03, "RECOVERED DATA WITH CIRC"},
    {0x18, 0x04, "RECOVERED DATA WITH L-EC"},
    {0x18, 0x05, "RECOVERED DATA - RECOMMEND REASSIGNMENT"},
    {0x18, 0x06, "RECOVERED DATA - RECOMMEND REWRITE"},
    {0x19, 0x00, "DEFECT LIST ERROR"},
    {0x19, 0x01, "DEFECT LIST NOT AVAILABLE"},
    {0x19, 0x02, "DEFECT LIST ERROR IN PRIMARY LIST"},
    {0x19, 0x03, "DEFECT LIST ERROR IN GROWN LIST"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x1B, 0x00, "SYNCHRONOUS DATA TRANSFER ERROR"},
    {0x1C, 0x00, "DEFECT LIST NOT FOUND"},
    {0x1C, 0x01, "PRIMARY DEFECT LIST NOT FOUND"},
    {0x1C, 0x02, "GROWN DEFECT LIST NOT FOUND"},
    {0x1D, 0x00, "MISCOMPARE DURING VERIFY OPERATION"},
    {0x1E, 0x00, "RECOVERED ID WITH ECC CORRECTION"},
    {0x20, 0x00, "INVALID command OPERATION CODE"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x21, 0x01, "INVALID ELEMENT ADDRESS"},
    {0x22, 0x00, "ILLEGAL FUNCTION (SHOULD USE 20 00, 24 00, OR 26 00)"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x26, 0x01, "PARAMETER NOT SUPPORTED"},
    {0x26, 0x02, "PARAMETER VALUE INVALID"},
    {0x26, 0x03, "THRESHOLD PARAMETERS NOT SUPPORTED"},
    {0x27, 0x00, "WRITE PROTECTED"},
    {0x28, 0x00, "NOT READY TO READY TRANSITION(MEDIUM MAY HAVE CHANGED)"},
    {0x28, 0x01, "IMPORT OR EXPORT ELEMENT ACCESSED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x2A, 0x00, "PARAMETERS CHANGED"},
    {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x2A, 0x02, "LOG PARAMETERS CHANGED"},
    {0x2A, 0x11, "Data encryption parameters changed by another I_T nexus"},
    {0x2A, 0x12, "Data encryption parameters changed by vendor specific event"},
    {0x2A, 0x13, "Data encryption key instance counter changed"},
    {0x2B, 0x00, "COPY CANNOT EXECUTE SINCE HOST CANNOT DISCONNECT"},
    {0x2C, 0x00, "command SEQUENCE ERROR"},
    {0x2C, 0x01, "TOO MANY WINDOWS SPECIFIED"},
    {0x2C, 0x02, "INVALID COMBINATION OF WINDOWS SPECIFIED"},
    {0x2D, 0x00, "OVERWRITE ERROR ON UPDATE IN PLACE"},
    {0x2F, 0x00, "commandS CLEARED BY ANOTHER INITIATOR"},
    {0x30, 0x00, "INCOMPATIBLE MEDIUM INSTALLED"},
    {0x30, 0x01, "CANNOT READ MEDIUM - UNKNOWN FORMAT"},
    {0x30, 0x02, "CANNOT READ MEDIUM - INCOMPATIBLE FORMAT"},
    {0x30, 0x03, "CLEANING CARTRIDGE INSTALLED"},
    {0x31, 0x00, "MEDIUM FORMAT CORRUPTED"},
    {0x31, 0x01, "FORMAT command FAILED"},
    {0x32, 0x00, "NO DEFECT SPARE LOCATION AVAILABLE"},
    {0x32, 0x01, "DEFECT LIST UPDATE FAILURE"},
    {0x33, 0x00, "TAPE LENGTH ERROR"},
    {0x36, 0x00, "RIBBON, INK, OR TONER FAILURE"},
    {0x37, 0x00, "ROUNDED PARAMETER"},
    {0x39, 0x00, "SAVING PARAMETERS NOT SUPPORTED"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x3B, 0x00, "SEQUENTIAL POSITIONING ERROR"},
    {0x3B, 0x01, "TAPE POSITION ERROR AT BEGINNING-OF-MEDIUM"},
    {0x3B, 0x02, "TAPE POSITION ERROR AT END-OF-MEDIUM"},
    {0x3B, 0x03, "TAPE OR ELECTRONIC VERTICAL FORMS UNIT NOT READY"},
    {0x3B, 0x04, "SLEW FAILURE"},
    {0x3B, 0x05, "PAPER JAM"},
    {0x3B, 0x06, "FAILED TO SENSE TOP-OF-FORM"},
    {0x3B, 0x07, "FAILED TO SENSE BOTTOM-OF-FORM"},
    {0x3B, 0x08, "REPOSITION ERROR"},
    {0x3B, 0x09, "READ PAST END OF MEDIUM"},
    {0x3B, 0x0A, "READ PAST BEGINNING OF MEDIUM"},
    {0x3B, 0x0B, "POSITION PAST END OF MEDIUM"},
    {0x3B, 0x0C, "POSITION PAST BEGINNING OF MEDIUM"},
    {0x3B, 0x0D, "MEDIUM DESTINATION ELEMENT FULL"},
    {0x3B, 0x0E, "MEDIUM SOURCE ELEMENT EMPTY"},
    {0x3D, 0x00, "INVALID BITS IN IDENTIFY MESSAGE"},
    {0x3E, 0x00, "LOGICAL UNIT HAS NOT SELF-CONFIGURED YET"},
    {0x3F, 0x00, "TARGET OPERATING CONDITIONS HAVE CHANGED"},
    {0x3F, 0x01, "MICROCODE HAS BEEN CHANGED"},
    {0x3F, 0x02, "CHANGED OPERATING DEFINITION"},
    {0x3F, 0x03, "INQUIRY DATA HAS CHANGED"},
    {0x41, 0x00, "DATA PATH FAILURE (SHOULD USE 40 NN)"},
    {0x42, 0x00, "POWER-ON OR SELF-TEST FAILURE (SHOULD USE 40 NN)"},
    {0x43, 0x00, "MESSAGE ERROR"},
    {0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x45, 0x00, "SELECT OR RESELECT FAILURE"},
    {0x46, 0x00, "UNSUCCESSFUL SOFT RESET"},
    {0x47, 0x00, "SCSI PARITY ERROR"},
    {0x48, 0x00, "INITIATOR DETECTED ERROR MESSAGE RECEIVED"},
    {0x49, 0x00, "INVALID MESSAGE ERROR"},
    {0x4A, 0x00, "command PHASE ERROR"},
    {0x4B, 0x00, "DATA PHASE ERROR"},
    {0x4C, 0x00, "LOGICAL UNIT FAILED SELF-CONFIGURATION"},
    {0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
    {0x50, 0x00, "WRITE APPEND ERROR"},
    {0x50, 0x01, "WRITE APPEND POSITION ERROR"},
    {0x50, 0x02, "POSITION ERROR RELATED TO TIMING"},
    {0x51, 0x00, "ERASE FAILURE"},
    {0x52, 0x00, "CARTRIDGE FAULT"},
    {0x53, 0x00, "MEDIA LOAD OR EJECT FAILED"},
    {0x53, 0x01, "UNLOAD TAPE FAILURE"},
    {0x53, 0x02, "MEDIUM REMOVAL PREVENTED"},
    {0x54, 0x00, "SCSI TO HOST SYSTEM INTERFACE FAILURE"},
    {0x55, 0x00, "SYSTEM RESOURCE FAILURE"},
    {0x57, 0x00, "UNABLE TO RECOVER TABLE-OF-CONTENTS"},
    {0x58, 0x00, "GENERATION DOES NOT EXIST"},
    {0x59, 0x00, "UPDATED BLOCK READ"},
    {0x5A, 0x00, "OPERATOR REQUEST OR STATE CHANGE INPUT (UNSPECIFIED)"},
    {0x5A, 0x01, "OPERATOR MEDIUM REMOVAL REQUEST"},
    {0x5A, 0x02, "OPERATOR SELECTED WRITE PROTECT"},
    {0x5A, 0x03, "OPERATOR SELECTED WRITE PERMIT"},
    {0x5B, 0x00, "LOG EXCEPTION"},
    {0x5B, 0x01, "THRESHOLD CONDITION MET"},
    {0x5B, 0x02, "LOG COUNTER AT MAXIMUM"},
    {0x5B, 0x03, "LOG LIST CODES EXHAUSTED"},
    {0x5C, 0x00, "RPL STATUS CHANGE"},
    {0x5C, 0x01, "SPINDLES SYNCHRONIZED"},
    {0x5C, 0x02, "SPINDLES NOT SYNCHRONIZED"},
    {0x60, 0x00, "LAMP FAILURE"},
    {0x61, 0x00, "VIDEO ACQUISITION ERROR"},
    {0x61, 0x01, "UNABLE TO ACQUIRE VIDEO"},
    {0x61, 0x02, "OUT OF FOCUS"},
    {0x62, 0x00, "SCAN HEAD POSITIONING ERROR"},
    {0x63, 0x00, "END OF USER AREA ENCOUNTERED ON THIS TRACK"},
    {0x64, 0x00, "ILLEGAL MODE FOR THIS TRACK"},
    {0x74, 0x01, "Unable to decrypt data"},
    {0x74, 0x02, "Unencrypted data encountered while decrypting"},
    {0x74, 0x03, "Incorrect data encryption key"},
    {0x74, 0x04, "Cryptographic integrity validation failed"},
};

}  // namespace

// For a device known by its path, which goes into each logged line and also stands in for the
// drive identity when the transport gives none. The log is built from the jobId argument, not from
// m_jobId, so it does not depend on the order in which the members are initialised.
TLBaseTapeImpl::TLBaseTapeImpl(const std::string& devicePath, const long long& jobId)
    : m_devicePath(devicePath), m_jobId(jobId), m_debugLog(0, 0, jobId) {}

// For a device that is already open: the handle is stored as given and is not checked here. No
// path is passed, so messages and the identity fallback have only the member's initial value to
// show.
TLBaseTapeImpl::TLBaseTapeImpl(int handle, const long long& jobId)
    : m_handle(handle), m_jobId(jobId), m_debugLog(0, 0, jobId) {}

TLBaseTapeImpl::~TLBaseTapeImpl() {
    // The implementation gives the lock back first (preCloseLock); one still here was
    // left by an object that never did, and must not outlive it.
    delete m_pDriveLock;
    m_pDriveLock = nullptr;
}

// This and the next four persistent-reservation calls answer false without sending a command. The
// output arguments are not written, so after false a caller must not read a key, a list or a type
// from them.
bool TLBaseTapeImpl::QueryPRReg(std::list<std::string>&) { return false; }
bool TLBaseTapeImpl::QueryPRRsrv(std::string&, unsigned long&) { return false; }
bool TLBaseTapeImpl::Register_PR(const std::string&, bool) { return false; }
bool TLBaseTapeImpl::Reserve_PR(const std::string&) { return false; }
bool TLBaseTapeImpl::Clear_PR(const std::string&, const std::string&, unsigned char) { return false; }
// Reserve, release and reset report false here: no command went to the drive, and its state is as
// before. No error code is set either, so GetLastErrorCode still gives whatever was stored
// earlier.
bool TLBaseTapeImpl::ReserveDrive() { return false; }
bool TLBaseTapeImpl::ReleaseDrive() { return false; }
bool TLBaseTapeImpl::ResetDrive() { return false; }
// True here means that nothing failed, not that the tape moved: no command is sent. Code that
// depends on the new position needs an implementation that really moves the tape. EraseTape and
// CleanDrive below answer in the same way.
bool TLBaseTapeImpl::DoPositionToEOD() { return true; }
// While this answer stands, postOpenLock ends at its first step, because a lock cannot be named
// without a serial. The string is left untouched.
bool TLBaseTapeImpl::GetDeviceSerialNumber(std::string&) { return false; }
bool TLBaseTapeImpl::EraseTape(bool) { return true; }
bool TLBaseTapeImpl::CleanDrive(unsigned long) { return true; }

// Only remembers the size; nothing is sent to the drive, and no value is refused, zero included.
bool TLBaseTapeImpl::SetBlockSize(unsigned long blockSize) {
    m_blockSize = blockSize;
    return true;
}

// Callers that ask first learn that there are no alerts to fetch. Those that call
// ReadTapeAlertFlags anyway get success with an empty list, so both routes end with no alerts.
bool TLBaseTapeImpl::TapeAlertSupport() { return false; }
// Reports success without moving the tape and leaves the int reference as the caller set it, so
// that variable needs a value before the call.
bool TLBaseTapeImpl::ForwardToEODForWorm(int, int&) { return true; }
bool TLBaseTapeImpl::MeasureRecord(bool, unsigned long& length) {
    // Zeroed before the false return, so a caller that overlooks the result sees length 0 and not
    // the size of an earlier record.
    length = 0;
    return false;
}
int TLBaseTapeImpl::GetHandle() const { return m_handle; }

// Sets the whole error state at once. The two flags describe the previous error and are cleared so
// that they cannot stick to the new one; code that wants either of them set has to do it after
// this call, not before.
void TLBaseTapeImpl::SetErrorCode(unsigned long number, const std::string& text) {
    m_lastCommandUnknown = false;
    m_lastMediumFormat = false;
    m_lastError = number;
    m_lastErrorText = text;
}

// Reading does not clear anything, so repeated calls give the same answer until the next
// SetErrorCode. The caller's text is always replaced, also by an empty one.
unsigned long TLBaseTapeImpl::GetLastErrorCode(std::string& text) const {
    text = m_lastErrorText;
    return m_lastError;
}

// Puts the device path in front of the text, so lines from several drives can be told apart. The
// error state is left alone, which lets the catch blocks pass m_lastErrorText directly.
void TLBaseTapeImpl::LogEventMessage(int level, const std::string& text) {
    const std::string line = "Device [" + m_devicePath + "] - " + text;
    // The line is passed as an argument to "%s" and never as the format itself: a percent sign in
    // a device path or an error text would otherwise be read as a conversion and fetch arguments
    // that do not exist.
    m_debugLog.debugLvl(level, m_jobId, "%s", line.c_str());
}

// The WORM checks from here on all answer no and leave the int reference unwritten. A caller may
// use that value only after true. convertToWormCartridge likewise returns false and changes
// nothing on the cartridge.
bool TLBaseTapeImpl::isAITWormCartridge(int&) { return false; }
bool TLBaseTapeImpl::is3592WormCartridge(int&) { return false; }
bool TLBaseTapeImpl::isSTKVolSafeWormCartridge(int&) { return false; }
bool TLBaseTapeImpl::isDLTWormCartridge(int&) { return false; }
bool TLBaseTapeImpl::isLTOWormCartridge(int&) { return false; }
bool TLBaseTapeImpl::convertToWormCartridge(int) { return false; }

namespace {
// One value for the whole process, used by postOpenLock for every drive. It is a plain variable
// without synchronisation, so it should be set before other threads start opening drives.
unsigned long g_driveLockWaitMs = TLBaseTapeImpl::kDriveLockWaitMs;
}  // namespace

// In milliseconds. Zero turns waiting off: postOpenLock then makes its one immediate try and gives
// up if the drive is held. A new value counts from the next attempt on; a wait already running
// keeps the time it was started with.
void TLBaseTapeImpl::SetDriveLockWaitMs(unsigned long waitMs) { g_driveLockWaitMs = waitMs; }
unsigned long TLBaseTapeImpl::DriveLockWaitMs() { return g_driveLockWaitMs; }

// Second part of the lock name, next to the serial. The device path steps in both when there is no
// transport object and when the transport has an empty identity, so the name does not rest on the
// serial alone as long as a path is set.
std::string TLBaseTapeImpl::driveIdentity() const {
    if (m_pUxTape == nullptr) return m_devicePath;
    const std::string identity = m_pUxTape->getTarget().getIdentity();
    return identity.empty() ? m_devicePath : identity;
}

// True means that the lock is held until preCloseLock. After false the fields give the reason:
// m_lockRefused stays false when no serial was available and is true when no lock was obtained.
// m_lockBusy adds that somebody else holds the drive, m_lockHolder names them if known, and
// m_lockRefusal keeps the lock's own error text.
bool TLBaseTapeImpl::postOpenLock() {
    // An object can be opened more than once; without these resets, a refusal from an earlier
    // attempt would be reported for this one.
    m_lockRefused = false;
    m_lockBusy = false;
    m_lockRefusal.clear();
    m_lockHolder.clear();
    try {
        std::string serial;
        // Checked before any older lock is touched, so a failure here leaves a lock from an
        // earlier open in place. An empty serial is refused as well, since drives without one
        // would differ in the lock name by their identity alone.
        if (!GetDeviceSerialNumber(serial) || serial.empty()) {
            LogEventMessage(3, "Failed to get serial number in TLBaseTapeImpl::postOpenLock().");
            return false;
        }
        // A lock left from an earlier open of this object goes first; otherwise the object could
        // end up waiting for itself. Clearing m_lockName matters too: the catch block reads an
        // empty name as "the new lock was never taken" and deletes it.
        if (m_pDriveLock != nullptr) {
            m_pDriveLock->unset();
            delete m_pDriveLock;
            m_pDriveLock = nullptr;
            m_lockName.clear();
        }
        // The lock belongs to the drive, not to a site: jobs of two sites that share the
        // drive, and a reader that works without a site, meet at the same lock. It is
        // named by the serial together with the drive's identity as the transport
        // reaches it: two targets may give their LUNs one serial, and unrelated drives
        // must not wait for each other.
        m_pDriveLock = new (std::nothrow) MDLock(vh::scsi::DriveLockName(serial, driveIdentity()),
                                                 vh::scsi::DriveLockFolder());
        // Null covers just the memory for the lock object. Building the name strings can still
        // throw, and that goes to the catch block, where the pointer is still null and
        // m_lockRefused becomes true.
        if (m_pDriveLock == nullptr) {
            LogEventMessage(3, "Failed to allocate lock for " + m_devicePath);
            m_lockRefused = true;
            return false;
        }
        LogEventMessage(3, "Going to set lock for " + m_devicePath);
        // The lock file says who holds the drive, so that a job or reader that finds it
        // held can name the holder.
        const long self = static_cast<long>(::getpid());
        // Set before the first attempt, so the text is ready the moment the lock is taken. Job
        // 4711 in process 812 reads "job 4711 (process 812)"; job id 0 stands for a reader and
        // gives "a reader (process 812)".
        m_pDriveLock->setHolderText(m_jobId != 0 ? "job " + std::to_string(m_jobId) + " (process " +
                                                       std::to_string(self) + ")"
                                                 : "a reader (process " + std::to_string(self) + ")");
        // A drive held by another job is said so before the wait, which is bounded: a
        // holder that never lets go (or this very thread holding the drive through
        // another object) must not stop us for ever. The wait is told at once on the
        // standard error, with the holder: a job that sits still says why.
        bool taken = m_pDriveLock->set(0);
        // The try with a wait of 0 returns at once, and ETIMEDOUT is then the sign that the drive
        // is held. Other failures skip this block, because waiting for a holder would not cure
        // them; they go on to the error text below.
        if (!taken && m_pDriveLock->getLastError() == ETIMEDOUT) {
            // Set before the wait and cleared only if the lock is taken in the end, so a wait that
            // runs out leaves it true.
            m_lockBusy = true;
            // Can be empty; the message then says "another job or reader", while m_lockHolder
            // stays empty, so a caller can tell that the holder is unknown.
            const std::string holder = m_pDriveLock->heldBy();
            m_lockHolder = holder;
            const std::string text = "the tape drive " + m_devicePath + " is in use by " +
                                     (holder.empty() ? std::string("another job or reader") : holder) + " (its lock " +
                                     m_pDriveLock->getPath() + " is held)" +
                                     (g_driveLockWaitMs > 0 ? ": waiting for it" : "");
            // Logged whether or not a wait follows. For /dev/nst0 held by job 4711 it starts "the
            // tape drive /dev/nst0 is in use by job 4711 (process 812)" and ends with ": waiting
            // for it" only when the wait time is above zero.
            LogEventMessage(1, text);
            if (g_driveLockWaitMs > 0) vh::PrintSafely(stderr, "%s\n", text.c_str());
            // Second and last try, blocking for up to the configured time. It comes after both
            // messages, so the reason is already visible while the job sits here.
            if (g_driveLockWaitMs > 0) taken = m_pDriveLock->set(g_driveLockWaitMs);
        }
        // Reached by a wait that ran out as well as by failures of another kind. The text is
        // copied into m_lockRefusal because the lock object that owns it is deleted further down.
        if (!taken && !m_pDriveLock->getLastErrorText().empty()) {
            LogEventMessage(1, "Cannot take the lock of the drive " + m_devicePath + ": " +
                                   m_pDriveLock->getLastErrorText());
            m_lockRefusal = m_pDriveLock->getLastErrorText();
        }
        if (taken) {
            // Assigned only once the lock is held, which makes a non-empty name the mark that
            // preCloseLock and the catch block test. It keeps the serial alone, not the full name
            // that the lock was created with.
            m_lockName = serial;
            // The drive is ours now, even if it was busy at first. m_lockHolder may still name the
            // earlier holder after a wait, so go by this flag before using it.
            m_lockBusy = false;
            LogEventMessage(3, "Success to set lock for " + m_devicePath);
            return true;
        }
        LogEventMessage(3, "Failed to set lock for " + m_devicePath);
        // An untaken lock is not kept: with the pointer null, preCloseLock has nothing to give
        // back and a later open starts afresh.
        delete m_pDriveLock;
        m_pDriveLock = nullptr;
        m_lockRefused = true;
        return false;
    } catch (...) {
        // An empty name means the exception came before the lock was recorded as taken, so the
        // object is removed. With a name set, for example when the success message itself throws,
        // the lock stays for preCloseLock or the destructor to release.
        if (m_lockName.empty() && m_pDriveLock != nullptr) {
            delete m_pDriveLock;  // made but never taken
            m_pDriveLock = nullptr;
        }
        // Refused means here that no lock is left. If one was kept, the flag is false although the
        // method returns false.
        m_lockRefused = m_pDriveLock == nullptr;
        // Has to come before the log call, which reads the text that this stores.
        SetErrorCode(kErrCaughtException, "TLBaseTapeImpl::postOpenLock() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
        return false;
    }
}

// Gives the drive back and forgets the lock. It can be called twice, or after a failed
// postOpenLock: with nothing held it logs that and returns true. False comes only from a caught
// exception.
bool TLBaseTapeImpl::preCloseLock() {
    try {
        // Both halves of the held state are required: a lock object without a recorded name was
        // never confirmed as taken, and a name without an object leaves nothing to release.
        if (m_lockName.empty() || m_pDriveLock == nullptr) {
            LogEventMessage(3, "Open lock for " + m_devicePath + "has not been initialized.");
            return true;
        }
        // Released explicitly before the object is deleted. Clearing the name afterwards keeps the
        // pair in step, so a second call takes the early exit above.
        m_pDriveLock->unset();
        delete m_pDriveLock;
        m_pDriveLock = nullptr;
        m_lockName.clear();
        return true;
    } catch (...) {
        SetErrorCode(kErrCaughtException, "TLBaseTapeImpl::preCloseLock() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
        return false;
    }
}

// Hands back the stored type without asking the drive, so it is as current as the last assignment
// to m_mediaType. It cannot fail.
bool TLBaseTapeImpl::GetMediaType(int& mediaType) {
    mediaType = m_mediaType;
    return true;
}

// Accepts either mode and keeps no record of it, so a later call cannot find out which one was
// asked for.
bool TLBaseTapeImpl::setWriteMode(bool) { return true; }

// Clearing first means a reused vector does not carry flags from an earlier reading. An empty list
// with true says that no alert was reported, not that reading failed.
bool TLBaseTapeImpl::ReadTapeAlertFlags(std::vector<int>& flags) {
    flags.clear();
    return true;
}

// Returns the probable cause for an alert flag. Flag 22 gives "The cleaning tape has expired."
// with its newline. Flags 0 and 47 to 49 have empty rows, and flags from 55 on have no row, so an
// empty result means that there is nothing to show.
std::string TLBaseTapeImpl::getAlertString(unsigned int flag) {
    std::string text;
    try {
        LogEventMessage(3, "call TLScsiTapeDrive::getAlertString().");
        // The flag is unsigned, so this one comparison is enough: a negative number passed by a
        // caller arrives as a very large value and is out of range too.
        if (flag < kAlertTextCount) text = kAlertTexts[flag].cause;
    } catch (...) {
        SetErrorCode(kErrCaughtException, "TLScsiTapeDrive::getAlertRecommendation() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
    }
    return text;
}

// Counterpart of getAlertString: the same flag picks the same row, here for the advice to the
// operator. Many of these texts hold several numbered steps with line breaks inside, so a caller
// should not expect a single line.
std::string TLBaseTapeImpl::getAlertRecString(unsigned int flag) {
    std::string text;
    try {
        if (flag < kAlertTextCount) text = kAlertTexts[flag].recommendation;
    } catch (...) {
        SetErrorCode(kErrCaughtException, "TLScsiTapeDrive::getAlertRecString() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
    }
    return text;
}

// Builds one line out of the three sense values. Key 3, code 0x11 and qualifier 0 give "Sense
// Code: Status = 0x03, ASC = 0x11, ASCQ = 0x00 - Medium Error: UNRECOVERED READ ERROR". What is
// printed as Status is the sense key. The error state of the object is neither read nor changed.
std::string TLBaseTapeImpl::GetSCSIErrorCode(int senseKey, int asc, int ascq) {
    // Ample: the fixed words take 47 characters and each number at most 8 hex digits, 71 in all.
    // %02x sets a minimum width, so larger values are printed in full.
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, "Sense Code: Status = 0x%02x, ASC = 0x%02x, ASCQ = 0x%02x - ", senseKey, asc,
                  ascq);
    std::string text = prefix;
    // The cast turns a negative key into a large number, so the single upper bound below catches
    // both ends: -1 and 15 both come out as "Reserved" and never index outside the array.
    const unsigned keyIndex = static_cast<unsigned>(senseKey);
    text += keyIndex < sizeof(kSenseKeyNames) / sizeof(kSenseKeyNames[0]) ? kSenseKeyNames[keyIndex] : "Reserved";
    text += ": ";
    // For this code the qualifier is the number of the failed component, not a fixed meaning, so
    // the text is put together here: 0x85 gives "DIAGNOSTIC FAILURE ON COMPONENT 85". Qualifier 0
    // has its own wording.
    if (asc == 0x40) {
        if (ascq == 0x00) {
            text += "RAM FAILURE";
        } else {
            char component[64];
            std::snprintf(component, sizeof component, "DIAGNOSTIC FAILURE ON COMPONENT %02x", ascq);
            text += component;
        }
        return text;
    }
    // A pair without a row adds nothing, and the text then ends after the key name: key 5 with
    // 0x24 and 0x01 ends in "Illegal Request: ". The numbers at the front still identify the
    // error.
    for (const AscText& row : kAscTexts) {
        // The table bytes are widened to int for the comparison, so an argument above 0xFF matches
        // no row: 0x111 is not taken for 0x11.
        if (row.asc == asc && row.ascq == ascq) {
            text += row.text;
            break;
        }
    }
    return text;
}
