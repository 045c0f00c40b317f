#pragma once
// `restore`: reads every archive file of a backup back through a data mover (Open, then
// Read tag by tag to the end) and recreates its files and folders in a target folder.
//
// Nothing read from media is trusted: a path from a file header must stay inside the
// target (RestoreWriter refuses "..", absolute paths and links on the way), data must
// follow a file header, a file must get exactly the bytes its header announced, and each
// archive file must give back as many entries and bytes as the catalog says were sent.
//
// Nor is the catalog, a text file anyone can edit: before anything is read, the
// backup it names is held against the archive manager's own records in the site (the
// job, its archive files, closed, and their committed chunks), so that a catalog that
// lost or changed a line fails the restore instead of making a short one.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "include/PipeLineTagHeader.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/DemoSite.h"
#include "tools/demo/FileRecord.h"

namespace vh {
namespace demo {

// Writes the tags of restored archive files into a target folder.
class RestoreWriter {
public:
    explicit RestoreWriter(const std::string& target);
    ~RestoreWriter();
    RestoreWriter(const RestoreWriter&) = delete;
    RestoreWriter& operator=(const RestoreWriter&) = delete;

    // The backed-up folder's own permission bits and time, given to the target at the
    // end (call before Open). A target the restore makes is then private (0700) until
    // Finish; without them it is made as a new folder is (0755 less the umask).
    void SetTargetRecord(uint32_t mode, int64_t mtime);
    // Creates the target when absent; it must be an empty folder otherwise, so that no
    // restored entry meets one that was there before, and one of the restoring user's
    // own that no other user may write: another user would get what is written into
    // theirs. A link in the target's own place is refused, whoever put it there: the
    // tree would land where the link leads; so is a link on the way to it that another
    // user may have planted. Everything is then written below the folder opened here,
    // held by its descriptor.
    bool Open(std::string& why);
    // True while the target's name still leads to the folder Open opened.
    bool StillAtTarget() const;
    // Where the folder the restore wrote into lies now (its handle's path), for a failure
    // to name when the target's name no longer leads there; "" when that is not known or
    // the folder was removed.
    std::string WhereTheTreeLies() const;
    // One tag as read back: its header in host order and its data.
    bool Tag(const _PIPE_LINE_TAG_HEADER& header, const char* data, size_t dataSize, std::string& why);
    // The end of an archive file: its last file must be whole.
    bool EndArchiveFile(std::string& why);
    // Gives the folders their permissions and times (after their files are written);
    // fails, leaving them private, when the target's name no longer leads to the folder
    // written into.
    bool Finish(std::string& why);

    // Entries (file headers) and file data bytes taken so far.
    uint64_t entries() const { return m_entries; }
    uint64_t bytes() const { return m_bytes; }
    // Of the entries, files and folders.
    uint64_t files() const { return m_files; }
    uint64_t folders() const { return m_entries - m_files; }

private:
    bool StartEntry(const FileRecord& rec, std::string& why);
    bool CloseFile(std::string& why);
    // Opens (creating as needed, unless `create` is false) the folder holding `path`'s
    // last component, walking down from the target without following links; every
    // folder on the way must be the one the restore made there. -1 with `why` on failure.
    int OpenParent(const std::string& path, std::string& last, std::string& why, bool create = true);
    // Opens the folder `name` of `dirFd` (`path` below the target), made by the restore
    // (`made`: just now, it is recorded as the restore's). A link in its place, or a
    // folder the restore did not make, fails it. -1 with `why` on failure.
    int EnterFolder(int dirFd, const std::string& name, const std::string& path, bool made, std::string& why);

    // A folder the restore made, as it found it: another in its place since is not its.
    struct MadeFolder {
        uint64_t device = 0;
        uint64_t inode = 0;
    };

    std::string m_target;
    int m_targetFd = -1;
    uint64_t m_targetDevice = 0;  // the folder m_targetFd holds
    uint64_t m_targetInode = 0;
    bool m_hasTargetRecord = false;
    uint32_t m_targetMode = 0;
    int64_t m_targetMtime = 0;
    int m_fd = -1;              // the file being written
    FileRecord m_current;       // its header
    uint64_t m_written = 0;     // its bytes so far
    bool m_inFile = false;
    std::vector<FileRecord> m_folders;
    std::unordered_map<std::string, MadeFolder> m_made;  // by path below the target
    std::unordered_set<std::string> m_seen;  // paths restored: a second header for one is refused
    uint64_t m_entries = 0;
    uint64_t m_files = 0;
    uint64_t m_bytes = 0;
};

struct RestoreRequest {
    std::string target;
    int backupNumber = 0;  // 0: the latest backup
    bool progress = false;
};

// What a restore wrote.
struct RestoreResult {
    CatalogBackup backup;  // the catalog's record of the backup restored
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t bytes = 0;
    double seconds = 0;    // time spent reading
};

// False with `why` when the site's records of `backup`'s job do not bear the catalog
// out: the job is no backup of the site, an archive file named is not the job's or not
// closed, one of the job's archive files is missing from the catalog, an archive file
// holds fewer bytes than the catalog says were sent, or the counts disagree.
bool CheckBackupAgainstSite(DemoSite& site, const CatalogBackup& backup, std::string& why);

// False with `why` when the site holds a finished backup newer than `latest`, the
// catalog's latest, that the catalog does not name: "the latest backup" would else
// quietly be an older one.
bool CheckNoNewerBackupLost(DemoSite& site, const std::vector<CatalogBackup>& backups, const CatalogBackup& latest,
                            std::string& why);

// Runs the restore; false with `why` on the first failure.
bool RunRestore(DemoSite& site, const RestoreRequest& req, RestoreResult& out, std::string& why);

}  // namespace demo
}  // namespace vh
