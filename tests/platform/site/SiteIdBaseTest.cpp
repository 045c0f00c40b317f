// Each site numbers its volumes, chunks, archive files and jobs above a base drawn at
// random when it is made, so that two sites made alike (in the same second, with the
// same library) carry different ids on their media. The ids stay within the 32-bit
// fields that chunk headers, chunk map trailers and volume folder names hold them in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/am/ArMgrRecords.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/SettingsStore.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/site/Site.h"
#include "platform/util/SiteFolder.h"
#include "tests/support/TempSite.h"

using vh::site::DbRow;
using vh::site::Site;

namespace {

struct Ids {
    int64_t base = 0;
    std::vector<int64_t> volumes, chunks, afiles, jobs;
};

// A new site in `folder` laid out as every test site is: one disk library of two
// volumes, one media group, two jobs, two archive files and two chunks.
Ids MakeSite(const std::string& folder) {
    Ids out;
    EXPECT_TRUE(vh::base::CreateSiteRegistry(folder));
    Site site(folder);
    out.base = site.IdBase();
    vh::site::DiskLibrarySpec spec;
    spec.mountPaths = {folder + "/mp1"};
    spec.volumesPerMountPath = 2;
    vh::site::DiskLibrary lib = site.AddDiskLibrary(spec);
    for (int v : lib.volumeIds) out.volumes.push_back(v);
    const vh::site::MediaGroup group = site.AddMediaGroup(lib.libraryId);
    for (int k = 0; k < 2; ++k) {
        vh::site::JobSpec job;
        job.client = "client";
        out.jobs.push_back(site.NewJobId(job));
        vh::site::ArchiveFileSpec af;
        af.jobId = out.jobs.back();
        out.afiles.push_back(site.NewArchiveFileId(af));
        site.db().Exec("INSERT INTO chunks (copy_id, volume_id, job_id, afile_id) VALUES (?, ?, ?, ?)",
                       {group.copyId, out.volumes[0], out.jobs.back(), out.afiles.back()});
        out.chunks.push_back(site.db().LastInsertId());
    }
    return out;
}

class SiteIdBase : public ::testing::Test {
protected:
    vh::test::TempSite temp;
};

TEST_F(SiteIdBase, TwoSitesMadeAlikeNumberEverythingApart) {
    const Ids a = MakeSite(temp.path("a"));
    const Ids b = MakeSite(temp.path("b"));
    EXPECT_NE(a.base, b.base);
    for (const Ids* s : {&a, &b}) {
        for (const std::vector<int64_t>* ids : {&s->volumes, &s->chunks, &s->afiles, &s->jobs}) {
            ASSERT_EQ(2u, ids->size());
            for (int64_t id : *ids) {
                EXPECT_GT(id, s->base);
                EXPECT_LE(id, INT32_MAX) << "ids must fit the 32-bit fields on media";
            }
            EXPECT_LT(ids->at(0), ids->at(1));
        }
    }
    // Not one id of one kind is shared between the two sites.
    const std::vector<std::pair<const std::vector<int64_t>*, const std::vector<int64_t>*>> kinds = {
        {&a.volumes, &b.volumes}, {&a.chunks, &b.chunks}, {&a.afiles, &b.afiles}, {&a.jobs, &b.jobs}};
    for (const auto& k : kinds) {
        std::set<int64_t> all(k.first->begin(), k.first->end());
        all.insert(k.second->begin(), k.second->end());
        EXPECT_EQ(4u, all.size());
    }
}

TEST_F(SiteIdBase, TheBaseIsKeptAndIdsGoOnFromWhereTheyWere) {
    const std::string folder = temp.path("s");
    const Ids first = MakeSite(folder);
    Site again(folder);
    EXPECT_EQ(first.base, again.IdBase());
    vh::site::JobSpec job;
    const int64_t next = again.NewJobId(job);
    EXPECT_EQ(first.jobs.back() + 1, next);
    // An id a host registered by hand is skipped.
    vh::site::ArchiveFileSpec af;
    af.id = first.afiles.back() + 1;
    again.AddArchiveFile(af);
    EXPECT_EQ(first.afiles.back() + 2, again.NewArchiveFileId(vh::site::ArchiveFileSpec()));
}

TEST_F(SiteIdBase, ASettingMadeBeforeTheSitePinsTheBase) {
    for (const uint64_t pinned : {uint64_t{0}, uint64_t{5000}, uint64_t{1} << 29}) {
        const std::string folder = temp.path("pinned-" + std::to_string(pinned));
        ASSERT_TRUE(vh::base::CreateSiteRegistry(folder));
        const std::string value = std::to_string(pinned);
        ASSERT_EQ(0, vh::base::settings::Write(folder, "", "SiteIdBase", &value));
        const Ids s = MakeSite(folder);
        EXPECT_EQ(static_cast<int64_t>(pinned), s.base);
        EXPECT_EQ(static_cast<int64_t>(pinned) + 1, s.volumes[0]);
        EXPECT_EQ(static_cast<int64_t>(pinned) + 1, s.chunks[0]);
        EXPECT_EQ(static_cast<int64_t>(pinned) + 1, s.afiles[0]);
        EXPECT_EQ(static_cast<int64_t>(pinned) + 1, s.jobs[0]);
    }
}

// The site's database put back from an older copy forgets the ids it issued since. A
// job that writes is numbered above every chunk id the volume folders carry and every
// id the host's own records name, whatever the database remembers.
TEST_F(SiteIdBase, AWritingJobIsNumberedAboveWhatTheVolumesAndTheHostShow) {
    const std::string folder = temp.path("s");
    const Ids first = MakeSite(folder);
    const std::string volume = Site::DiskVolumeFolder(folder + "/mp1", static_cast<int>(first.volumes[1]));
    const struct Case {
        const char* name;
        const char* file;     // planted in the second volume folder, "" none
        int64_t chunkAbove;   // above the last chunk id, for the planted name
        int64_t hostAbove;    // above the last job and archive-file ids, named by the host
    } cases[] = {
        {"a chunk file", "CHUNK_", 5000, 0},
        {"a chunk map trailer", "CHUNKMAP_TRAILER_", 70000, 0},
        {"a chunk folder of the deduplicated store", "CHUNK_", 123456, 0},
        {"ids the host's catalog names", "", 0, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(folder);
        const int64_t chunkSeq = site.db().Query("SELECT seq FROM sqlite_sequence WHERE name = 'chunks'").at(0).i(0);
        int64_t planted = 0;
        if (*c.file != '\0') {
            planted = chunkSeq + c.chunkAbove;
            const std::string path = volume + "/" + c.file + std::to_string(planted);
            if (std::string(c.name).find("folder") != std::string::npos) {
                ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
            } else {
                std::ofstream(path) << "x";
            }
        }
        Site::IdFloor floor;
        DbRow top;
        ASSERT_TRUE(site.db().QueryOne("SELECT MAX(id) FROM jobs", {}, top));
        floor.job = c.hostAbove != 0 ? top.i(0) + c.hostAbove : 0;
        ASSERT_TRUE(site.db().QueryOne("SELECT MAX(id) FROM archive_files", {}, top));
        floor.archiveFile = c.hostAbove != 0 ? top.i(0) + c.hostAbove : 0;

        vh::site::JobSpec job;
        const int64_t jobId = site.NewWritingJobId(job, floor);
        const int64_t afId = site.NewArchiveFileId(vh::site::ArchiveFileSpec());
        site.db().Exec("INSERT INTO chunks (copy_id, job_id) VALUES (1, ?)", {jobId});
        const int64_t chunkId = site.db().LastInsertId();
        EXPECT_GT(jobId, floor.job);
        EXPECT_GT(afId, floor.archiveFile);
        EXPECT_GT(chunkId, std::max(planted, chunkSeq));
        for (int64_t id : {jobId, afId, chunkId}) EXPECT_LE(id, INT32_MAX);
    }
}

// An id outside the site's range, named by a damaged record of the host or by a stray
// file or folder in a volume folder, is not the site's: it is named and left out, and
// every later writing job is numbered as before, while it is there and after it went.
TEST_F(SiteIdBase, IdsOutsideTheSitesRangeAreNamedAndLeftOut) {
    constexpr int64_t kStray = 2147483000;
    const struct Case {
        const char* name;
        const char* planted;  // in the first volume folder, "" none
        bool folder;
        int64_t job, archiveFile, chunk;  // the host's floor
    } cases[] = {
        {"a stray chunk file", "CHUNK_", false, 0, 0, 0},
        {"a stray chunk folder", "CHUNK_", true, 0, 0, 0},
        {"a stray chunk map trailer", "CHUNKMAP_TRAILER_", false, 0, 0, 0},
        {"a catalog job id", "", false, kStray, 0, 0},
        {"a catalog archive file id", "", false, 0, kStray, 0},
        {"a host's chunk id", "", false, 0, 0, kStray},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = temp.path("ids" + std::to_string(++n));
        const Ids made = MakeSite(folder);
        const std::string volume = Site::DiskVolumeFolder(folder + "/mp1", static_cast<int>(made.volumes[0]));
        const std::string stray = volume + "/" + c.planted + std::to_string(kStray);
        if (*c.planted != '\0') {
            std::filesystem::create_directories(volume);
            if (c.folder) {
                ASSERT_EQ(0, ::mkdir(stray.c_str(), 0700));
            } else {
                std::ofstream(stray) << "x";
            }
        }
        Site site(folder);
        EXPECT_FALSE(site.IsOwnId(kStray));
        Site::IdFloor floor;
        floor.job = c.job;
        floor.archiveFile = c.archiveFile;
        floor.chunk = c.chunk;
        const int64_t named = c.job + c.archiveFile + c.chunk != 0 ? c.job + c.archiveFile + c.chunk : kStray;
        for (int k = 0; k < 8; ++k) {
            if (k == 4 && *c.planted != '\0') std::filesystem::remove(stray);
            std::vector<std::string> leftOut;
            int64_t jobId = 0;
            try {
                jobId = site.NewWritingJobId(vh::site::JobSpec(), floor, &leftOut);
            } catch (const vh::site::SiteDbError& e) {
                ADD_FAILURE() << "writing job " << k << ": " << e.what();
                break;
            }
            site.db().Exec("INSERT INTO chunks (copy_id, job_id) VALUES (1, ?)", {jobId});
            const int64_t chunkId = site.db().LastInsertId();
            const int64_t afId = site.NewArchiveFileId(vh::site::ArchiveFileSpec());
            for (int64_t id : {jobId, afId, chunkId}) EXPECT_TRUE(site.IsOwnId(id)) << id;
            const bool strayThere = *c.planted == '\0' || k < 4;
            ASSERT_EQ(strayThere ? 1u : 0u, leftOut.size()) << "job " << k;
            if (strayThere) {
                EXPECT_NE(std::string::npos, leftOut[0].find(std::to_string(named))) << leftOut[0];
            }
        }
        EXPECT_GT(site.NewReadingJobId(vh::site::JobSpec()), 0);
    }
    // Ids at or below the base are the site's as far as the floor goes: a site made
    // before bases existed numbered there, and the counters run above them anyway.
    Site site(temp.path("ids1"));
    for (int64_t id : {int64_t{1}, site.IdBase(), site.IdBase() + 1}) EXPECT_TRUE(site.IsOwnId(id)) << id;
    for (int64_t id : {int64_t{0}, int64_t{-3}, int64_t{INT32_MAX} + 1, kStray}) EXPECT_FALSE(site.IsOwnId(id)) << id;
}

// A job that writes nothing on media (a restore) is registered even when the site has
// issued the last id the 32-bit fields on media hold: under an id past them, a new one
// each time. Writing jobs are still refused.
TEST_F(SiteIdBase, AReadingJobNeedsNoIdThatMediaCarry) {
    const std::string folder = temp.path("reading");
    MakeSite(folder);
    Site site(folder);
    const int64_t before = site.NewReadingJobId(vh::site::JobSpec());
    EXPECT_TRUE(site.IsOwnId(before)) << "while ids are left, the site's next one";
    site.db().Exec("INSERT OR REPLACE INTO meta (name, value) VALUES ('next_id.jobs', ?)", {int64_t{INT32_MAX} + 1});
    EXPECT_THROW(site.NewWritingJobId(vh::site::JobSpec(), Site::IdFloor()), vh::site::SiteDbError);
    EXPECT_THROW(site.NewJobId(vh::site::JobSpec()), vh::site::SiteDbError);
    std::set<int64_t> ids;
    for (int k = 0; k < 3; ++k) {
        const int64_t id = site.NewReadingJobId(vh::site::JobSpec());
        EXPECT_GT(id, INT32_MAX);
        EXPECT_TRUE(ids.insert(id).second) << "issued twice: " << id;
    }
}

// Ids on media are 32 bits wide: a counter that comes to 2^31 - 1 has issued its last
// id. The next job, archive file or writing job is refused with a text that says so,
// every time it is asked again, and no id is issued past the largest or a second time.
TEST_F(SiteIdBase, IdsRunOutWithAClearTextAndNeverPassTheLargest) {
    const std::string folder = temp.path("s");
    MakeSite(folder);
    Site::SetIdStepForTest(1);
    struct Case {
        const char* name;
        const char* counter;
        int64_t start;  // the counter's next id
        std::function<int64_t(Site&)> issue;
    };
    const std::vector<Case> cases = {
        {"jobs", "next_id.jobs", INT32_MAX - 2, [](Site& s) { return s.NewJobId(vh::site::JobSpec()); }},
        {"jobs at the largest", "next_id.jobs", INT32_MAX, [](Site& s) { return s.NewJobId(vh::site::JobSpec()); }},
        {"writing jobs", "next_id.jobs", INT32_MAX - 2,
         [](Site& s) { return s.NewWritingJobId(vh::site::JobSpec(), Site::IdFloor()); }},
        {"archive files", "next_id.archive_files", INT32_MAX - 2,
         [](Site& s) { return s.NewArchiveFileId(vh::site::ArchiveFileSpec()); }},
        {"archive files past the counter", "next_id.archive_files", int64_t{INT32_MAX} + 5,
         [](Site& s) { return s.NewArchiveFileId(vh::site::ArchiveFileSpec()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(folder);
        site.db().Exec("INSERT OR REPLACE INTO meta (name, value) VALUES (?, ?)", {std::string(c.counter), c.start});
        std::vector<int64_t> issued;
        std::string refusal;
        for (int k = 0; k < 6 && refusal.empty(); ++k) {
            try {
                issued.push_back(c.issue(site));
            } catch (const vh::site::SiteDbError& e) {
                refusal = e.what();
            }
        }
        ASSERT_FALSE(refusal.empty()) << "ids went on to " << issued.back();
        EXPECT_NE(std::string::npos, refusal.find("no id left")) << refusal;
        EXPECT_NE(std::string::npos, refusal.find("2147483647")) << refusal;
        for (size_t k = 0; k < issued.size(); ++k) {
            EXPECT_LE(issued[k], INT32_MAX);
            EXPECT_GE(issued[k], std::min<int64_t>(c.start, INT32_MAX));
            if (k > 0) {
                EXPECT_GT(issued[k], issued[k - 1]);
            }
        }
        // Asked again, the site refuses again rather than starting over.
        EXPECT_THROW(c.issue(site), vh::site::SiteDbError);
    }
    Site::SetIdStepForTest(0);
}

}  // namespace
