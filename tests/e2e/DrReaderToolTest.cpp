// The disaster-recovery reader's command line over a volume folder that a backup left,
// run as an operator runs it: in a working folder of its own, with no site, after the
// volume folder met damage or an unlucky crash.
//
// What it must hold to: a tag whose data no longer matches the CRC the backup stored
// with it is never written out (the extract fails and leaves no output file); a chunk
// map trailer that does not parse is named and fails the listing, which still shows
// every other chunk; the working folder and the temporary folder are left as they
// were; every error names the file and the system's reason; --help is no error.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestPaths.h"
#include "include/PipeLineTagHeader.h"
#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/E2eHost.h"
#include "tests/support/OtherUser.h"
#include "tests/e2e/VolumeScan.h"

using vh::test::RestoreOutcome;
using vh::test::StreamSpec;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string CurrentDir() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

// Every entry below a folder (paths relative to it), with its size for files.
std::map<std::string, long long> Entries(const std::string& folder, const std::string& prefix = "") {
    std::map<std::string, long long> out;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &st) != 0) continue;
        out[prefix + name] = S_ISDIR(st.st_mode) ? -1 : static_cast<long long>(st.st_size);
        if (S_ISDIR(st.st_mode)) {
            for (const auto& sub : Entries(path, prefix + name + "/")) out.insert(sub);
        }
    }
    ::closedir(d);
    return out;
}

// Changes bytes of a file in place: each byte at `at` is XORed with `mask`.
void ChangeBytes(const std::string& path, int64_t at, size_t count, unsigned char mask) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    std::vector<char> bytes(count);
    f.seekg(at);
    f.read(bytes.data(), static_cast<std::streamsize>(count));
    for (char& c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) ^ mask);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(count));
    ASSERT_TRUE(f.good()) << path;
}

// Sets bytes of a file in place.
void SetBytes(const std::string& path, int64_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::string Describe() const { return "exit " + std::to_string(exitCode) + "\nstdout:\n" + out + "stderr:\n" + err; }
};

class DrReaderTool : public vh::test::E2eSiteTest {
protected:
    int MountPathCount() override { return 1; }
    int64_t RoomBytes() override { return 64LL * 1048576; }

    void SetUp() override {
        E2eSiteTest::SetUp();
        // Folders of this test's own, also when several tests share the working directory.
        here = CurrentDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700));
        work = here + "/work";
        scratch = here + "/scratch";
        outputs = here + "/outputs";
        for (const std::string& folder : {work, scratch, outputs}) ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    }

    // Two archive files multiplexed over 1 MB chunks, with the tags' CRCs on media or
    // not; `volume` is the volume folder the backup wrote.
    void Backup(bool crcOnMedia) {
        if (crcOnMedia) site->SetHostAttribute(kClient, 0x200);
        spec.seed = 1412;
        spec.archiveFiles = {301, 302};
        spec.bytesPerArchiveFile = 2u * 1048576;
        vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
        const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), spec);
        ASSERT_TRUE(backup.Ok()) << backup.Describe();
        volume = site->Volume(lib.volumeIds[0]).mountPoint;
    }

    // The tool in the working folder `work`, with no site and `scratch` as its
    // temporary folder.
    // With `pipeTo`, its standard output goes through a pipe into that file instead.
    ToolRun Run(const std::string& arguments, const std::string& pipeTo = std::string()) {
        const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
        const std::string out = outputs + "/stdout.txt";
        const std::string err = outputs + "/stderr.txt";
        const std::string rc = outputs + "/status.txt";
        const std::string toolRun = "env -u VARNHOLD_SITE TMPDIR='" + scratch + "' '" + tool + "' " + arguments +
                                    " 2> '" + err + "'";
        const std::string command =
            "cd '" + work + "' && " +
            (pipeTo.empty() ? toolRun + " > '" + out + "'"
                            : "{ " + toolRun + "; echo $? > '" + rc + "'; } | cat > '" + pipeTo + "'; : > '" + out + "'");
        const int status = std::system(command.c_str());
        ToolRun run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (!pipeTo.empty()) {
            const std::string status = ReadFile(rc);
            run.exitCode = status.empty() ? -1 : std::atoi(status.c_str());
            std::remove(rc.c_str());
        }
        run.out = ReadFile(out);
        run.err = ReadFile(err);
        std::remove(out.c_str());
        std::remove(err.c_str());
        return run;
    }

    // A copy of the volume folder to damage.
    std::string CopyOfVolume(const std::string& name) {
        const std::string target = here + "/" + name;
        const std::string command = "cp -a '" + volume + "' '" + target + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
        return target;
    }

    // The tags of a committed chunk as they lie in its file.
    std::vector<vh::test::ScannedTag> TagsOf(int64_t chunkId) {
        const vh::test::VolumeScan scan = vh::test::ScanCommittedChunks(*site, group.copyId, kBlockSize);
        for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
        for (const auto& c : scan.chunks) {
            if (c.record.id == chunkId) return c.tags;
        }
        ADD_FAILURE() << "no committed chunk " << chunkId;
        return {};
    }

    // The stream of archive file `af` as an extract into a new regular file writes it.
    void ExtractedStream(uint32_t af, std::string& stream) {
        const std::string reference = outputs + "/reference.bin";
        ASSERT_EQ(0, Run(Extract(volume, af, reference)).exitCode);
        stream = ReadFile(reference);
        ASSERT_FALSE(stream.empty());
        std::remove(reference.c_str());
    }

    // A folder anyone may write, sticky as /tmp is, below the test's own folder; other
    // users are let through to it where the machine has one.
    void StickyFolder(const vh::test::OtherUser& other, const std::string& name, std::string& path) {
        if (other.unavailable.empty()) {
            vh::test::LetOtherUsersIn();
            ASSERT_EQ(0, ::chmod(here.c_str(), 0711));
        }
        path = here + "/" + name;
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0777));
        ASSERT_EQ(0, ::chmod(path.c_str(), 01777));
    }

    std::string Extract(const std::string& folder, uint32_t af, const std::string& out) {
        return "extract --volume '" + folder + "' --archive-file " + std::to_string(af) + " --out '" + out + "'";
    }

    StreamSpec spec;
    std::string volume;
    std::string here;
    std::string work;
    std::string scratch;
    std::string outputs;
};

// A clean volume folder written with CRCs: the extracted stream is what a normal
// restore hands out, its CRCs hold, and neither the working folder nor the temporary
// folder keeps anything of the run.
TEST_F(DrReaderTool, CleanVolumeWithCrcsExtractsAsARestoreAndLeavesNoTrace) {
    Backup(true);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const RestoreOutcome restored = vh::test::RestoreArchiveFile(Job(), af);
    ASSERT_TRUE(restored.Ok()) << restored.Describe();

    const ToolRun list = Run("list --volume '" + volume + "'");
    EXPECT_EQ(0, list.exitCode) << list.Describe();
    const std::string out = outputs + "/af.bin";
    const ToolRun extract = Run(Extract(volume, af, out));
    ASSERT_EQ(0, extract.exitCode) << extract.Describe();
    const std::string got = ReadFile(out);
    EXPECT_TRUE(got == std::string(restored.bytes.begin(), restored.bytes.end()))
        << "the extracted stream differs from the normal restore";

    // Every tag with data carries its CRC, and it holds.
    size_t tags = 0;
    for (size_t at = 0; at + PIPE_LINE_TAG_HEADER_SIZE <= got.size(); ++tags) {
        const char* header = got.data() + at;
        const uint32_t size = TagDataSizeNBO(header);
        ASSERT_LE(at + PIPE_LINE_TAG_HEADER_SIZE + size, got.size());
        if (size > 0) {
            EXPECT_NE(0u, StoredTagCrc32(header)) << "tag " << tags;
        }
        EXPECT_EQ(0, CalcAndCheckCrc32(header, nullptr, true)) << "tag " << tags;
        at += PIPE_LINE_TAG_HEADER_SIZE + size;
    }
    EXPECT_GT(tags, 10u);

    EXPECT_TRUE(Entries(work).empty()) << "the working folder holds " << Entries(work).begin()->first;
    EXPECT_TRUE(Entries(scratch).empty()) << "the temporary folder holds " << Entries(scratch).begin()->first;
    EXPECT_EQ((std::map<std::string, long long>{{"af.bin", static_cast<long long>(got.size())}}), Entries(outputs));
}

// Damage to a chunk written with CRCs: one data byte changed, or a tag's CRC word lost
// (set to 0, as a tag written without CRCs carries) in the middle of the chunk or in
// its very first tag. Each fails the extract with the CRC error, names the chunk, and
// leaves no output file - while the archive file's earlier chunk had already been
// read and written.
TEST_F(DrReaderTool, DamageToAChunkWrittenWithCrcsFailsTheExtractAndWritesNothing) {
    Backup(true);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
    ASSERT_GE(parts.size(), 2u);
    const int64_t chunkId = parts[1].chunkId;
    const std::vector<vh::test::ScannedTag> tags = TagsOf(chunkId);
    ASSERT_GT(tags.size(), 4u);
    size_t middle = tags.size() / 2;
    while (middle < tags.size() && (tags[middle].header.afile_id != af || tags[middle].data.size() < 200)) {
        ++middle;
    }
    ASSERT_LT(middle, tags.size()) << "no data tag of archive file " << af << " in chunk " << chunkId;
    size_t first = 0;
    while (first < tags.size() && tags[first].data.empty()) ++first;
    ASSERT_LT(first, tags.size());
    const int64_t crcWord = static_cast<int64_t>(kTagDataCrcOffset);

    const struct Case {
        const char* what;
        int64_t at;      // in the chunk file
        size_t count;
        bool zero;       // set to 0 rather than changed
        const char* says;
    } cases[] = {
        {"a data byte in the middle of the chunk", tags[middle].at + PIPE_LINE_TAG_HEADER_SIZE + 150, 1, false,
         "CRC failure on the data"},
        {"the CRC word of a tag in the middle of the chunk", tags[middle].at + crcWord, 4, true, "CRC is missing"},
        {"the CRC word of the chunk's first tag", tags[first].at + crcWord, 4, true, "CRC is missing"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = CopyOfVolume("damaged-" + std::to_string(++n));
        const std::string chunkFile = copy + "/CHUNK_" + std::to_string(chunkId);
        if (c.zero) {
            SetBytes(chunkFile, c.at, std::string(c.count, '\0'));
        } else {
            ChangeBytes(chunkFile, c.at, c.count, 0x5A);
        }
        const std::string out = outputs + "/af-" + std::to_string(n) + ".bin";
        const ToolRun run = Run(Extract(copy, af, out));
        EXPECT_EQ(1, run.exitCode) << run.Describe();
        EXPECT_NE(std::string::npos, run.err.find("cannot read chunk " + std::to_string(chunkId))) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("error 30074 (a tag's data does not match the CRC")) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("nothing was written to " + out)) << run.err;
        EXPECT_TRUE(Entries(outputs).empty()) << "left in the output folder: " << Entries(outputs).begin()->first;
        EXPECT_TRUE(Entries(work).empty());
        EXPECT_TRUE(Entries(scratch).empty());
    }
}

// A volume written without CRCs has none to lose: its chunks extract whole, though
// every tag's CRC word is 0.
TEST_F(DrReaderTool, VolumeWrittenWithoutCrcsExtractsWhole) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t af : spec.archiveFiles) {
        SCOPED_TRACE(af);
        const RestoreOutcome restored = vh::test::RestoreArchiveFile(Job(), af);
        ASSERT_TRUE(restored.Ok()) << restored.Describe();
        const std::string out = outputs + "/af-" + std::to_string(af) + ".bin";
        const ToolRun run = Run(Extract(volume, af, out));
        ASSERT_EQ(0, run.exitCode) << run.Describe();
        EXPECT_TRUE(ReadFile(out) == std::string(restored.bytes.begin(), restored.bytes.end()));
        EXPECT_EQ(0u, StoredTagCrc32(restored.bytes.data()));
    }
}

// A chunk map trailer garbled on the volume: the listing names its file and fails,
// and still lists every other chunk. An archive file whose only record of a chunk was
// that trailer cannot be extracted whole.
TEST_F(DrReaderTool, GarbledChunkMapTrailerIsNamedAndFailsTheListing) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
    ASSERT_GE(parts.size(), 2u);
    const int64_t garbledId = parts.back().chunkId;
    std::set<int64_t> chunks;
    for (const vh::site::ChunkRecord& c : site->Chunks(group.copyId)) {
        if (c.phase == 2) chunks.insert(c.id);
    }
    ASSERT_GE(chunks.size(), 3u);

    const struct Case {
        const char* what;
        std::string bytes;   // written over the start of the trailer
        const char* says;
    } cases[] = {
        {"a chunk id that is no number",
         std::string("CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 65536\nNumberOfArchFilesInChunk 2\nChunkId x\n") + '\0',
         "does not parse"},
        {"a size no trailer has", "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 12\n", "TrailerSize"},
        {"a text that is no record", "GARBAGE", "no record of a kind"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = CopyOfVolume("garbled-" + std::to_string(++n));
        const std::string trailer = copy + "/CHUNKMAP_TRAILER_" + std::to_string(garbledId);
        SetBytes(trailer, 0, c.bytes);

        const ToolRun list = Run("list --volume '" + copy + "'");
        EXPECT_EQ(1, list.exitCode) << list.Describe();
        EXPECT_NE(std::string::npos, list.err.find("[" + trailer + "]")) << list.err;
        EXPECT_NE(std::string::npos, list.err.find(c.says)) << list.err;
        for (int64_t id : chunks) {
            const bool listed = list.out.find("Chunk " + std::to_string(id) + ": volume") != std::string::npos;
            EXPECT_EQ(id != garbledId, listed) << "chunk " << id << "\n" << list.out;
        }
        EXPECT_NE(std::string::npos, list.out.find("1 files not read")) << list.out;

        const std::string out = outputs + "/af-" + std::to_string(n) + ".bin";
        const ToolRun extract = Run(Extract(copy, af, out));
        EXPECT_EQ(1, extract.exitCode) << extract.Describe();
        EXPECT_NE(std::string::npos, extract.err.find("[" + trailer + "]")) << extract.err;
        EXPECT_TRUE(Entries(work).empty());
        EXPECT_TRUE(Entries(scratch).empty());
    }
}

// Errors name what failed and the system's reason; asking for help is no error.
TEST_F(DrReaderTool, ErrorsNameThePathAndTheReasonAndHelpSucceeds) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string missing = here + "/no-such-volume";
    const std::string noFolder = here + "/no-such-folder/af.bin";
    const struct Case {
        std::string arguments;
        int exitCode;
        std::vector<std::string> says;
    } cases[] = {
        {"list --volume '" + missing + "'", 1, {missing, std::strerror(ENOENT)}},
        {Extract(volume, spec.archiveFiles[0], noFolder), 1, {noFolder, std::strerror(ENOENT)}},
        {Extract(volume, 999, outputs + "/none.bin"), 1, {"archive file 999 has no chunk"}},
        {"list --volume '" + volume + "' --block-kb x", 2, {"--block-kb takes a block size in KB", "usage:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = Run(c.arguments);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.Describe();
        for (const std::string& text : c.says) EXPECT_NE(std::string::npos, run.err.find(text)) << run.err;
    }

    for (const char* help : {"--help", "-h", "extract --help"}) {
        SCOPED_TRACE(help);
        const ToolRun run = Run(help);
        EXPECT_EQ(0, run.exitCode) << run.Describe();
        EXPECT_NE(std::string::npos, run.out.find("usage: drreader list --volume DIR")) << run.out;
        EXPECT_EQ("", run.err);
    }
    EXPECT_TRUE(Entries(work).empty());
    EXPECT_TRUE(Entries(scratch).empty());
    EXPECT_TRUE(Entries(outputs).empty());
}

}  // namespace

namespace {

// The extract writes its stream through a temporary file renamed over --out: an --out
// inside a folder the reader reads would replace the volume's own files (its chunk map
// trailer, say). Each such --out is refused before anything is read or written, however
// the path reaches the folder (a name of its own, "..", a link to the folder), for the
// volume folder, a further volume folder of a deduplicated read and a virtual drive's
// folder alike; the volume folder is left byte for byte as it was.
TEST_F(DrReaderTool, AnOutputInsideAFolderItReadsIsRefused) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const int64_t chunkId = site->ArchiveFileChunks(af, group.copyId).front().chunkId;
    const std::string trailer = volume + "/CHUNKMAP_TRAILER_" + std::to_string(chunkId);
    const std::string trailerBytes = ReadFile(trailer);
    ASSERT_FALSE(trailerBytes.empty());
    const std::map<std::string, long long> before = Entries(volume);
    const std::string link = here + "/link-to-volume";
    ASSERT_EQ(0, ::symlink(volume.c_str(), link.c_str()));
    const std::string other = here + "/other-volume";
    const std::string drive = here + "/drive";
    for (const std::string& folder : {other, drive}) ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const std::string volumeName = volume.substr(volume.rfind('/') + 1);

    const struct Case {
        std::string arguments;
        std::string folder;  // named in the refusal
    } cases[] = {
        {Extract(volume, af, trailer), volume},
        {Extract(volume, af, volume + "/extracted.bin"), volume},
        {Extract(volume, af, volume + "/../" + volumeName + "/extracted.bin"), volume},
        {Extract(volume, af, link + "/extracted.bin"), volume},
        {Extract(link, af, volume + "/extracted.bin"), link},
        {Extract(volume, af, outputs + "/../link-to-volume/CHUNKMAP_TRAILER_" + std::to_string(chunkId)), volume},
        {Extract(volume, af, other + "/extracted.bin") + " --dedup --other-volume '" + other + "'", other},
        {"extract --drive 'vtape:" + drive + "' --media-type 1 --archive-file 1 --out '" + drive + "/medium.img'",
         drive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = Run(c.arguments);
        EXPECT_EQ(1, run.exitCode) << run.Describe();
        EXPECT_NE(std::string::npos, run.err.find("lies inside " + c.folder)) << run.err;
        EXPECT_EQ(before, Entries(volume)) << "the volume folder changed";
        EXPECT_TRUE(ReadFile(trailer) == trailerBytes) << "the chunk map trailer changed";
        EXPECT_TRUE(Entries(other).empty());
        EXPECT_TRUE(Entries(drive).empty());
    }
    // An --out beside the volume folder, whose name only begins like it, does not lie
    // inside the volume folder; it lies inside the site's folder, though, where nothing
    // is written: refused as that.
    const std::string beside = volume + "-extracted.bin";
    const ToolRun besideRun = Run(Extract(volume, af, beside));
    EXPECT_EQ(1, besideRun.exitCode) << besideRun.Describe();
    EXPECT_EQ(std::string::npos, besideRun.err.find("lies inside " + volume)) << besideRun.err;
    EXPECT_NE(std::string::npos, besideRun.err.find("lies inside the site folder " + site->Folder())) << besideRun.err;
    EXPECT_NE(0, ::access(beside.c_str(), F_OK));
    // Outside every folder it reads and outside the site, the stream is written.
    const std::string outside = outputs + "/extracted.bin";
    const ToolRun run = Run(Extract(volume, af, outside));
    EXPECT_EQ(0, run.exitCode) << run.Describe();
    EXPECT_EQ(0, std::remove(outside.c_str()));
    EXPECT_TRUE(Entries(work).empty());
    EXPECT_TRUE(Entries(scratch).empty());
}

// At its default level the reader writes no log line of the library on standard error:
// what it prints there is its own messages. --log-level brings the library's lines.
TEST_F(DrReaderTool, TheDefaultLevelPrintsNoLogLines) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const std::string out = outputs + "/af.bin";
    for (const std::string& arguments : {"list --volume '" + volume + "'", Extract(volume, af, out)}) {
        SCOPED_TRACE(arguments);
        const ToolRun quiet = Run(arguments);
        EXPECT_EQ(0, quiet.exitCode) << quiet.Describe();
        std::istringstream lines(quiet.err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(0u, line.rfind("drreader: ", 0)) << "a line that is not the reader's own: " << line;
        }
        const ToolRun chatty = Run(arguments + " --log-level 1");
        EXPECT_EQ(0, chatty.exitCode) << chatty.Describe();
        EXPECT_NE(std::string::npos, chatty.err.find("[DM_BASE")) << chatty.err;
        std::remove(out.c_str());
    }
}

}  // namespace

// The chunk map trailer of the chunk where an archive file ends marks it as ended
// (IsArchFileClosed 1), and no other does. The extract exits 0 only when it read that
// mark; with the last chunks of the archive file gone it says which chunks it lacks and
// fails, where it used to print a note and exit 0 as for a whole archive file.
TEST_F(DrReaderTool, OnlyTheChunkWhereAnArchiveFileEndsMarksItsEnd) {
    Backup(true);
    ASSERT_FALSE(HasFatalFailure());
    for (const uint32_t af : spec.archiveFiles) {
        const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
        ASSERT_GE(parts.size(), 3u);
        for (size_t k = 0; k < parts.size(); ++k) {
            const std::string trailer = ReadFile(volume + "/CHUNKMAP_TRAILER_" + std::to_string(parts[k].chunkId));
            const std::string block = "ArchFileId " + std::to_string(af) + "\nIsArchFileClosed ";
            const size_t at = trailer.find(block);
            ASSERT_NE(std::string::npos, at) << "chunk " << parts[k].chunkId;
            EXPECT_EQ(k + 1 == parts.size() ? '1' : '0', trailer[at + block.size()])
                << "archive file " << af << ", chunk " << k + 1 << " of " << parts.size();
        }
        const ToolRun extract = Run(Extract(volume, af, outputs + "/whole-" + std::to_string(af)));
        EXPECT_EQ(0, extract.exitCode) << extract.Describe();
        EXPECT_EQ(std::string::npos, extract.err.find("marked as its end")) << extract.Describe();
    }

    // The last one, two or all but one of the chunks of an archive file gone.
    const uint32_t af = spec.archiveFiles[0];
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
    for (const size_t gone : {size_t{1}, size_t{2}, parts.size() - 1}) {
        SCOPED_TRACE("the last " + std::to_string(gone) + " chunks gone");
        const std::string copy = CopyOfVolume("lost-" + std::to_string(gone));
        for (size_t k = parts.size() - gone; k < parts.size(); ++k) {
            for (const char* prefix : {"/CHUNK_", "/CHUNKMAP_TRAILER_"})
                ASSERT_EQ(0, std::remove((copy + prefix + std::to_string(parts[k].chunkId)).c_str()));
        }
        const ToolRun extract = Run(Extract(copy, af, outputs + "/cut-" + std::to_string(gone)));
        EXPECT_NE(0, extract.exitCode) << extract.Describe();
        const size_t kept = parts.size() - gone;
        EXPECT_NE(std::string::npos, extract.err.find("the chunks after chunk " + std::to_string(parts[kept - 1].seqNo) +
                                                      " of it (chunk id " + std::to_string(parts[kept - 1].chunkId)))
            << extract.Describe();
    }
}

namespace {

// Reads a FIFO in a thread of its own until its writer closes it, or, when none came,
// until Finish. Its read end is open from the start (so a writer's open does not wait)
// and stays on the FIFO it opened, whatever later takes the FIFO's name.
class FifoReader {
public:
    explicit FifoReader(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), m_thread([this] { Read(); }) {}
    ~FifoReader() { Finish(); }
    std::string Finish() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return m_bytes;
    }
    bool opened() const { return m_fd >= 0; }

private:
    void Read() {
        if (m_fd < 0) return;
        char buffer[65536];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            const bool stopping = m_stop.load();
            ::poll(&p, 1, stopping ? 0 : 20);
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                m_bytes.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // 0: the writer closed it (or none came); -1 EAGAIN: nothing yet.
            if ((n == 0 && (p.revents & POLLHUP) != 0) || stopping) return;
        }
    }

    int m_fd;
    std::string m_bytes;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

mode_t KindOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

// --out replaces a regular file only. A FIFO and standard output into a pipe (a
// character device would go the same way) are written to as streams and stay what they
// were; a folder, a socket and a link (to a FIFO here) are refused before anything is
// read, and stay as they were too. Nothing of the run is left beside them.
TEST_F(DrReaderTool, AnOutputThatIsNoRegularFileIsWrittenAsAStreamOrRefused) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(ExtractedStream(af, expected));

    const std::string targets = here + "/targets";
    ASSERT_EQ(0, ::mkdir(targets.c_str(), 0700));
    const std::string fifo = targets + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string linkToFifo = targets + "/link-to-fifo";
    ASSERT_EQ(0, ::symlink(fifo.c_str(), linkToFifo.c_str()));
    const std::string folder = targets + "/folder";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    // A socket's name must be short: bound by a path relative to the working folder.
    const std::string socketName = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                   "/targets/socket";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketName.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketName.c_str(), socketName.size());
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address)) << std::strerror(errno);
    const std::string socketPath = here + "/targets/socket";
    const std::string piped = outputs + "/piped.bin";

    const struct Case {
        const char* what;
        std::string out;
        mode_t kind;          // what --out is, before and after
        int exitCode;
        const char* says;     // on stderr
        bool fifoGets;        // the FIFO's reader gets the stream
        bool pipeGets;        // the pipe gets it
    } cases[] = {
        {"a FIFO", fifo, S_IFIFO, 0, "bytes written to", true, false},
        // A link is followed nowhere, a FIFO's no more than a file's.
        {"a link to a FIFO", linkToFifo, S_IFLNK, 1, "is a link", false, false},
        {"standard output into a pipe", "/dev/stdout", S_IFLNK, 0, "bytes written to /dev/stdout", false, true},
        {"a folder", folder, S_IFDIR, 1, "is a folder", false, false},
        {"a socket", socketPath, S_IFSOCK, 1, "is a socket", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FifoReader reader(fifo);
        ASSERT_TRUE(reader.opened());
        const ToolRun run = Run(Extract(volume, af, c.out), c.pipeGets ? piped : std::string());
        const std::string fromFifo = reader.Finish();
        EXPECT_EQ(c.exitCode, run.exitCode) << run.Describe();
        // The closing summary stays off the stream: on standard error when that is
        // standard output.
        EXPECT_NE(std::string::npos, (c.pipeGets ? run.err : run.out + run.err).find(c.says)) << run.Describe();
        EXPECT_EQ(c.kind, KindOf(c.out)) << c.out << " is not what it was";
        EXPECT_TRUE(fromFifo == (c.fifoGets ? expected : std::string())) << fromFifo.size() << " bytes from the FIFO";
        if (c.pipeGets) {
            EXPECT_TRUE(ReadFile(piped) == expected) << ReadFile(piped).size() << " bytes through the pipe";
            std::remove(piped.c_str());
        }
        EXPECT_EQ(S_IFIFO, KindOf(fifo));
        EXPECT_EQ(S_IFLNK, KindOf("/dev/stdout")) << "/dev/stdout is no link any more";
        EXPECT_EQ((std::map<std::string, long long>{
                      {"fifo", 0}, {"folder", -1}, {"link-to-fifo", static_cast<long long>(fifo.size())}, {"socket", 0}}),
                  Entries(targets));
        EXPECT_TRUE(Entries(outputs).empty());
        EXPECT_TRUE(Entries(work).empty());
    }
    ::close(sock);
}

}  // namespace

namespace {

// What the reader prints names paths from its command line and texts from the media:
// a name made to clear the screen and forge a line comes out escaped on standard error,
// in a failure and in a refusal alike.
TEST_F(DrReaderTool, NamesReachStandardErrorEscaped) {
    const std::string evil = here + "/evil\x1b[2J\nforged line";
    ASSERT_EQ(0, ::mkdir(evil.c_str(), 0700));
    const struct Case {
        std::string arguments;
        int exitCode;
    } cases[] = {
        {"list --volume '" + evil + "/no-volume'", 1},
        {"extract --volume '" + evil + "' --archive-file 1 --out '" + evil + "'", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = Run(c.arguments);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.Describe();
        EXPECT_EQ(std::string::npos, run.err.find('\x1b')) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find("\nforged line")) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("evil\\x1B[2J\\nforged line")) << run.err;
    }
}

}  // namespace

namespace {

// --out follows no link in its last component: a link another user put in a sticky
// folder anyone may write (as /tmp is), naming a file of the user who extracts, is
// refused, naming it, and the file stays as it was; so is any other link. A descriptor
// the caller opened (/dev/stdout, /dev/fd/N, /proc/self/fd/N) takes the stream as it was
// opened, a file opened for appending keeping what it held, and the closing summary
// goes to standard error.
TEST_F(DrReaderTool, OutputLinksAreRefusedAndDescriptorsTakeTheStreamAsOpened) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(ExtractedStream(af, expected));

    const vh::test::OtherUser nobody = vh::test::Nobody();
    std::string sticky;
    ASSERT_NO_FATAL_FAILURE(StickyFolder(nobody, "sticky", sticky));
    const std::string precious = here + "/precious";
    std::ofstream(precious) << "root's own";
    ASSERT_EQ(0, ::chmod(precious.c_str(), 0600));
    const struct LinkCase {
        const char* what;
        std::string link;
        std::string to;
    } links[] = {
        {"another user's link in a sticky folder, to a file of the one who extracts", sticky + "/out.bin", precious},
        {"a dangling link", sticky + "/dangling.bin", here + "/nowhere.bin"},
        {"a link to a file of one's own", sticky + "/own.bin", here + "/own.bin"},
    };
    std::ofstream(here + "/own.bin") << "own";
    for (const LinkCase& c : links) {
        SCOPED_TRACE(c.what);
        // Planted by the other user where the machine has one.
        const auto plant = [&] { return ::symlink(c.to.c_str(), c.link.c_str()) == 0 ? 0 : 1; };
        ASSERT_EQ(0, nobody.unavailable.empty() ? vh::test::AsUser(nobody, plant) : plant());
        const auto before = Entries(here);
        const std::string held = ReadFile(c.to);
        const ToolRun run = Run(Extract(volume, af, c.link));
        EXPECT_EQ(1, run.exitCode) << run.Describe();
        EXPECT_NE(std::string::npos, run.err.find("--out " + c.link + " is a link (to " + c.to + ")")) << run.Describe();
        EXPECT_EQ(S_IFLNK, KindOf(c.link));
        EXPECT_EQ(held, ReadFile(c.to)) << c.to << " was changed";
        EXPECT_EQ(before, Entries(here));
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(precious.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    const std::string kept = "what the file held\n";
    const std::string appended = outputs + "/appended.bin";
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const struct DescriptorCase {
        std::string out;
        std::string redirections;  // of the tool's own descriptors
        bool stdoutIsTheFile;
    } descriptors[] = {
        {"/dev/stdout", ">> '" + appended + "'", true},
        {"/dev/fd/1", ">> '" + appended + "'", true},
        {"/proc/self/fd/1", ">> '" + appended + "'", true},
        {"/dev/fd/3", "3>> '" + appended + "' > '" + outputs + "/stdout.txt'", false},
    };
    for (const DescriptorCase& c : descriptors) {
        SCOPED_TRACE(c.out);
        std::ofstream(appended, std::ios::binary) << kept;
        const std::string err = outputs + "/stderr.txt";
        const std::string command = "cd '" + work + "' && env -u VARNHOLD_SITE TMPDIR='" + scratch + "' '" + tool +
                                    "' " + Extract(volume, af, c.out) + " " + c.redirections + " 2> '" + err + "'";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err);
        const std::string got = ReadFile(appended);
        EXPECT_TRUE(got == kept + expected) << got.size() << " bytes, " << kept.size() + expected.size() << " expected; "
                                            << (got.compare(0, kept.size(), kept) == 0 ? "" : "what it held is gone");
        EXPECT_NE(std::string::npos, ReadFile(err).find("bytes written to " + c.out)) << ReadFile(err);
        if (!c.stdoutIsTheFile) {
            EXPECT_EQ("", ReadFile(outputs + "/stdout.txt"));
        }
        for (const std::string& f : {appended, err, outputs + "/stdout.txt"}) std::remove(f.c_str());
        EXPECT_TRUE(Entries(outputs).empty());
        EXPECT_TRUE(Entries(work).empty());
    }
}

// An extract ended by SIGTERM, SIGINT or SIGHUP while it writes leaves neither its
// temporary output beside --out nor anything in the temporary folder (its scan of the
// volume folder). The extract is held there by the tests' hold point: its output open,
// the walk done.
TEST_F(DrReaderTool, AnExtractEndedByASignalLeavesNoTemporaryOutputOrScan) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string hold = here + "/hold";
    const std::string out = outputs + "/out.bin";
    const std::string err = here + "/stderr.txt";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        ASSERT_EQ(0, ::mkfifo(hold.c_str(), 0600));
        const int holdFd = ::open(hold.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holdFd, 0);
        const std::string af = std::to_string(spec.archiveFiles[0]);
        // Its write end stays open in the extract until it ends: a hang-up says it ended.
        int alive[2];
        ASSERT_EQ(0, ::pipe2(alive, O_CLOEXEC));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::dup2(alive[1], 9) < 0 || ::fcntl(9, F_SETFD, 0) != 0) ::_exit(126);
            for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errFd < 0 || ::dup2(errFd, 2) < 0 || ::dup2(errFd, 1) < 0 || ::chdir(work.c_str()) != 0) ::_exit(126);
            ::unsetenv("VARNHOLD_SITE");
            ::setenv("TMPDIR", scratch.c_str(), 1);
            ::setenv("VH_DRREADER_TEST_HOLD", hold.c_str(), 1);
            ::execl(tool.c_str(), tool.c_str(), "extract", "--volume", volume.c_str(), "--archive-file", af.c_str(),
                    "--out", out.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(alive[1]);
        // Waits for the hold; an extract that never gets there ends by itself.
        pollfd p[2] = {{holdFd, POLLIN, 0}, {alive[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        char byte = 0;
        const bool held = (p[0].revents & POLLIN) != 0 && ::read(holdFd, &byte, 1) == 1 && byte == 'h';
        ::close(alive[0]);
        EXPECT_TRUE(held) << "the extract did not stop at the hold point: " << ReadFile(err);
        if (held) {
            bool temporary = false;
            for (const auto& e : Entries(outputs)) temporary = temporary || e.first.rfind("out.bin.", 0) == 0;
            EXPECT_TRUE(temporary) << "no temporary output while the extract writes";
        }
        ASSERT_EQ(0, ::kill(pid, sig));
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status << ": " << ReadFile(err);
        EXPECT_NE(std::string::npos, ReadFile(err).find(std::string("drreader: stopped by ") +
                                                        (sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP")))
            << ReadFile(err);
        ::close(holdFd);
        std::remove(hold.c_str());
        EXPECT_TRUE(Entries(outputs).empty()) << Entries(outputs).size() << " files left beside --out";
        EXPECT_TRUE(Entries(scratch).empty()) << Entries(scratch).size() << " entries left in the temporary folder";
        EXPECT_TRUE(Entries(work).empty());
    }
}

// A folder above volume folders (a mount path, the folder of its volumes, the site's
// folder) is no volume folder: list and extract refuse it alike, naming the volume
// folders below it, where a listing used to walk them all and an extract to find
// nothing. A volume folder, and a copy of one under another name, are read as before.
TEST_F(DrReaderTool, ListAndExtractAgreeOnAFolderAboveVolumeFolders) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string af = std::to_string(spec.archiveFiles[0]);
    const std::string volumes = volume.substr(0, volume.find_last_of('/'));
    const std::string mountPath = volumes.substr(0, volumes.find_last_of('/'));
    const std::string copy = CopyOfVolume("copy");
    const struct Case {
        std::string folder;
        bool refused;
    } cases[] = {
        {mountPath, true}, {volumes, true}, {mountPath.substr(0, mountPath.find_last_of('/')), true},
        {volume, false},   {copy, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const ToolRun list = Run("list --volume '" + c.folder + "'");
        const ToolRun extract = Run(Extract(c.folder, spec.archiveFiles[0], outputs + "/out.bin"));
        if (c.refused) {
            for (const ToolRun* run : {&list, &extract}) {
                EXPECT_EQ(1, run->exitCode) << run->Describe();
                EXPECT_NE(std::string::npos, run->err.find("--volume " + c.folder + " is no volume folder: it holds the "
                                                           "volume folders " + volume))
                    << run->Describe();
            }
            EXPECT_EQ("", list.out);
            EXPECT_TRUE(Entries(outputs).empty());
        } else {
            EXPECT_EQ(0, list.exitCode) << list.Describe();
            EXPECT_EQ(0, extract.exitCode) << extract.Describe();
            std::remove((outputs + "/out.bin").c_str());
        }
    }
}

}  // namespace

namespace {

// The tool started in a process of its own, as Run starts it (no site, the test's
// working and temporary folders), its standard output and error into files.
struct StartedTool {
    pid_t pid = -1;
    std::string out, err;
    // Waits for it to end: its exit status, -1 when a signal ended it.
    int Wait(int* signal = nullptr) const {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -2;
        if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

class DrReaderOutput : public DrReaderTool {
protected:
    StartedTool Start(const std::vector<std::string>& arguments, const std::string& name,
                      const std::map<std::string, std::string>& environment = {}) {
        StartedTool t;
        t.out = outputs + "/../" + name + ".stdout";
        t.err = outputs + "/../" + name + ".stderr";
        const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
        std::vector<std::string> args = {tool};
        args.insert(args.end(), arguments.begin(), arguments.end());
        t.pid = ::fork();
        if (t.pid == 0) {
            for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int outFd = ::open(t.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int errFd = ::open(t.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 || ::chdir(work.c_str()) != 0)
                ::_exit(126);
            ::unsetenv("VARNHOLD_SITE");
            ::setenv("TMPDIR", scratch.c_str(), 1);
            for (const auto& e : environment) ::setenv(e.first.c_str(), e.second.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
        return t;
    }
    std::vector<std::string> ExtractArgs(const std::string& folder, uint32_t af, const std::string& out) {
        return {"extract", "--volume", folder, "--archive-file", std::to_string(af), "--out", out};
    }
};

// A FIFO or a character device at --out takes the stream only when it is the caller's
// own. One that another user made in a folder anyone may write (a sticky folder, as /tmp
// is) is refused before anything is read, and whoever reads it gets no byte; the
// caller's own FIFO there takes the stream as before.
TEST_F(DrReaderOutput, AnotherUsersFifoOrDeviceAtOutGetsNothing) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(ExtractedStream(af, expected));
    std::string sticky;
    ASSERT_NO_FATAL_FAILURE(StickyFolder(nobody, "sticky", sticky));
    const std::string theirs = sticky + "/theirs.fifo";
    ASSERT_EQ(0, vh::test::AsUser(nobody, [&] { return ::mkfifo(theirs.c_str(), 0666) == 0 ? 0 : 1; }));
    const std::string own = sticky + "/own.fifo";
    ASSERT_EQ(0, ::mkfifo(own.c_str(), 0600));
    // A device like /dev/null, given to the other user.
    const std::string device = sticky + "/their-device";
    ASSERT_EQ(0, ::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3))) << std::strerror(errno);
    ASSERT_EQ(0, ::chown(device.c_str(), nobody.uid, nobody.gid));
    const struct Case {
        const char* what;
        std::string out;
        bool taken;
    } cases[] = {
        {"another user's FIFO", theirs, false},
        {"another user's character device", device, false},
        {"the caller's own FIFO", own, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FifoReader> reader;
        if (KindOf(c.out) == S_IFIFO) reader.reset(new FifoReader(c.out));
        const ToolRun run = Run(Extract(volume, af, c.out));
        const std::string got = reader ? reader->Finish() : std::string();
        if (c.taken) {
            EXPECT_EQ(0, run.exitCode) << run.Describe();
            EXPECT_TRUE(got == expected) << got.size() << " bytes";
        } else {
            EXPECT_EQ(1, run.exitCode) << run.Describe();
            EXPECT_NE(std::string::npos, run.err.find("--out " + c.out + " is a ")) << run.Describe();
            EXPECT_NE(std::string::npos, run.err.find("of another user (uid " + std::to_string(nobody.uid) + ")"))
                << run.Describe();
            EXPECT_EQ(0u, got.size()) << "the other user read the stream";
        }
        EXPECT_EQ(KindOf(c.out), c.out == device ? static_cast<mode_t>(S_IFCHR) : static_cast<mode_t>(S_IFIFO));
    }
    EXPECT_TRUE(Entries(work).empty());
}

// A link planted at --out while the extract runs (after its start, before or while it
// writes) is never followed and never replaced: the extract fails naming it, says
// nothing was written, its standard output gets no byte of the stream, and the file the
// link names stays as it was. Planted by the other user in a sticky folder where the
// machine has one. Delays cover the walk, the open and the write.
TEST_F(DrReaderOutput, ALinkPlantedAtOutAfterTheStartIsNeverFollowed) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(ExtractedStream(af, expected));
    const vh::test::OtherUser nobody = vh::test::Nobody();
    std::string sticky;
    ASSERT_NO_FATAL_FAILURE(StickyFolder(nobody, "sticky", sticky));
    const std::string precious = here + "/precious";
    const std::string held = "root's own\n";
    int plantedWhileRunning = 0;
    for (int delayMs : {0, 2, 5, 10, 15, 20, 25, 30, 40, 60, 80, 120}) {
        SCOPED_TRACE("planted after " + std::to_string(delayMs) + " ms");
        std::ofstream(precious, std::ios::trunc) << held;
        const std::string out = sticky + "/out-" + std::to_string(delayMs) + ".bin";
        const StartedTool tool = Start(ExtractArgs(volume, af, out), "late-link");
        ASSERT_GT(tool.pid, 0);
        ::usleep(static_cast<useconds_t>(delayMs) * 1000);
        const auto plant = [&] { return ::symlink(precious.c_str(), out.c_str()) == 0 ? 0 : 1; };
        const bool planted = (nobody.unavailable.empty() ? vh::test::AsUser(nobody, plant) : plant()) == 0;
        siginfo_t info{};
        const bool running = ::waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             info.si_pid == 0;
        const int rc = tool.Wait();
        const std::string out1 = ReadFile(tool.out), err = ReadFile(tool.err);
        EXPECT_TRUE(ReadFile(precious) == held) << "the file the link names was changed";
        if (!planted) {
            // The extract had put the stream in place already.
            EXPECT_EQ(0, rc) << err;
            EXPECT_EQ(S_IFREG, KindOf(out));
            EXPECT_TRUE(ReadFile(out) == expected);
            std::remove(out.c_str());
            continue;
        }
        if (running) ++plantedWhileRunning;
        EXPECT_EQ(S_IFLNK, KindOf(out)) << "the link was replaced";
        EXPECT_NE(0, rc) << "exit 0 with a link at --out\nstdout:\n" << out1.size() << " bytes\nstderr:\n" << err;
        EXPECT_EQ(std::string::npos, err.find("written to " + out)) << err;
        EXPECT_EQ(std::string::npos, out1.find("written to " + out)) << out1;
        EXPECT_TRUE(out1.empty()) << out1.size() << " bytes on standard output";
        EXPECT_NE(std::string::npos, err.find("--out " + out)) << err;
        std::remove(out.c_str());
        for (const auto& e : Entries(sticky)) ADD_FAILURE() << "left in the sticky folder: " << e.first;
    }
    EXPECT_GT(plantedWhileRunning, 0) << "no link was planted while an extract ran";
    EXPECT_TRUE(Entries(work).empty());
}

// The stream's place is held by device and inode, whatever path reaches it: through a
// bind mount of a mount path (this site's, or any other's) an --out into a volume folder
// is refused, a committed chunk's file and the volume folder staying as they were; so is
// one into a site's folder through a bind mount of it.
TEST_F(DrReaderOutput, AnOutputThroughABindMountOfAVolumeOrSiteFolderIsRefused) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const std::string copy = CopyOfVolume("copy");
    const std::string volumes = volume.substr(0, volume.find_last_of('/'));
    const std::string mountPath = volumes.substr(0, volumes.find_last_of('/'));
    const std::string volumeName = volume.substr(volume.find_last_of('/') + 1);
    const std::string volumesName = volumes.substr(volumes.find_last_of('/') + 1);
    const int64_t chunkId = site->ArchiveFileChunks(af, group.copyId).front().chunkId;
    const std::string trailerName = "CHUNKMAP_TRAILER_" + std::to_string(chunkId);
    const std::string trailerBytes = ReadFile(volume + "/" + trailerName);
    const auto before = Entries(volume);
    const std::string boundMountPath = here + "/bound-mount-path";
    const std::string boundSite = here + "/bound-site";
    for (const std::string& f : {boundMountPath, boundSite}) ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
    if (::mount(mountPath.c_str(), boundMountPath.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not allowed here (" << std::strerror(errno) << ")";
    }
    const bool siteBound = ::mount(site->Folder().c_str(), boundSite.c_str(), nullptr, MS_BIND, nullptr) == 0;
    const std::string inVolume = boundMountPath + "/" + volumesName + "/" + volumeName;
    const struct Case {
        std::string out;
        std::string says;
    } cases[] = {
        {inVolume + "/" + trailerName, "lies inside the volume folder " + inVolume},
        {inVolume + "/extracted.bin", "lies inside the volume folder " + inVolume},
        {boundSite + "/extracted.bin", "lies inside the site folder " + boundSite},
    };
    for (const Case& c : cases) {
        if (!siteBound && c.out.compare(0, boundSite.size(), boundSite) == 0) continue;
        SCOPED_TRACE(c.out);
        const ToolRun run = Run(Extract(copy, af, c.out));
        EXPECT_EQ(1, run.exitCode) << run.Describe();
        EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.Describe();
        EXPECT_TRUE(ReadFile(volume + "/" + trailerName) == trailerBytes) << "a committed chunk's file was replaced";
        EXPECT_EQ(before, Entries(volume));
    }
    if (siteBound) {
        EXPECT_EQ(0, ::umount2(boundSite.c_str(), MNT_DETACH));
    }
    EXPECT_EQ(0, ::umount2(boundMountPath.c_str(), MNT_DETACH));
    if (!siteBound) GTEST_SKIP() << "the site folder could not be bound; its case was not run";
}

// Only a site that the caller could have made makes a folder a site's: an empty site.db
// that another user put into a shared folder does not stop an --out there, one owned by
// the caller (or by root) does.
TEST_F(DrReaderOutput, OnlyASiteDatabaseTheCallerCouldHaveMadeMakesASiteFolder) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const struct Case {
        const char* what;
        bool byOtherUser;
        bool refused;
    } cases[] = {
        {"another user's empty site.db", true, false},
        {"the caller's own site.db", false, true},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string shared;
        ASSERT_NO_FATAL_FAILURE(StickyFolder(nobody, "shared" + std::to_string(k++), shared));
        const std::string db = shared + "/site.db";
        const auto make = [&] {
            const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
        };
        ASSERT_EQ(0, c.byOtherUser ? vh::test::AsUser(nobody, make) : make());
        const std::string out = shared + "/out.bin";
        const ToolRun run = Run(Extract(volume, af, out));
        if (c.refused) {
            EXPECT_EQ(1, run.exitCode) << run.Describe();
            EXPECT_NE(std::string::npos, run.err.find("lies inside the site folder " + shared)) << run.Describe();
            EXPECT_NE(0, ::access(out.c_str(), F_OK));
        } else {
            EXPECT_EQ(0, run.exitCode) << run.Describe();
            EXPECT_EQ(S_IFREG, KindOf(out));
        }
    }
}

// An extract stopped by SIGINT, SIGTERM or SIGHUP at any moment of its first 80 ms (as
// it starts, makes its temporary folder, walks, opens its output) leaves neither a
// temporary output beside --out nor anything in the temporary folder. On a fast machine an
// extract ends well within 80 ms, so the signals fall within three quarters of the time four
// extracts run at once take there: most of them then land while an extract still runs.
TEST_F(DrReaderOutput, AnExtractStoppedInItsFirstMomentsLeavesNoTemporaryOutput) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(ExtractedStream(af, expected));
    // Four at a time, each with its own output folder and temporary folder.
    constexpr int kAtOnce = 4;
    std::string outs[kAtOnce], temps[kAtOnce];
    for (int k = 0; k < kAtOnce; ++k) {
        outs[k] = outputs + "/" + std::to_string(k);
        temps[k] = scratch + "/" + std::to_string(k);
        ASSERT_EQ(0, ::mkdir(outs[k].c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(temps[k].c_str(), 0700));
    }
    int windowUs = 80000;
    int64_t fastestUs = windowUs;
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        StartedTool whole[kAtOnce];
        for (int k = 0; k < kAtOnce; ++k) {
            whole[k] = Start(ExtractArgs(volume, af, outs[k] + "/out.bin"), "whole" + std::to_string(k),
                             {{"TMPDIR", temps[k]}});
            ASSERT_GT(whole[k].pid, 0);
        }
        for (int k = 0; k < kAtOnce; ++k) ASSERT_EQ(0, whole[k].Wait()) << ReadFile(whole[k].err);
        const auto tookUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
        fastestUs = std::min<int64_t>(fastestUs, tookUs);
        for (int k = 0; k < kAtOnce; ++k) {
            ASSERT_EQ(expected, ReadFile(outs[k] + "/out.bin"));
            std::remove((outs[k] + "/out.bin").c_str());
        }
    }
    // Three quarters of the fastest round: the extracts of a round do not all end at its end.
    windowUs = static_cast<int>(std::clamp<int64_t>(fastestUs * 3 / 4, 1000, windowUs));
    std::mt19937 random(20261216);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    int stopped = 0;
    for (int i = 0; i < 200 && !HasFailure(); i += kAtOnce) {
        struct Try {
            StartedTool tool;
            int sig;
            int delayUs;
        } tries[kAtOnce];
        for (int k = 0; k < kAtOnce; ++k) {
            tries[k].sig = signals[(i + k) % 3];
            tries[k].delayUs = static_cast<int>(random() % static_cast<unsigned>(windowUs + 1));
        }
        const auto started = std::chrono::steady_clock::now();
        for (int k = 0; k < kAtOnce; ++k) {
            tries[k].tool = Start(ExtractArgs(volume, af, outs[k] + "/out.bin"), "stopped" + std::to_string(k),
                                  {{"TMPDIR", temps[k]}});
            ASSERT_GT(tries[k].tool.pid, 0);
        }
        // Each signal at its own moment after the start of its extract.
        std::vector<int> order = {0, 1, 2, 3};
        std::sort(order.begin(), order.end(), [&](int x, int y) { return tries[x].delayUs < tries[y].delayUs; });
        for (int k : order) {
            std::this_thread::sleep_until(started + std::chrono::microseconds(tries[k].delayUs));
            ::kill(tries[k].tool.pid, tries[k].sig);
        }
        for (int k = 0; k < kAtOnce; ++k) {
            SCOPED_TRACE("try " + std::to_string(i + k) + ": " + ::strsignal(tries[k].sig) + " after " +
                         std::to_string(tries[k].delayUs) + " us");
            int by = 0;
            const int rc = tries[k].tool.Wait(&by);
            // Ended by the signal, or by the exit status that stands for it when the
            // signal raised again could not end the process (as under a sanitizer that
            // takes signals over).
            if (by == tries[k].sig || rc == 128 + tries[k].sig) ++stopped;
            const std::string out = outs[k] + "/out.bin";
            for (const auto& e : Entries(outs[k])) {
                // Complete under its name: the signal came after the extract had finished it.
                if (e.first == "out.bin" && ReadFile(out) == expected) continue;
                ADD_FAILURE() << "left beside --out: " << e.first << " (exit " << rc << ", signal " << by << ")";
            }
            for (const auto& e : Entries(temps[k])) {
                // The thread sanitizer's runtime keeps a file of its own in TMPDIR for each
                // process, which a process ended by a signal cannot remove.
                if (e.first.rfind("tsan.rodata.", 0) == 0) continue;
                ADD_FAILURE() << "left in the temporary folder: " << e.first;
            }
            std::remove(out.c_str());
        }
    }
    EXPECT_GT(stopped, 100) << "too few extracts were stopped by the signal (signals within " << windowUs << " us)";
}

// The tests' hold point speaks only through a FIFO of the caller's own: a link put in
// the FIFO's place (exchanged with it again and again while extracts run) gets no byte,
// whatever moment the exchange falls on.
TEST_F(DrReaderOutput, TheTestHoldWritesNoByteThroughALink) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const std::string hold = here + "/hold";
    const std::string aside = here + "/aside";
    const std::string victim = here + "/victim";
    std::ofstream(victim, std::ios::trunc).flush();
    ASSERT_EQ(0, ::mkfifo(hold.c_str(), 0600));
    // Both ends held by the test: opening the FIFO never waits, and a byte is always
    // there for the extract's read-back.
    const int fifo = ::open(hold.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(0, ::symlink(victim.c_str(), aside.c_str()));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop.load()) {
            int queued = 0;
            if (::ioctl(fifo, FIONREAD, &queued) == 0 && queued == 0) (void)!::write(fifo, "g", 1);
            ::usleep(200);
        }
    });
    std::thread exchanger([&] {
        while (!stop.load()) ::renameat2(AT_FDCWD, hold.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < 12 && ReadFile(victim).empty(); ++i) {
        const StartedTool tool = Start(ExtractArgs(volume, af, outputs + "/out.bin"), "hold",
                                       {{"VH_DRREADER_TEST_HOLD", hold}});
        ASSERT_GT(tool.pid, 0);
        EXPECT_EQ(0, tool.Wait()) << ReadFile(tool.err);
        std::remove((outputs + "/out.bin").c_str());
    }
    stop.store(true);
    feeder.join();
    exchanger.join();
    ::close(fifo);
    EXPECT_EQ("", ReadFile(victim)) << "the hold wrote through a link";
}

// A virtual drive's path that names a folder which is no drive's (a tape site's
// tape_media, where its slots' media lie, or an empty folder) is refused by list and
// extract alike, naming the way to read such a medium, and nothing is written there.
TEST_F(DrReaderOutput, ADriveFolderThatIsNoDrivesIsRefusedAndGetsNothing) {
    const std::string slots = here + "/tape_media";
    const std::string empty = here + "/empty";
    for (const std::string& f : {slots, empty}) ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
    std::ofstream(slots + "/medium_1.img") << std::string(4096, 'm');
    for (const std::string& folder : {slots, empty}) {
        const auto before = Entries(folder);
        for (const std::string& command : {std::string("list"), std::string("extract --archive-file 1 --out '") +
                                                                      outputs + "/out.bin'"}) {
            SCOPED_TRACE(folder + ": " + command);
            const ToolRun run = Run(command + " --drive 'vtape:" + folder + "' --media-type 1");
            EXPECT_EQ(1, run.exitCode) << run.Describe();
            EXPECT_NE(std::string::npos, run.err.find("--drive vtape:" + folder + " names no virtual drive's folder"))
                << run.Describe();
            EXPECT_NE(std::string::npos, run.err.find("copy it as medium.img into a new folder")) << run.Describe();
            EXPECT_EQ(before, Entries(folder));
            EXPECT_TRUE(Entries(outputs).empty());
        }
    }
}

// A folder that other users may write without the sticky bit is no place for --out:
// any of them could put a link or a file of theirs under the temporary output's name
// before it takes the output's, or in the output's own place. The extract is refused
// before anything is read and nothing is written there; a sticky folder (as /tmp) and a
// folder of the caller's own take the stream.
TEST_F(DrReaderOutput, AFolderOthersMayWriteWithoutTheStickyBitIsRefused) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(ExtractedStream(af, expected));
    vh::test::LetOtherUsersIn();
    ASSERT_EQ(0, ::chmod(here.c_str(), 0711));
    const struct Case {
        const char* folder;
        mode_t mode;
        bool theirGroup;
        bool taken;
    } cases[] = {
        {"open", 0777, false, false},
        {"group-open", 0770, true, false},
        {"others-write", 0703, false, false},
        {"sticky", 01777, false, true},
        {"own", 0755, false, true},
        {"group-read", 0750, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = here + "/" + c.folder;
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chown(folder.c_str(), 0, c.theirGroup ? nobody.gid : 0));
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
        const std::string out = folder + "/out.bin";
        const ToolRun run = Run(Extract(volume, af, out));
        if (c.taken) {
            EXPECT_EQ(0, run.exitCode) << run.Describe();
            EXPECT_TRUE(ReadFile(out) == expected);
            continue;
        }
        EXPECT_EQ(1, run.exitCode) << run.Describe();
        EXPECT_NE(std::string::npos, run.err.find("--out " + out + " lies in the folder " + folder +
                                                  ", which other users may write without the sticky bit"))
            << run.Describe();
        EXPECT_TRUE(Entries(folder).empty()) << "the refused extract wrote into the folder";
    }
}

// The output's folder is held by a walk that passes no folder another user controls:
// --out in a folder another user owns (0755, or 1777 whose sticky bit does not bind its
// owner) is refused, for that user may exchange the temporary output with a link of
// their own before it takes its name; so is --out in a folder of root's that lies in a
// folder another user owns or others may write without the sticky bit (the folder may
// be moved aside and one of theirs put in its place), and a path through another user's
// link. Each is refused before anything is read, nothing is written, and the file the
// link names stays as it was; root's folder in a sticky folder of root's takes the stream.
TEST_F(DrReaderOutput, AnOutputFolderAnotherUserControlsOnTheWayIsRefused) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(ExtractedStream(af, expected));
    vh::test::LetOtherUsersIn();
    ASSERT_EQ(0, ::chmod(here.c_str(), 0711));
    struct Folder {
        bool theirs;
        mode_t mode;
    };
    const struct Case {
        const char* name;
        Folder outer;        // here/name
        bool inner;          // --out in root's here/name/mine (0755), else in here/name
        bool throughLink;    // --out reached through nobody's link here/name/via -> here/name/mine
        const char* says;    // "" : taken
        const char* names;   // the folder or link named, relative to here/name
    } cases[] = {
        {"theirs-0755", {true, 0755}, false, false, "which belongs to another user (user ", ""},
        {"theirs-1777", {true, 01777}, false, false, "which belongs to another user (user ", ""},
        {"root-in-open", {false, 0777}, true, false, "the path passes the folder ", ""},
        {"root-in-theirs", {true, 0755}, true, false, "the path passes the folder ", ""},
        {"root-in-theirs-sticky", {true, 01777}, true, false, "the path passes the folder ", ""},
        {"their-link", {false, 0755}, true, true, "the path passes the link ", "/via"},
        {"root-in-sticky", {false, 01777}, true, false, "", ""},
        {"own", {false, 0755}, false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outer = here + "/" + c.name;
        ASSERT_EQ(0, ::mkdir(outer.c_str(), 0700));
        std::string folder = outer;
        if (c.inner) {
            folder = outer + "/mine";
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        }
        std::string out = folder + "/out.bin";
        if (c.throughLink) {
            const std::string via = outer + "/via";
            ASSERT_EQ(0, ::symlink(folder.c_str(), via.c_str()));
            ASSERT_EQ(0, ::lchown(via.c_str(), nobody.uid, nobody.gid));
            out = via + "/out.bin";
        }
        ASSERT_EQ(0, ::chown(outer.c_str(), c.outer.theirs ? nobody.uid : 0, c.outer.theirs ? nobody.gid : 0));
        ASSERT_EQ(0, ::chmod(outer.c_str(), c.outer.mode));
        const ToolRun run = Run(Extract(volume, af, out));
        if (*c.says == '\0') {
            EXPECT_EQ(0, run.exitCode) << run.Describe();
            EXPECT_TRUE(ReadFile(folder + "/out.bin") == expected);
            continue;
        }
        EXPECT_EQ(1, run.exitCode) << run.Describe();
        EXPECT_NE(std::string::npos, run.err.find(c.says + (*c.names != '\0' ? outer + c.names : std::string())))
            << run.Describe();
        EXPECT_NE(std::string::npos, run.err.find("--out " + out)) << run.Describe();
        EXPECT_EQ(std::string::npos, run.out.find("written to")) << run.Describe();
        EXPECT_NE(0, ::access((folder + "/out.bin").c_str(), F_OK)) << "the refused extract wrote its output";
        for (const auto& e : Entries(folder)) ADD_FAILURE() << "left in " << folder << ": " << e.first;
    }
}

// A site's folder is known for what it is wherever a bind mount shows one of its folders,
// also when drreader runs without a site at hand (as the disaster-recovery reading runs
// it): --out into a bind mount of the site's registry, onto its settings file or beside
// it, is refused, naming the site's folder, and the registry stays as it was.
TEST_F(DrReaderOutput, AnOutputThroughABindMountOfASitesFolderIsRefusedWithoutASite) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const std::string registry = site->Folder() + "/registry";
    const std::string settings = registry + "/Varnhold";
    if (::access(settings.c_str(), F_OK) != 0) std::ofstream(settings) << "settings\n";
    const std::string held = ReadFile(settings);
    const auto before = Entries(registry);
    const std::string bound = here + "/bound-registry";
    ASSERT_EQ(0, ::mkdir(bound.c_str(), 0700));
    if (::mount(registry.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not allowed here (" << std::strerror(errno) << ")";
    }
    for (const std::string& out : {bound + "/Varnhold", bound + "/extracted.bin"}) {
        SCOPED_TRACE(out);
        const ToolRun run = Run(Extract(volume, af, out));
        EXPECT_EQ(1, run.exitCode) << run.Describe();
        EXPECT_NE(std::string::npos, run.err.find("lies inside the site folder " + site->Folder())) << run.Describe();
        EXPECT_TRUE(ReadFile(settings) == held) << "the site's settings file was replaced";
        EXPECT_EQ(before, Entries(registry));
    }
    EXPECT_EQ(0, ::umount2(bound.c_str(), MNT_DETACH));
}

// The temporary output is held by what was written: one moved away while the extract
// writes, with a link (or another file) put under its name, never takes the output's
// name; the extract fails saying so, the file the link names stays as it was, and what
// was put there is left as it is.
TEST_F(DrReaderOutput, ATemporaryOutputReplacedBeforeTheRenameIsNotKept) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const std::string precious = here + "/precious";
    const std::string held = "root's own\n";
    const struct Case {
        const char* what;
        bool link;  // else a file
    } cases[] = {{"a link", true}, {"a file", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(precious, std::ios::trunc) << held;
        const std::string hold = here + "/hold.fifo";
        ASSERT_EQ(0, ::mkfifo(hold.c_str(), 0600));
        const int holdFd = ::open(hold.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holdFd, 0);
        const std::string out = outputs + "/out.bin";
        const StartedTool tool = Start(ExtractArgs(volume, af, out), "swapped-temp", {{"VH_DRREADER_TEST_HOLD", hold}});
        ASSERT_GT(tool.pid, 0);
        bool isHeld = false;
        for (int waited = 0; !isHeld && waited < 120000; waited += 10) {
            pollfd p{holdFd, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) {
                char byte = 0;
                isHeld = ::read(holdFd, &byte, 1) == 1 && byte == 'h';
            }
        }
        ASSERT_TRUE(isHeld) << ReadFile(tool.err);
        std::string temp;
        for (const auto& e : Entries(outputs)) {
            if (e.first.compare(0, 8, "out.bin.") == 0) temp = outputs + "/" + e.first;
        }
        ASSERT_FALSE(temp.empty()) << "no temporary output beside --out";
        ASSERT_EQ(0, std::rename(temp.c_str(), (here + "/moved-away").c_str()));
        if (c.link) {
            ASSERT_EQ(0, ::symlink(precious.c_str(), temp.c_str()));
        } else {
            std::ofstream(temp) << "another file";
        }
        const int go = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(go, 0);
        ASSERT_EQ(1, ::write(go, "g", 1));
        const int rc = tool.Wait();
        ::close(go);
        ::close(holdFd);
        const std::string err = ReadFile(tool.err);
        EXPECT_NE(0, rc) << err;
        EXPECT_NE(std::string::npos, err.find("the temporary output " + temp + " was moved or replaced")) << err;
        EXPECT_EQ(std::string::npos, ReadFile(tool.out).find("written to")) << ReadFile(tool.out);
        EXPECT_EQ(0u, KindOf(out)) << "--out took what was put under the temporary name";
        EXPECT_EQ(c.link ? static_cast<mode_t>(S_IFLNK) : static_cast<mode_t>(S_IFREG), KindOf(temp))
            << "what was put under the temporary name was removed";
        EXPECT_TRUE(ReadFile(precious) == held) << "the file the link names was changed";
        std::remove(temp.c_str());
        std::remove(hold.c_str());
        std::remove((here + "/moved-away").c_str());
    }
}

// A tape site's media folder is known by its slot images wherever it is seen: through a
// bind mount (whose way up never passes the site's folder) an --out onto a slot image is
// refused and the image stays as it was; so is one into any folder of the current site
// seen through a bind mount.
TEST_F(DrReaderOutput, AnOutputThroughABindMountOfASitesMediaFolderIsRefused) {
    Backup(false);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = spec.archiveFiles[0];
    const std::string media = here + "/tapesite/tape_media";
    ASSERT_EQ(0, ::mkdir((here + "/tapesite").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(media.c_str(), 0700));
    const std::string image(8192, 'm');
    std::ofstream(media + "/medium_1.img") << image;
    const std::string siteKept = site->Folder() + "/kept-by-the-site";
    ASSERT_EQ(0, ::mkdir(siteKept.c_str(), 0700));
    const std::string boundMedia = here + "/bound-media";
    const std::string boundKept = here + "/bound-kept";
    for (const std::string& f : {boundMedia, boundKept}) ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
    if (::mount(media.c_str(), boundMedia.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not allowed here (" << std::strerror(errno) << ")";
    }
    ASSERT_EQ(0, ::mount(siteKept.c_str(), boundKept.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    const struct Case {
        std::string out;
        bool withSite;
        std::string says;
    } cases[] = {
        {boundMedia + "/medium_1.img", false, "lies inside the media folder " + boundMedia + " of a tape site"},
        {boundMedia + "/extracted.bin", false, "lies inside the media folder " + boundMedia + " of a tape site"},
        {boundKept + "/extracted.bin", true, "lies inside the folder " + siteKept + " of the site"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::map<std::string, std::string> environment;
        if (c.withSite) environment["VARNHOLD_SITE"] = site->Folder();
        const StartedTool tool = Start(ExtractArgs(volume, af, c.out), "bound-media", environment);
        ASSERT_GT(tool.pid, 0);
        const int rc = tool.Wait();
        const std::string err = ReadFile(tool.err);
        EXPECT_EQ(1, rc) << err;
        EXPECT_NE(std::string::npos, err.find(c.says)) << err;
        EXPECT_TRUE(ReadFile(media + "/medium_1.img") == image) << "the slot image was replaced";
        EXPECT_EQ(1u, Entries(media).size());
        EXPECT_TRUE(Entries(siteKept).empty());
    }
    EXPECT_EQ(0, ::umount2(boundKept.c_str(), MNT_DETACH));
    EXPECT_EQ(0, ::umount2(boundMedia.c_str(), MNT_DETACH));
}

}  // namespace
