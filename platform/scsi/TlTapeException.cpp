/*
 * Hands the place and message of a failure to TlException and keeps copies of the sense record and
 * of the alert flags or SCSI status.
 */
#include "platform/scsi/TlTapeException.h"

TlTapeException::TlTapeException(const char* where, const std::string& message, const UXScsiSense& sense,
                                 uint64_t alertFlags)
    : TlException(where, message.c_str(), nullptr, 0, -1), m_sense(sense), m_alertFlags(alertFlags) {}

TlScsiException::TlScsiException(const char* where, const std::string& message, int scsiStatus,
                                 const UXScsiSense& sense)
    : TlException(where, message.c_str(), nullptr, 0, -1), m_status(scsiStatus), m_sense(sense) {}
