/*
 * Stores virtual drives' settings and planned command faults in the site's database, where the
 * processes of a site share them. The public functions first make sure the tables exist. A fault
 * carries two counters in its row, commands let pass and times fired, and TakeScsiFault advances
 * them as commands arrive, so the state of a fault outlives the process that set it.
 */
#include "platform/site/SiteTapeDrives.h"

#include <mutex>
#include <set>

#include "platform/site/Site.h"

namespace vh {
namespace site {

namespace {

// The two tables are made on first use by any process, so a site made before they
// existed gains them too.
void EnsureTables(Site& site) {
    // Remembers by site folder which sites this process has prepared, so later calls cost a set
    // lookup instead of two statements.
    static std::mutex mutex;
    static std::set<std::string> done;
    {
        std::lock_guard<std::mutex> g(mutex);
        if (done.count(site.Folder())) return;
    }
    if (site.db().readOnly()) return;  // a reader finds what is there, or nothing
    // The tables are made outside the mutex: a caller may hold the site's database
    // already (a medium loaded inside a transaction drives the tape), and the database
    // lock must never be taken under this one. Making them twice is harmless.
    site.db().Exec(
        "CREATE TABLE IF NOT EXISTS scsi_faults (id INTEGER PRIMARY KEY, drive TEXT NOT NULL, opcode INTEGER NOT NULL,"
        " sub INTEGER NOT NULL, kind INTEGER NOT NULL, sense TEXT NOT NULL, short_bytes INTEGER NOT NULL,"
        " after INTEGER NOT NULL, times INTEGER NOT NULL, calls INTEGER NOT NULL DEFAULT 0,"
        " fired INTEGER NOT NULL DEFAULT 0)");
    site.db().Exec(
        "CREATE TABLE IF NOT EXISTS tape_drive_settings (drive TEXT NOT NULL, name TEXT NOT NULL,"
        " value TEXT NOT NULL, PRIMARY KEY (drive, name))");
    // Marked only after both tables were made: if a statement throws, the next call tries again.
    std::lock_guard<std::mutex> g(mutex);
    done.insert(site.Folder());
}

std::string ToHex(const std::vector<uint8_t>& v) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Reads back what ToHex writes, so only lower-case digits count. It stops at the first pair that
// is not hex and drops an odd last digit: "7000z1" gives the two bytes 0x70 and 0x00.
std::vector<uint8_t> FromHex(const std::string& s) {
    std::vector<uint8_t> v;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        const int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) break;
        v.push_back(uint8_t(hi * 16 + lo));
    }
    return v;
}

}  // namespace

void SetScsiFault(Site& site, const ScsiFault& f) {
    EnsureTables(site);
    // Setting the same fault twice adds a second row with counters of its own; it does not replace
    // the first. Rows are tried by id, which is the order of insertion.
    site.db().Exec(
        "INSERT INTO scsi_faults (drive, opcode, sub, kind, sense, short_bytes, after, times)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {f.drive, f.opcode, f.sub, static_cast<int>(f.kind), ToHex(f.sense), f.shortBytes, f.after, f.times});
}

void ClearScsiFaults(Site& site, const std::string& drive) {
    EnsureTables(site);
    if (drive.empty())
        site.db().Exec("DELETE FROM scsi_faults");
    else
        site.db().Exec("DELETE FROM scsi_faults WHERE drive = ?", {drive});
}

// With after 2 and times 1, the first two matching commands raise calls to 1 and 2 and pass, the
// third finds calls at 2 and fires, and the fourth passes because fired has reached times. Of
// several ready faults only the one with the lowest id fires; the others keep their turn for later
// commands.
bool TakeScsiFault(Site& site, const std::string& drive, int opcode, int sub, ScsiFault& out) {
    EnsureTables(site);
    static const char* kMatch =
        "SELECT id, drive, kind, sense, short_bytes, after, times, calls, fired FROM scsi_faults"
        " WHERE (drive = ? OR drive = '') AND opcode = ? AND (sub = -1 OR sub = ?) ORDER BY id";
    // Most commands meet no fault: answer those without a write transaction.
    DbRow probe;
    // Looks at the operation code alone, so it may let through a command that no fault matches in
    // drive or sub; the full match below settles that.
    if (!site.db().QueryOne("SELECT 1 FROM scsi_faults WHERE opcode = ?", {opcode}, probe)) return false;
    // The counters are read and raised in one transaction, as drives in other processes may be
    // counting against the same rows.
    SiteDb::Tx tx(site.db());
    bool fired = false;
    for (const DbRow& r : site.db().Query(kMatch, {drive, opcode, sub})) {
        const int64_t after = r.i(5), times = r.i(6), calls = r.i(7), firedCount = r.i(8);
        if (!fired && calls >= after && (times < 0 || firedCount < times)) {
            // The drive is the fault's own, "" for a site-wide one, while opcode and sub are those
            // of the command, even where the fault was set with sub -1.
            out.drive = r.s(1);
            out.opcode = opcode;
            out.sub = sub;
            out.kind = static_cast<ScsiFaultKind>(r.i(2));
            out.sense = FromHex(r.s(3));
            out.shortBytes = static_cast<int>(r.i(4));
            out.after = static_cast<int>(after);
            out.times = static_cast<int>(times);
            site.db().Exec("UPDATE scsi_faults SET fired = fired + 1 WHERE id = ?", {r.i(0)});
            fired = true;
        } else if (calls < after) {
            site.db().Exec("UPDATE scsi_faults SET calls = calls + 1 WHERE id = ?", {r.i(0)});
        }
    }
    tx.Commit();
    return fired;
}

void SetTapeDriveSetting(Site& site, const std::string& drive, const std::string& name, const std::string& value) {
    EnsureTables(site);
    // Drive and name form the key, so a new value replaces the old one.
    site.db().Exec("INSERT OR REPLACE INTO tape_drive_settings (drive, name, value) VALUES (?, ?, ?)",
                   {drive, name, value});
}

void RemoveTapeDriveSetting(Site& site, const std::string& drive, const std::string& name) {
    EnsureTables(site);
    site.db().Exec("DELETE FROM tape_drive_settings WHERE drive = ? AND name = ?", {drive, name});
}

std::map<std::string, std::string> TapeDriveSettings(Site& site, const std::string& drive) {
    EnsureTables(site);
    std::map<std::string, std::string> out;
    // Matches the drive name exactly: unlike faults, settings stored under "" are not applied to
    // other drives. A drive without settings gives an empty map.
    for (const DbRow& r : site.db().Query("SELECT name, value FROM tape_drive_settings WHERE drive = ?", {drive}))
        out[r.s(0)] = r.s(1);
    return out;
}

}  // namespace site
}  // namespace vh
