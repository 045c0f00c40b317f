// SCSI-2 and persistent reservations of the tape drive front end.
//
// The two SCSI-2 operations and the five persistent-reservation primitives each wrap one
// implementation call. A reservation conflict (45002) and an inaccessible drive (40012)
// pass unchanged, so callers can tell "another host holds the drive" from "the drive is
// gone"; any other failure the implementation reports becomes the operation's own
// number (46009 for the SCSI-2 reserve, 51002 for the query and the registration), with
// the implementation's text kept. Their catch blocks do not log.
//
// The sequences on top (force-reserve, clear, release) have no validity test and no catch
// of their own: every step is one of the primitives and logs as it does.
#include <cstdio>
#include <list>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/scsi/DriveReservations.h"

namespace {

const int kErrReservationConflict = 45002;

// The first two steps of the forced sequences: the key, then this host's registration
// under it (replacing whatever key it had). 0, or the failing step's result with its line
// logged.
int KeyAndRegistration(TLScsiTapeDrive& drive, int a, int b, int c, std::string& key, const char* registerFailed) {
    int rc = drive.makeReservationKey(a, b, c, key);
    if (rc != 0) {
        drive.LogEventMessage(1, "Could not make Reservation Key for the drive for reservation.");
        return rc;
    }
    rc = drive.PR_register(key, true);
    if (rc != 0) drive.LogEventMessage(1, registerFailed);
    return rc;
}

// What this host's records are kept under for the drive: its identity as the transport
// reaches it.
std::string RecordName(TLBaseTapeImpl* impl, const std::string& devicePath) {
    return impl != nullptr ? impl->driveIdentity() : devicePath;
}

// Takes this object's registration back (a REGISTER AND IGNORE EXISTING KEY with no new
// key). Its failure is only logged: the caller's result stands.
void Unregister(TLScsiTapeDrive& drive) {
    if (drive.PR_register(std::string(), true) != 0)
        drive.LogEventMessage(1, "Failed to remove the registration of this host from the drive.");
}

// The holder `holder` as this host's records know it: gone (its process ended), a
// running job of this host, or another host's. The text names it for the user.
vh::scsi::ReservationHolder WhoHolds(const std::string& record, const std::string& holder, std::string& text) {
    long process = 0;
    const vh::scsi::ReservationHolder who = vh::scsi::HolderOf(record, holder, process);
    switch (who) {
    case vh::scsi::ReservationHolder::kGone:
        text = "a job of this host whose process " + std::to_string(process) + " is gone";
        break;
    case vh::scsi::ReservationHolder::kLiveJob:
        text = "a running job of this host, process " + std::to_string(process);
        break;
    case vh::scsi::ReservationHolder::kOtherHost:
        text = "another host";
        break;
    }
    return who;
}

// The reserve sequences: register under the key, read who holds the drive, reserve
// when nobody does. A holder of another key is preempted when `preempt` is set, or when
// this host's records show it to be a job of this host that is gone; else it is another
// job, which is using the drive and keeps it (45002, reservation conflict, with the
// holder's key and which holder it is in the text).
int ReserveUnderKey(TLScsiTapeDrive& drive, TLBaseTapeImpl* impl, const std::string& devicePath, int a, int b, int c,
                    std::string& key, bool preempt) {
    int rc = KeyAndRegistration(drive, a, b, c, key, "Could not register with the drive for reservation");
    if (rc != 0) return rc;
    const std::string record = RecordName(impl, devicePath);
    std::string holder;
    unsigned long type = 0;
    if (drive.PR_queryRsrv(holder, type) != 0)
        drive.LogEventMessage(1, "Failed to query current reservation on the drive..Will try to reserve anyways..");
    std::string holderText;
    // (A gone job's key may equal this one: the numbers it is made of are small.)
    const bool gone = !holder.empty() && !preempt &&
                      WhoHolds(record, holder, holderText) == vh::scsi::ReservationHolder::kGone;
    if (holder.empty()) {
        drive.LogEventMessage(1, "No reservation on the drive. Going to reserve");
        rc = drive.PR_reserve(key);
        if (rc != 0) {
            drive.LogEventMessage(1, "Failed to do PR reserve on the drive.");
            return rc;
        }
    } else if (gone || (holder != key && preempt)) {
        drive.LogEventMessage(1, preempt ? std::string("Valid reservation on the drive from another host. Going to pre-empt")
                                         : "The reservation on the drive (key " + holder + ") is of " + holderText +
                                               ". Going to pre-empt");
        rc = drive.PR_clear(key, holder, TLScsiTapeDrive::PR_CLS_PREEMPT);
        if (rc != 0) {
            drive.LogEventMessage(1, "Failed to do PR Prempt Reserve on the drive.");
            return rc;
        }
        vh::scsi::ForgetReservation(record, holder, true);
    } else if (holder != key) {
        // Taking it over would pull the drive from under the job that holds it, in the
        // middle of its writes; that job gives it back when it is done.
        const std::string text = "The drive is reserved by another job or host (reservation key " + holder + ", held by " +
                                 holderText + ")";
        drive.LogEventMessage(1, text + ": it is left to that holder.");
        Unregister(drive);
        drive.SetErrorCode(kErrReservationConflict, text);
        return drive.ConvertToTLScsiTapeDriveError();
    } else {
        // The drive cannot say which host made a reservation, only under which key: a
        // host whose numbers give the same key as the holder's lands here without
        // holding the drive, and the drive refuses its writes.
        drive.LogEventMessage(1, "Reservation on the drive already exists from this host");
        drive.LogEventMessage(1, "Successfully completed PR reserve on the drive.");
        return 0;
    }
    vh::scsi::RecordReservation(record, key);
    drive.LogEventMessage(1, "Successfully completed PR reserve on the drive.");
    return 0;
}

}  // namespace

int TLScsiTapeDrive::reserveDrive() {
    bool implFailed = false;
    const bool ok = Wrapped("reserveDrive", true, false, [&] {
        if (m_bReserved) return true;  // held already by this object: no second RESERVE
        implFailed = !m_pTapeImpl->ReserveDrive();
        return !implFailed;
    });
    if (ok) {
        m_bReserved = true;
    } else if (implFailed && m_lastError != kErrReservationConflict && m_lastError != kErrNoDevice) {
        m_lastError = kErrReserveFailed;
    }
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::releaseDrive() {
    // Sent whether or not this object reserved the drive: a release is harmless, and it
    // frees a reservation an earlier object of this host left behind.
    if (Wrapped("releaseDrive", true, false, [&] { return m_pTapeImpl->ReleaseDrive(); })) m_bReserved = false;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::PR_queryRegKey(std::vector<std::string>& keys) {
    std::list<std::string> found;
    if (Wrapped("PR_queryRegKey", true, false, [&] { return m_pTapeImpl->QueryPRReg(found); }))
        keys.insert(keys.end(), found.begin(), found.end());
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::PR_queryRsrv(std::string& holderKey, unsigned long& type) {
    bool implFailed = false;
    Wrapped("PR_queryRsrv", true, false, [&] {
        implFailed = !m_pTapeImpl->QueryPRRsrv(holderKey, type);
        return !implFailed;
    });
    if (implFailed && m_lastError != kErrReservationConflict && m_lastError != kErrNoDevice)
        m_lastError = kErrPersistentReservation;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::PR_register(const std::string& key, bool ignoreExisting) {
    bool implFailed = false;
    Wrapped("PR_register", true, false, [&] {
        implFailed = !m_pTapeImpl->Register_PR(key, ignoreExisting);
        return !implFailed;
    });
    if (implFailed && m_lastError != kErrReservationConflict && m_lastError != kErrNoDevice)
        m_lastError = kErrPersistentReservation;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::PR_reserve(const std::string& key) {
    Wrapped("PR_reserve", true, false, [&] { return m_pTapeImpl->Reserve_PR(key); });
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::PR_clear(const std::string& key, const std::string& otherKey, _PR_CLS_OP operation) {
    Wrapped("PR_clear", true, false,
            [&] { return m_pTapeImpl->Clear_PR(key, otherKey, static_cast<unsigned char>(operation)); });
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::makeReservationKey(int a, int b, int c, std::string& key) {
    key.clear();
    char buf[20] = {0};
    // The remainders keep the sign of the numbers, so a negative one shows its minus and
    // the text grows to nine characters. Such a text is never cut to eight on its way to
    // the drive (a cut key could be another host's): the SCSI library refuses it, and
    // the registration that follows fails.
    std::snprintf(buf, sizeof buf, "TL%.2d%.2d%.2d", a % 100, b % 100, c % 100);
    key = buf;
    return 0;
}

int TLScsiTapeDrive::doForcePR_Reserve(int a, int b, int c, std::string& key) {
    return ReserveUnderKey(*this, m_pTapeImpl, m_devicePath, a, b, c, key, true);
}

int TLScsiTapeDrive::doPR_Reserve(int a, int b, int c, std::string& key) {
    return ReserveUnderKey(*this, m_pTapeImpl, m_devicePath, a, b, c, key, false);
}

int TLScsiTapeDrive::doPR_ReleaseGoneHolder(int a, int b, int c) {
    std::string holder;
    unsigned long type = 0;
    int rc = PR_queryRsrv(holder, type);
    if (rc != 0 || holder.empty()) return rc;
    const std::string record = RecordName(m_pTapeImpl, m_devicePath);
    std::string holderText;
    if (WhoHolds(record, holder, holderText) != vh::scsi::ReservationHolder::kGone) return 0;
    std::string key;
    rc = KeyAndRegistration(*this, a, b, c, key, "Could not register with the drive for reservation");
    if (rc != 0) return rc;
    LogEventMessage(1, "The reservation on the drive (key " + holder + ") is of " + holderText + ". Going to pre-empt");
    rc = PR_clear(key, holder, PR_CLS_PREEMPT);
    if (rc != 0) {
        LogEventMessage(1, "Failed to do PR Prempt Reserve on the drive.");
        Unregister(*this);
        return rc;
    }
    vh::scsi::ForgetReservation(record, holder, true);
    return doPR_Release(key);
}

int TLScsiTapeDrive::doForcePR_Clear(int a, int b, int c) {
    std::string key;
    int rc = KeyAndRegistration(*this, a, b, c, key, "Could not register with the drive for reservation.");
    if (rc != 0) return rc;
    rc = PR_clear(key, std::string(), PR_CLS_CLEAR);
    if (rc != 0) {
        LogEventMessage(1, "Failed to clear reservation and registrations on the drive.");
        return rc;
    }
    LogEventMessage(1, "Successfully cleared reservation and registrations on the drive.");
    return 0;
}

int TLScsiTapeDrive::doPR_Release(const std::string& key) {
    const int rc = PR_clear(key, std::string(), PR_CLS_RELEASE);
    if (rc != 0) {
        LogEventMessage(1, "Failed to release reservation and registrations for key " + key + "  on the drive.");
        return rc;
    }
    LogEventMessage(1, "Successfully released reservation for key " + key + " on the drive.");
    // A registration outlives the reservation: left behind, every job would add one.
    Unregister(*this);
    vh::scsi::ForgetReservation(RecordName(m_pTapeImpl, m_devicePath), key);
    return rc;
}
