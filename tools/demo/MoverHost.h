#pragma once
// What the backup and the restore share in driving a data mover: the parameters of a
// stream of the demo site, the job and archive-file records the host registers with
// the site, and the text of a mover's error.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DMInitParams.h"
#include "DataMover2/DataMoverBase.h"
#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

constexpr int64_t kDemoArchiveGroup = 1;
constexpr int64_t kDemoQuenfield = 2;
constexpr int32_t kDemoStream = 1;

DMInitParams StreamParams(const DemoSite& site, int64_t jobId, bool writeMode);

// Registers a new job (opType 1 backup, 2 restore) under an id no job of the site has;
// a backup's ids are also above every id its catalog names and every chunk id found on
// the site's volumes (Site::NewWritingJobId).
int64_t AddNewJob(DemoSite& site, int opType);
// Registers `count` new archive files of `jobId`, named after the backup.
std::vector<int64_t> AddNewArchiveFiles(DemoSite& site, int64_t jobId, int count, const std::string& name);

// The site's own record of which backup of the catalog a backup job is, kept when the
// backup is added to the catalog: a catalog line that names another backup's job is
// found out by it. 0 when the site has no record for the job (a backup of an older host).
void RecordBackupNumber(DemoSite& site, int64_t jobId, int number);
int RecordedBackupNumber(DemoSite& site, int64_t jobId);
// Every backup the site holds such a record of: job id -> backup number.
std::map<int64_t, int> RecordedBackups(DemoSite& site);

// "<error text> (error <number>: <what the number means>)" of a mover, or `fallback`
// in place of a text it did not keep. The mover keeps the media error number only; the
// meaning names the operating system's causes the media turn into that number ("No
// space left on device" for 767), and for a number that speaks of the mount paths,
// MountPathCause follows with what the operating system says of them now.
std::string MoverError(const DemoSite& site, const DataMoverBase& mover, const char* fallback);
// What to do about a failure `text` that says another process held the site's database
// past the wait (a lock on site.db): what may hold it and how to find it; "" for any
// other text.
std::string LockHolderAdvice(const std::string& text);
// A mover that kept no error text of its own logged its cause: MoverError then adds
// what this source gives ("" for nothing), the library's last lines in the log that
// read as errors. The host's log entry points supply it; without a source, nothing.
using LogCauseSource = std::string (*)();
void SetLogCauseSource(LogCauseSource source);
// The meaning of a media error number ("" for one without).
std::string MediaErrorMeaning(int number);
// What the operating system says of the site's mount paths when it explains a failure:
// "mount path /x: Read-only file system", "mount path /x: No space left on device (3.0
// MB free, the disk media keep 50.0 MB free)"; "" when none of them shows a fault.
std::string MountPathCause(const DemoSite& site);

// The host's own log definition (module "DEMO").
_TlLogDef* HostLogDef();

}  // namespace demo
}  // namespace vh
