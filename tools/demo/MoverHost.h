#pragma once
// What the backup and the restore share in driving a data mover: the parameters of a
// stream of the demo site, the job and archive-file records the host registers with
// the site, and the text of a mover's error.
#include <cstdint>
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

// Registers a new job (opType 1 backup, 2 restore) under an id no job of the site has.
int64_t AddNewJob(DemoSite& site, int opType);
// Registers `count` new archive files of `jobId`, named after the backup.
std::vector<int64_t> AddNewArchiveFiles(DemoSite& site, int64_t jobId, int count, const std::string& name);

// "<error text> (error <number>)" of a mover, or `fallback` when it kept no text.
std::string MoverError(const DataMoverBase& mover, const char* fallback);

// The host's own log definition (module "DEMO").
_TlLogDef* HostLogDef();

}  // namespace demo
}  // namespace vh
