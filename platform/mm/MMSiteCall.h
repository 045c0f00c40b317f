// The body of TLMMbase::onSite, for the media manager's sources that answer from the
// site: the injected fault of the call first, then the call on the current site; a
// missing site or a failing database becomes the last error, never an exception.
#pragma once

#include <memory>
#include <string>

#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"

template <class Body>
int TLMMbase::onSite(const char* op, Body body) {
    if (int injected = vh::site::Fault(op)) return setError(injected, std::string(op) + ": injected failure");
    std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
    if (!site) return setError(vh::site::kMMErrNoSite, std::string(op) + ": no site");
    try {
        const int rc = body(*site, site->db());
        if (rc == 0) clearError();
        return rc;
    } catch (const vh::site::SiteDbError& e) {
        return setError(vh::site::kMMErrSiteFailure, std::string(op) + ": " + e.what());
    }
}

namespace vh {
namespace mm {

// The process of a reservation is known by its number and its start time: a number the
// system gives to another process once the job's process is gone (killed, crashed) must
// not keep the job's reservation alive. The start time is kept beside the row (a meta
// value named after the reservation), so that rows keep their shape.
void NoteReservationProcess(vh::site::SiteDb& db, int64_t reservationId);
// Whether the process of reservation `reservationId`, recorded as `pid`, still runs. A row
// without a noted start time (made by an older build) is judged by its number alone.
bool ReservationProcessLives(vh::site::SiteDb& db, int64_t reservationId, int64_t pid);
// Removes reservation `reservationId` and its note.
void EndReservation(vh::site::SiteDb& db, int64_t reservationId);

}  // namespace mm
}  // namespace vh
