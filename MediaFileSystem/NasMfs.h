#pragma once
// Media of a NAS filer: archive files that a filer writes to its own devices on the
// data mover's behalf. The media kind grows here; for now it carries what the mover asks
// of it: that it is NAS media, and the filer's name for the report of a filer that
// cannot reach this host.
#include <string>

#include "MediaFileSystem/varnholdFS.h"

class NasMfs : public media_fs {
public:
    explicit NasMfs(_JobContext* jobContext) : media_fs(jobContext) {}
    ~NasMfs() override = default;

    bool isNAS() override { return true; }

    // A copy of the filer's name ("" until it is known).
    std::string GetFilerName();

protected:
    std::string m_sFilerName;
};
