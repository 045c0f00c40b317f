// A reader of a site database with no write-ahead log beside it makes no file in the
// site's folder (no log, no index of it), and knows when a command that wrote the
// database meanwhile may have changed what it read; with a log beside it, it reads
// through the log as any reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/site/SiteDb.h"

namespace {

std::string LocklessReadCwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

bool LocklessReadExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string LocklessReadNote(vh::site::SiteDb& db) {
    vh::site::DbRow r;
    return db.QueryOne("SELECT value FROM meta WHERE name = 'note'", {}, r) ? r.s(0) : std::string("(none)");
}

void LocklessReadSetNote(vh::site::SiteDb& db, const std::string& value) {
    db.Exec("INSERT OR REPLACE INTO meta (name, value) VALUES ('note', ?)", {value});
}

struct LocklessReadCase {
    const char* what;
    bool logAtOpen;  // a writer holds the database open (its log beside it) when the reader opens
    // What a writer does once the reader has read; the writer it was given is kept open.
    std::function<void(std::unique_ptr<vh::site::SiteDb>& writer, const std::string& path)> meanwhile;
    bool changed;           // the reader is told that the file changed under it
    const char* firstRead;  // the note the reader reads first
};

TEST(SiteDbLocklessRead, MakesNoFileAndTellsWhenAWriterChangedTheFile) {
    const LocklessReadCase cases[] = {
        {"nothing writes meanwhile", false, nullptr, false, "one"},
        {"a command writes and ends (its log taken into the file)", false,
         [](std::unique_ptr<vh::site::SiteDb>& w, const std::string& path) {
             w.reset(new vh::site::SiteDb(path));
             LocklessReadSetNote(*w, "two");
             w.reset();
         },
         true, "one"},
        {"a command writes and still runs (its records in its log only)", false,
         [](std::unique_ptr<vh::site::SiteDb>& w, const std::string& path) {
             w.reset(new vh::site::SiteDb(path));
             LocklessReadSetNote(*w, "two");
         },
         false, "one"},
        {"a writer's log beside the file at the open", true,
         [](std::unique_ptr<vh::site::SiteDb>& w, const std::string&) {
             LocklessReadSetNote(*w, "three");
             w.reset();
         },
         false, "two"},
    };
    int n = 0;
    for (const LocklessReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = LocklessReadCwd() + "/lockless-" + std::to_string(++n);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        const std::string path = folder + "/site.db";
        {
            vh::site::SiteDb made(path);
            LocklessReadSetNote(made, "one");
        }
        ASSERT_FALSE(LocklessReadExists(path + "-wal")) << "the last connection left its log";
        std::unique_ptr<vh::site::SiteDb> writer;
        if (c.logAtOpen) {
            writer.reset(new vh::site::SiteDb(path));
            LocklessReadSetNote(*writer, "two");
            ASSERT_TRUE(LocklessReadExists(path + "-wal"));
        }
        vh::site::SiteDb reader(path, vh::site::SiteDbAccess::kReadOnly);
        EXPECT_EQ(c.firstRead, LocklessReadNote(reader));
        if (!c.logAtOpen) {
            EXPECT_FALSE(LocklessReadExists(path + "-wal")) << "the reader made a log";
            EXPECT_FALSE(LocklessReadExists(path + "-shm")) << "the reader made the log's index";
        }
        if (c.meanwhile) c.meanwhile(writer, path);
        EXPECT_EQ(c.changed, reader.ChangedSinceOpen());
        if (!c.changed && !c.logAtOpen) {
            // Nothing of a running writer's log reaches a reader that does not read it.
            EXPECT_EQ("one", LocklessReadNote(reader));
        }
    }
}

}  // namespace
