// A tape restores only from the medium the site wrote, and a backup appends only where
// the site's own data end. A medium that is not the one the site labelled for the volume
// (another site's, another medium of this site, a blank one, a relabelled one) is refused
// at mount, for restore and for append, with the label expected and the one found. A
// tape whose files moved (a chunk swapped, duplicated or missing, or an older copy of the
// medium that ends before the chunk) fails the restore of
// the chunk that is not where the site wrote it, saying that a wrong or moved medium is
// loaded, and never hands out another chunk's bytes. An append whose medium holds files
// after the site's last one that a job of the site did not leave there when it died, or
// whose last file is not the site's own, is refused and writes nothing; what a dead job
// of the site left (its files never counted, a record torn where it stopped) is written
// over where the site's records name it; a record the drive cannot read, with nothing
// after it, is no proof of whose it is. On the virtual drive, and on tgt's tape over
// iSCSI.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/base/TlException.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/ScsiTransport.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/site/SiteTapeDrives.h"
#include "tests/support/VirtualTapeFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMediumOnBench.h"
#include "tests/support/TapeMoverFixture.h"
#include "tests/support/TempSite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

const std::string kWrongMedium = "a wrong or moved medium is loaded";

StreamSpec Job1(uint64_t seed = 81) {
    StreamSpec spec;
    spec.seed = seed;
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 1536 * 1024;
    return spec;
}
StreamSpec Job2() {
    StreamSpec spec;
    spec.seed = 82;
    spec.archiveFiles = {201, 202};
    spec.bytesPerArchiveFile = 768 * 1024;
    return spec;
}

// Lays `files` down on the tape of `devicePath` from its beginning (what lay beyond is
// gone), as records of the lengths they had.
void WriteWholeTape(const std::string& devicePath, const std::vector<TapeFileImage>& files) {
    try {
        UXScsiTarget target(devicePath);
        ASSERT_TRUE(target.isOpen()) << target.getOpenError();
        TlTapePT tape(target);
        unsigned char sense[32];
        for (int k = 0; k < 3 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        tape.setBlockSize(0);
        tape.rewind();
        for (const TapeFileImage& f : files) {
            for (const std::vector<uint8_t>& r : f.records) tape.write(r.data(), int(r.size()));
            if (f.marked) tape.writeFileMark();
        }
        tape.rewind();
    } catch (const TlException& e) {
        ADD_FAILURE() << "writing the tape in " << devicePath << ": " << e.formatError();
    }
}

// The label the site wrote on a volume's medium.
vh::site::TapeLabel LabelOf(vh::site::Site& site, int volumeId) {
    vh::site::TapeLabel label;
    EXPECT_TRUE(vh::site::TapeLabelOf(site.db(), volumeId, label)) << "volume " << volumeId;
    return label;
}
std::string LabelText(const vh::site::TapeLabel& label) {
    return "VolId " + std::to_string(label.volId) + " CreateTime " + std::to_string(label.createTime);
}

// Media that are not the one the site labelled for volume 1, put where it was.
enum class Stranger { OtherSite, OtherMediumOfSite, Blank, Relabelled };

// The tape after jobs 1 and 2 with its files rearranged, the label kept: files[0] is
// the label, then chunk and trailer files in pairs.
// OlderCopy: the medium as it was before the second backup (a copy taken then, loaded in
// its place): the second backup's chunks lie beyond its end.
enum class Move { SwapFirstTwoChunks, DuplicateFirstChunk, LoseFirstChunk, OlderCopy };

// What drreader finds on volume 1's medium after job 1.
enum class DrTape {
    Intact,
    LabelNotKept,
    OtherSite,
    RelabelledOverOldData,
    RelabelledSameVolume,
    SwappedChunks,
    SwappedChunkFiles,
    DuplicatedChunk
};

// drreader `arguments` with the site in VARNHOLD_SITE or without any; its exit status, its
// output in `out`.
int RunIdentityDrReader(const std::string& arguments, bool withSite, std::string& out) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string command = "timeout -s KILL 120 " + std::string(withSite ? "" : "env -u VARNHOLD_SITE ") + "'" +
                                tool + "' " + arguments + " > drreader.txt 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in("drreader.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out = text.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What lies around the append point after job 1 when job 2 comes.
enum class Around { ChunkAndTrailerFollow, EmptyFileFollows, LastTrailerOfAnotherMedium };

// What a job of the site that died after job 1 left after the site's last counted file.
enum class Leftover {
    ChunkFile,          // its first chunk file, closed by its mark, never counted
    TrailerFile,        // its first chunk counted, the chunk's trailer file never counted
    ChunkCutInARecord,  // its first chunk file, the image ending inside the chunk's last record
    FirstRecordCut,     // its first chunk file, the image ending inside the chunk's first record
};
StreamSpec Job3() {
    StreamSpec spec;
    spec.seed = 83;
    spec.archiveFiles = {301, 302};
    spec.bytesPerArchiveFile = 768 * 1024;
    return spec;
}

// Who wrote the files after the site's last counted file that the drive cannot read.
enum class Writer {
    DeadJob,             // a job of the site that died before they were counted
    DeadJobNotRecorded,  // the same, the site's records of its chunk lost (records older than the medium)
    OtherHost,           // another host (copies of a chunk file and its trailer file, with their marks)
};
// What of that job is not counted.
enum class Uncounted {
    Chunk,            // its chunk file
    Trailer,          // the trailer file of its chunk (the chunk file counted)
    ChunkAndTrailer,  // both (the count of the chunk file lost as well, as a power cut may lose it)
};
enum class Damage {
    ReadErrorOnFirst,  // the drive answers the READ of the first file's first record with a MEDIUM ERROR
    ReadErrorOnLast,   // the same for the last file's first record (a later READ)
    CutInFirstRecord,  // the tape ends inside the last file's first record
};
// A MEDIUM ERROR the drive answers while an append reads the file before its append
// point: on the READ of that file's first record or on the SPACE onto it, `times` times
// (-1: for as long as the fault stays).
struct BeforeAppendFault {
    const char* name;
    uint8_t opcode;
    int after;  // commands of that kind before the one that fails: the label's READ, the SPACE to the append point
    int times;
    const char* says;  // what the refusal of a fault that stays says besides the error
};
void PrintTo(const BeforeAppendFault& f, std::ostream* os) { *os << f.name; }

enum class Outcome {
    WrittenOver,         // the next backup writes over the files and appends
    RefusedAtDamage,     // refused naming the read error and its mark; the volume not marked full
    RefusedUnnamedFile,  // refused: a readable file of the site's that the records do not name; not full
    RefusedOthersFile,   // refused: a readable file that is not the site's; the volume marked full
};
struct TornCase {
    const char* name;
    Writer writer;
    Uncounted uncounted;
    Damage damage;
    Outcome outcome;
};
void PrintTo(const TornCase& tc, std::ostream* os) { *os << tc.name; }

template <class Library>
class MediumIdentity : public Library {
protected:
    using Library::kClient;
    using Library::kJobId;

    void SetUp() override {
        Library::SetUp();
        if (::testing::Test::IsSkipped()) return;
        vh::test::AddArchiveFiles(*this->site, this->Job(), Job1().archiveFiles);
        vh::test::AddArchiveFiles(*this->site, this->Job(), Job2().archiveFiles);
        vh::test::AddArchiveFiles(*this->site, this->Job(), Job3().archiveFiles);
    }

    bool Tgt() const { return std::is_same<Library, vh::test::TgtTapeMoverTest>::value; }

    // Runs job 1; the volume it wrote.
    int BackUpJob1() {
        const vh::test::BackupOutcome done = vh::test::RunBackup(this->Job(), Job1());
        EXPECT_TRUE(done.Ok()) << done.Describe();
        const std::vector<int> written = vh::test::WrittenTapeVolumes(*this->site, this->lib);
        EXPECT_EQ(1u, written.size());
        return written.empty() ? 0 : written[0];
    }

    // Hands the tape of a volume's medium to `edit` (a device path), wherever the medium
    // is: a virtual medium on a bench drive of the test's own, then back in its slot; a
    // LUN as it is.
    void EditMedium(int volumeId, const std::function<void(const std::string&)>& edit) {
        const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*this->site, volumeId);
        if (!facts.devicePath.empty()) {
            edit(facts.devicePath);
            return;
        }
        const vh::test::VirtualTape bench = vh::test::LoadMediumOnBench(*this->site, volumeId, this->temp->path("bench"));
        edit(bench.path());
        vh::test::PutMediumBack(*this->site, volumeId, bench);
    }
    std::vector<TapeFileImage> Files(int volumeId) {
        std::vector<TapeFileImage> files;
        EditMedium(volumeId, [&](const std::string& path) { files = vh::test::ReadWholeTape(path); });
        return files;
    }

    // Another site made like this one, in a child process, backs up a job of the same
    // archive files and sizes (other bytes). On a LUN it is made on `lun` (and labels it
    // anew); with virtual drives its first medium is copied to `imageOut`.
    void MakeOtherSite(const std::string& lun, const std::string& imageOut) {
        // Two sites that number their volumes alike and label in the same second write the
        // same label: the label's CreateTime tells them apart a second later.
        const vh::site::TapeLabel own = LabelOf(*this->site, this->lib.tape.volumeIds[0]);
        while (int64_t(std::time(nullptr)) <= own.createTime) ::usleep(20000);
        const vh::test::ChildResult child = vh::test::RunInChild([&](std::string& report) {
            vh::test::TempSite other;
            other.SetNumber("Varnhold", "DataMoverDoNotStartMonitoringThread", 1);
            other.SetNumber("Varnhold", "DMMBCHUNKSIZE", 1);
            std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
            vh::site::TapeSiteLibrarySpec spec;
            spec.library.name = "OtherLib";
            spec.library.mediaType = 1;
            spec.library.blockSizeKB = 64;
            if (lun.empty()) {
                spec.library.drivePaths = {"vtape:" + other.path("drive1")};
                spec.library.media = 1;
            } else {
                spec.library.drivePaths = {"iscsi-drive-1"};
                spec.media.resize(1);
                spec.media[0].devicePath = lun;
            }
            const vh::site::TapeSiteLibrary lib = vh::site::AddTapeSiteLibrary(*site, spec);
            vh::site::JobSpec job;
            job.jobId = kJobId;
            job.opType = 1;
            job.client = kClient;
            site->AddJob(job);
            vh::test::MoverJob mover;
            mover.mediaGroupId = lib.group.mediaGroupId;
            mover.copyId = lib.group.copyId;
            mover.jobId = kJobId;
            mover.client = kClient;
            vh::test::AddArchiveFiles(*site, mover, Job1().archiveFiles);
            const vh::test::BackupOutcome done = vh::test::RunBackup(mover, Job1(991));
            report = done.Describe();
            if (!done.Ok()) return 1;
            if (!imageOut.empty()) {
                std::error_code ec;
                std::filesystem::copy_file(vh::site::TapeVolume(*site, lib.tape.volumeIds[0]).image, imageOut,
                                           std::filesystem::copy_options::overwrite_existing, ec);
                if (ec) {
                    report = "copying the other site's medium: " + ec.message();
                    return 1;
                }
            }
            site.reset();
            vh::site::Site::CloseCurrent();
            return 0;
        });
        ASSERT_TRUE(child.Ok()) << child.Describe();
    }

    // The medium of `volume` becomes another site's medium 1: on a LUN the other site
    // labels it anew and writes its backup there, else its medium takes this one's slot.
    void PutOtherSitesMediumInPlace(int volume) {
        const std::string image = this->temp->path("other_site_medium.img");
        const std::string lun = this->Tgt() ? vh::site::TapeVolume(*this->site, volume).devicePath : std::string();
        ASSERT_NO_FATAL_FAILURE(this->MakeOtherSite(lun, lun.empty() ? image : std::string()));
        if (lun.empty()) {
            std::error_code ec;
            std::filesystem::copy_file(image, vh::site::TapeVolume(*this->site, volume).image,
                                       std::filesystem::copy_options::overwrite_existing, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
    }

    // A restore of each of job 1's archive files is refused naming `found`.
    void ExpectRestoreRefused(const std::string& expected, const std::string& found) {
        for (uint32_t af : Job1().archiveFiles) {
            SCOPED_TRACE(af);
            const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(this->Job(), af);
            ASSERT_FALSE(got.Ok()) << "restored from another medium";
            EXPECT_EQ(TAPEFS_ERR_WRONG_MEDIUM, got.errorCode) << got.Describe();
            EXPECT_NE(std::string::npos, got.errorText.find(expected)) << got.errorText;
            EXPECT_NE(std::string::npos, got.errorText.find(found)) << got.errorText;
            EXPECT_NE(std::string::npos, got.errorText.find(kWrongMedium)) << got.errorText;
        }
    }

    // What the medium holds: a virtual medium's image byte for byte (a torn one too), a
    // LUN's files.
    std::string MediumContent(int volumeId) {
        std::string content;
        EditMedium(volumeId, [&](const std::string& path) {
            if (path.compare(0, 6, "vtape:") == 0) {
                std::ifstream in(path.substr(6) + "/" + vh::scsi::VirtualTapeDrive::kImageFile, std::ios::binary);
                EXPECT_TRUE(in.good()) << "no image in " << path;
                std::stringstream bytes;
                bytes << in.rdbuf();
                content = bytes.str();
                return;
            }
            for (const TapeFileImage& f : vh::test::ReadWholeTape(path)) {
                for (const std::vector<uint8_t>& r : f.records)
                    content.append(std::to_string(r.size())).append(":").append(r.begin(), r.end());
                content += f.marked ? "mark;" : "end;";
            }
        });
        return content;
    }

    // A backup of `spec` (job 2's) is refused with a text holding each of `words`, and the
    // tape is as it was.
    void ExpectAppendRefused(int volumeId, const std::vector<std::string>& words, const StreamSpec& spec = Job2()) {
        const std::string before = MediumContent(volumeId);
        const vh::test::BackupOutcome refused = vh::test::RunBackup(this->Job(), spec);
        ASSERT_FALSE(refused.Ok()) << "appended";
        EXPECT_EQ(TAPEFS_ERR_WRONG_MEDIUM, refused.errorCode) << refused.Describe();
        for (const std::string& w : words) EXPECT_NE(std::string::npos, refused.errorText.find(w)) << refused.errorText;
        EXPECT_TRUE(before == MediumContent(volumeId)) << "the refused append wrote to the tape";
    }

    void LabelRefusal(Stranger stranger) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), Job1());
        const vh::site::TapeLabel own = LabelOf(*this->site, volume);
        std::string found;
        switch (stranger) {
        case Stranger::OtherSite: {
            ASSERT_NO_FATAL_FAILURE(this->PutOtherSitesMediumInPlace(volume));
            found = "found the label VolId ";
            break;
        }
        case Stranger::OtherMediumOfSite: {
            const int second = this->lib.tape.volumeIds[1];
            std::vector<TapeFileImage> files = this->Files(second);
            this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
            found = "found the label " + LabelText(LabelOf(*this->site, second));
            break;
        }
        case Stranger::Blank: {
            this->EditMedium(volume, [&](const std::string& path) {
                UXScsiTarget target(path);
                TlTapePT tape(target);
                unsigned char sense[32];
                for (int k = 0; k < 3 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
                }
                tape.rewind();
                tape.writeFileMark();  // what is left: one empty file, then the end of data
                tape.rewind();
            });
            found = "found an empty first file";
            break;
        }
        case Stranger::Relabelled: {
            // The same volume id, labelled again later: a medium written over by a relabel.
            std::vector<TapeFileImage> files = this->Files(volume);
            ASSERT_FALSE(files.empty());
            std::string text(files[0].records[0].begin(), files[0].records[0].end());
            const std::string from = "CreateTime " + std::to_string(own.createTime);
            const std::string to = "CreateTime " + std::to_string(own.createTime + 1);
            ASSERT_NE(std::string::npos, text.find(from));
            text.replace(text.find(from), from.size(), to);
            files[0].records[0].assign(text.begin(), text.end());
            this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
            found = "found the label VolId " + std::to_string(own.volId) + " CreateTime " +
                    std::to_string(own.createTime + 1);
            break;
        }
        }
        const std::string expected = "expected the label " + LabelText(own);
        this->ExpectRestoreRefused(expected, found);
        this->ExpectAppendRefused(volume, {expected, found, kWrongMedium});
        EXPECT_FALSE(vh::site::TapeVolume(*this->site, volume).full) << "a wrong medium says nothing of the volume";
    }

    // drreader walks volume 1's medium (as `tape` made it) on a machine without the
    // site's records, and with the site: the label is held against the site's labels,
    // every chunk header and chunk map trailer against the label and each other.
    void DrReaderWalk(DrTape tape) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        const vh::site::TapeLabel own = LabelOf(*this->site, volume);
        std::vector<TapeFileImage> files = this->Files(volume);
        ASSERT_GE(files.size(), 5u);
        // What each run says: without the site, with it.
        std::vector<std::string> bare, sited;
        bool bareFails = true, sitedFails = true;
        switch (tape) {
        case DrTape::Intact:
            bareFails = sitedFails = false;
            break;
        case DrTape::LabelNotKept:
            // A volume labelled before the site kept its labels.
            this->site->db().Exec("DELETE FROM tape_labels WHERE volume_id = ?", {volume});
            bareFails = sitedFails = false;
            sited = {"this site kept no label of its volume " + std::to_string(volume)};
            break;
        case DrTape::OtherSite: {
            // A whole medium of another site is sound by itself: only the site tells it is
            // not its own.
            ASSERT_NO_FATAL_FAILURE(this->PutOtherSitesMediumInPlace(volume));
            bareFails = false;
            sited = {"is not one this site labelled", "this site labelled no medium VolId", kWrongMedium};
            break;
        }
        case DrTape::RelabelledOverOldData: {
            // Labelled for another volume, the files of the old one still behind the label.
            std::string text(files[0].records[0].begin(), files[0].records[0].end());
            const std::string from = "VolId " + std::to_string(own.volId) + " ";
            const int other = own.volId + 1000;
            ASSERT_NE(std::string::npos, text.find(from));
            text.replace(text.find(from), from.size(), "VolId " + std::to_string(other) + " ");
            files[0].records[0].assign(text.begin(), text.end());
            this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
            bare = {"was written on volume " + std::to_string(own.volId) + ", not on volume " + std::to_string(other)};
            sited = {"this site labelled no medium VolId " + std::to_string(other), kWrongMedium};
            break;
        }
        case DrTape::RelabelledSameVolume: {
            // Labelled again for the same volume: its files agree with the label, which only
            // the site can tell from the one it wrote.
            std::string text(files[0].records[0].begin(), files[0].records[0].end());
            const std::string from = "CreateTime " + std::to_string(own.createTime);
            ASSERT_NE(std::string::npos, text.find(from));
            text.replace(text.find(from), from.size(), "CreateTime " + std::to_string(own.createTime + 1));
            files[0].records[0].assign(text.begin(), text.end());
            this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
            bareFails = false;
            sited = {"expected the label " + LabelText(own) + ", found the label VolId " + std::to_string(own.volId) +
                         " CreateTime " + std::to_string(own.createTime + 1),
                     kWrongMedium};
            break;
        }
        case DrTape::SwappedChunks:
            std::swap(files[1], files[3]);
            std::swap(files[2], files[4]);
            this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
            bare = {"the chunk at file mark 2 ", "was written at file mark 4: it was moved"};
            break;
        case DrTape::DuplicatedChunk:
            files[3] = files[1];
            files[4] = files[2];
            this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
            bare = {"the chunk at file mark 4 ", "was written at file mark 2: it was moved"};
            break;
        case DrTape::SwappedChunkFiles:
            std::swap(files[1], files[3]);
            this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
            bare = {"the chunk at file mark 2 holds chunk 2 of archive file ", "at file mark 3 does not describe: a chunk was moved"};
            break;
        }
        if (sited.empty()) sited = bare;
        // The tape goes to a drive that has held no medium before (a LUN stays where it is).
        const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*this->site, volume);
        const std::string path = !facts.devicePath.empty()
                                     ? facts.devicePath
                                     : vh::test::LoadMediumOnBench(*this->site, volume, this->temp->path("drmachine")).path();
        {
            for (bool withSite : {false, true}) {
                SCOPED_TRACE(withSite ? "with the site" : "without a site");
                const bool fails = withSite ? sitedFails : bareFails;
                const std::vector<std::string>& words = withSite ? sited : bare;
                const std::string drive = "--drive '" + path + "' --media-type 1";
                std::string out;
                EXPECT_EQ(fails ? 1 : 0, RunIdentityDrReader("list " + drive, withSite, out)) << out;
                for (const std::string& w : words) EXPECT_NE(std::string::npos, out.find(w)) << w << "\n" << out;
                ::unlink("extracted.bin");
                EXPECT_EQ(fails ? 1 : 0, RunIdentityDrReader("extract " + drive + " --archive-file 101 --out extracted.bin",
                                                     withSite, out))
                    << out;
                for (const std::string& w : words) EXPECT_NE(std::string::npos, out.find(w)) << w << "\n" << out;
                EXPECT_EQ(!fails, std::ifstream("extracted.bin").good()) << out;
            }
        }
    }

    void MovedFiles(Move move) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        const size_t firstFiles = move == Move::OlderCopy ? this->Files(volume).size() : 0;
        const vh::test::BackupOutcome second = vh::test::RunBackup(this->Job(), Job2());
        ASSERT_TRUE(second.Ok()) << second.Describe();
        std::vector<TapeFileImage> files = this->Files(volume);
        ASSERT_GE(files.size(), 5u);
        switch (move) {
        case Move::SwapFirstTwoChunks:
            std::swap(files[1], files[3]);
            std::swap(files[2], files[4]);
            break;
        case Move::DuplicateFirstChunk:
            files[3] = files[1];
            files[4] = files[2];
            break;
        case Move::LoseFirstChunk:
            files.erase(files.begin() + 1, files.begin() + 3);
            break;
        case Move::OlderCopy:
            ASSERT_LT(firstFiles, files.size());
            files.resize(firstFiles);
            break;
        }
        this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });

        size_t refused = 0;
        for (const StreamSpec& spec : {Job1(), Job2()}) {
            const std::map<uint32_t, vh::test::StreamBuilder> streams = vh::test::GenerateStreams(spec);
            for (uint32_t af : spec.archiveFiles) {
                SCOPED_TRACE(af);
                const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(this->Job(), af);
                if (got.Ok()) {
                    EXPECT_EQ("", vh::test::FirstDifference(streams.at(af).Tags(), got)) << "wrong bytes restored";
                    continue;
                }
                ++refused;
                EXPECT_EQ(TAPEFS_ERR_WRONG_MEDIUM, got.errorCode) << got.Describe();
                EXPECT_NE(std::string::npos, got.errorText.find(kWrongMedium)) << got.errorText;
                EXPECT_NE(std::string::npos, got.errorText.find("of volume " + std::to_string(volume))) << got.errorText;
            }
        }
        EXPECT_GT(refused, 0u) << "every archive file restored from a tape whose files moved";
    }

    void AppendPoint(Around around) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        std::vector<TapeFileImage> files = this->Files(volume);
        ASSERT_GE(files.size(), 3u);
        std::string words;
        switch (around) {
        case Around::ChunkAndTrailerFollow:
            // Another host's job appended where the site's data end.
            files.push_back(files[1]);
            files.push_back(files[2]);
            words = "files follow file mark " + std::to_string(files.size() - 2);
            break;
        case Around::EmptyFileFollows: {
            TapeFileImage empty;
            empty.marked = true;
            files.push_back(empty);
            words = "files follow file mark " + std::to_string(files.size() - 1);
            break;
        }
        case Around::LastTrailerOfAnotherMedium: {
            // The trailer names another medium: the tape is another's copy of this one.
            std::vector<uint8_t>& trailer = files.back().records[0];
            std::string text(trailer.begin(), trailer.end());
            const std::string key = "\nuniqueMediaIdString ";
            const size_t at = text.find(key);
            ASSERT_NE(std::string::npos, at);
            const size_t value = at + key.size();
            ASSERT_NE('\n', text[value]) << "the site gives every medium an id of its own";
            for (size_t k = value; text[k] != '\n'; ++k) text[k] = text[k] == 'a' ? 'b' : 'a';
            trailer.assign(text.begin(), text.end());
            words = "is not the last one this site wrote on this medium";
            break;
        }
        }
        this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
        this->ExpectAppendRefused(volume, {words});
        EXPECT_TRUE(vh::site::TapeVolume(*this->site, volume).full) << "the volume is not to be appended to again";
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), Job1());
    }

    // Another host appended `foreign` files (copies of job 1's chunk and trailer files,
    // with their marks) after the site's last file, and the drive answers the first READ
    // after the append point with a MEDIUM ERROR: a read error with readable data after it
    // is no torn end, so the append fails naming it, writes nothing, and the volume is not
    // marked full.
    void ReadErrorBeforeReadableFiles(size_t foreign) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        std::vector<TapeFileImage> files = this->Files(volume);
        ASSERT_GE(files.size(), 3u);
        const size_t appendPoint = files.size();
        for (size_t k = 0; k < foreign; ++k) files.push_back(files[1 + k % 2]);
        this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
        // The READs before the append point: the label, and the trailer before it.
        this->Drive(0).FailWithSense(0x08, vh::test::VirtualTape::FixedSense(3, 0x11, 0x00), kReadsBeforeAppendPoint);
        this->ExpectAppendRefused(volume, {"files follow file mark " + std::to_string(appendPoint),
                                           "could not be read", "a read error there is no torn end",
                                           "is not marked full"});
        vh::site::ClearScsiFaults(*this->site, "");
        EXPECT_FALSE(vh::site::TapeVolume(*this->site, volume).full) << "a read error marks the volume full";
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), Job1());
    }
    static constexpr int kReadsBeforeAppendPoint = 2;

    // A job of the site died after job 1 having opened its chunk after job 1's files (the
    // site's records name it), and another host then wrote `foreign` files there (copies
    // of job 1's chunk and trailer files, with their marks). The drive answers the READ at
    // the append point and the SPACE over the mark after it with a MEDIUM ERROR once
    // each: a space that failed once is no proof that nothing readable follows, so the
    // append writes nothing, names the read error, and leaves the volume open.
    void SpaceErrorAfterReadError(size_t foreign) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        const std::vector<TapeFileImage> job1Files = this->Files(volume);
        ASSERT_GE(job1Files.size(), 3u);
        this->LeaveDeadJobsFiles(volume, 1);
        const size_t appendPoint = size_t(vh::site::TapeVolume(*this->site, volume).numFiles);
        ASSERT_EQ(job1Files.size(), appendPoint);
        std::vector<TapeFileImage> files = job1Files;
        for (size_t k = 0; k < foreign; ++k) files.push_back(job1Files[1 + k % 2]);
        this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
        const std::vector<uint8_t> mediumError = vh::test::VirtualTape::FixedSense(3, 0x11, 0x00);
        this->Drive(0).FailWithSense(0x08, mediumError, kReadsBeforeAppendPoint);
        this->Drive(0).FailWithSense(0x11, mediumError, kSpacesBeforeLookPastAppendPoint);
        this->ExpectAppendRefused(volume,
                                  {"files follow file mark " + std::to_string(appendPoint), "could not be read",
                                   "is not marked full"},
                                  Job3());
        EXPECT_EQ(2, FaultsFired()) << "the READ and the SPACE after it did not both fail once";
        vh::site::ClearScsiFaults(*this->site, "");
        EXPECT_FALSE(vh::site::TapeVolume(*this->site, volume).full) << "a read error marks the volume full";
        const std::vector<TapeFileImage> after = this->Files(volume);
        ASSERT_EQ(files.size(), after.size()) << "the files after the append point were written over";
        for (size_t f = appendPoint; f < files.size(); ++f)
            EXPECT_EQ(files[f].records, after[f].records) << "file " << f << " was written over";
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), Job1());
    }
    // The drive fails `f` while the append reads the file before its append point. A
    // read error says nothing of whose the medium is: the read is tried again, and an
    // error that passes lets the append go on; one that stays fails the backup naming it,
    // writes nothing, and leaves the volume open, so that once the drive reads again the
    // next backup appends.
    void FaultOnFileBeforeAppendPoint(const BeforeAppendFault& f) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        const std::vector<TapeFileImage> job1Files = this->Files(volume);
        this->Drive(0).FailWithSense(f.opcode, vh::test::VirtualTape::FixedSense(3, 0x11, 0x00), f.after, f.times);
        if (f.times > 0) {
            ASSERT_NO_FATAL_FAILURE(this->ExpectNextBackupWritesOver(volume, job1Files));
            EXPECT_EQ(f.times, FaultsFired());
            vh::site::ClearScsiFaults(*this->site, "");
            return;
        }
        const std::string before = MediumContent(volume);
        const vh::test::BackupOutcome refused = vh::test::RunBackup(this->Job(), Job3());
        ASSERT_FALSE(refused.Ok()) << "appended after a file it could not read";
        EXPECT_GT(FaultsFired(), 1) << "the drive was not asked again";
        vh::site::ClearScsiFaults(*this->site, "");
        for (const std::string& w :
             {std::string(f.says), std::string("MEDIUM ERROR"), std::string("is not marked full")})
            EXPECT_NE(std::string::npos, refused.errorText.find(w)) << w << "\n" << refused.Describe();
        EXPECT_FALSE(vh::site::TapeVolume(*this->site, volume).full)
            << "a read error marks the volume full, reason " << vh::site::TapeVolume(*this->site, volume).fullReason;
        EXPECT_TRUE(before == MediumContent(volume)) << "the refused append wrote to the tape";
        ASSERT_NO_FATAL_FAILURE(this->ExpectNextBackupWritesOver(volume, job1Files));
    }

    // Job 2 runs on a drive that answers no block positions, and another program moves
    // the head back to the start of the chunk file job 2 is writing (back over its records
    // to the mark before them, then over that mark again): job 2 writes on from there over
    // its own chunk's first records and fails. What follows job 1's files is job 2's own
    // file, which the site's records name as the chunk job 2 opened there, though its
    // first record is no longer a chunk header: the next backup writes over it, appends,
    // and the volume is not marked full. Where the records name no chunk opened there
    // (`openingKept` false), such a file is no more the site's than any other, and is
    // refused as before.
    void HeadMovedUnderTheDeadJob(int moveAfterBuffers, bool openingKept) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        const std::vector<TapeFileImage> job1Files = this->Files(volume);
        this->Drive(0).Set("position_unknown", 1);
        bool moved = false;
        vh::test::BackupHooks hooks;
        hooks.afterBuffer = [&](size_t sent) {
            if (int(sent) != moveAfterBuffers || moved) return true;
            moved = true;
            UXScsiTarget other(this->Drive(0).path());
            other.setInitiator("iqn.2026-01.varnhold.test:another-program");
            for (const vh::scsi::Cdb& cdb : {vh::scsi::Space6(vh::scsi::kSpaceBlocks, -100000),
                                             vh::scsi::Space6(vh::scsi::kSpaceFilemarks, 1)})
                other.execute(cdb.data(), cdb.size(), vh::scsi::Direction::kNone, nullptr, 0, 30000);
            return true;
        };
        const vh::test::BackupOutcome died = vh::test::RunBackup(this->Job(), Job2(), hooks);
        ASSERT_TRUE(moved) << died.Describe();
        EXPECT_FALSE(died.Ok()) << "job 2 reported success with its head moved";
        this->Drive(0).Set("position_unknown", 0);
        const std::vector<TapeFileImage> left = this->Files(volume);
        ASSERT_GT(left.size(), job1Files.size()) << "job 2 left nothing after job 1's files";
        if (openingKept) {
            ASSERT_NO_FATAL_FAILURE(this->ExpectNextBackupWritesOver(volume, job1Files));
            return;
        }
        const int64_t counted = vh::site::TapeVolume(*this->site, volume).numFiles;
        this->site->db().Exec("DELETE FROM tape_chunk_openings WHERE volume_id = ? AND file_marker >= ?",
                              {volume, counted});
        this->ExpectAppendRefused(
            volume, {"files follow file mark " + std::to_string(counted), "no record this system writes"}, Job3());
    }

    // The SPACE commands of an append before the one over the file after the append
    // point whose READ failed: to the append point, onto the file before it and back over
    // its mark, the look past the append point, and from the beginning of the tape back to
    // the append point to read what follows it.
    static constexpr int kSpacesBeforeLookPastAppendPoint = 6;

    // Cuts a virtual medium's image `bytes` short of its end: the last entry on it (a
    // record, or a record's file mark and part of the record) is torn, as a job killed
    // while the drive wrote it leaves it.
    void CutImage(int volumeId, int64_t bytes) {
        this->EditMedium(volumeId, [&](const std::string& path) {
            ASSERT_EQ(0u, path.find("vtape:"));
            const std::string image = path.substr(6) + "/" + vh::scsi::VirtualTapeDrive::kImageFile;
            struct stat st;
            ASSERT_EQ(0, ::stat(image.c_str(), &st));
            ASSERT_GT(int64_t(st.st_size), bytes);
            ASSERT_EQ(0, ::truncate(image.c_str(), st.st_size - bytes));
        });
    }

    // A job of the site (job 2's) dies after job 1, after writing `files` files that the
    // media manager did not count to the end: with 1 its first chunk file (never
    // counted), with 2 that chunk's trailer file as well (the chunk file counted, the
    // trailer not). The site's records name the chunk as opened after job 1's files and
    // never committed. The tape's files after it.
    std::vector<TapeFileImage> LeaveDeadJobsFiles(int volume, size_t files) {
        const size_t counted = this->Files(volume).size();
        this->site->SetFault("mm.incrNumFiles", 5, int(files) - 1, -1);
        const vh::test::BackupOutcome died = vh::test::RunBackup(this->Job(), Job2());
        this->site->ClearFault("mm.incrNumFiles");
        EXPECT_FALSE(died.Ok());
        std::vector<TapeFileImage> left = this->Files(volume);
        EXPECT_EQ(counted + files, left.size()) << "the dead job's files lie after job 1's";
        return left;
    }

    // The next backup (job 3's) writes over what follows job 1's files, appends after
    // them, and every backup done restores; the volume is not marked full.
    void ExpectNextBackupWritesOver(int volume, const std::vector<TapeFileImage>& job1Files) {
        const vh::site::TapeVolumeFacts before = vh::site::TapeVolume(*this->site, volume);
        const vh::test::BackupOutcome next = vh::test::RunBackup(this->Job(), Job3());
        ASSERT_TRUE(next.Ok()) << next.Describe();
        const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*this->site, volume);
        EXPECT_FALSE(after.full) << "reason " << after.fullReason;
        const std::vector<TapeFileImage> files = this->Files(volume);
        EXPECT_EQ(size_t(after.numFiles), files.size()) << "files other than the counted ones are on the tape";
        EXPECT_GT(after.numFiles, before.numFiles);
        for (size_t f = 0; f < job1Files.size() && f < files.size(); ++f)
            EXPECT_EQ(job1Files[f].records, files[f].records) << "job 1's file " << f;
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), Job1());
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), Job3());
    }

    // Lays `files` down, the last one cut short inside its first record (the tape's
    // image ends there, without its mark), as a job killed while the drive wrote that
    // record leaves it.
    void WriteCutInFirstRecordOfLast(int volume, std::vector<TapeFileImage> files) {
        files.back().records.resize(1);
        files.back().marked = false;
        this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
        this->CutImage(volume, 100);
    }

    // A job of the site died after job 1 and left `leftover` after the site's last file:
    // the next backup writes over it (the dead job's own files, never counted), appends
    // after job 1's files, and every backup done restores; the volume is not marked full.
    // `withoutOpenings`: the site's records hold no chunk openings of the volume, as those
    // of a site made by a build that kept none. A counted chunk's trailer file, whole with
    // its mark, is no leftover but the chunk's account on the medium: it stays, and the
    // next backup appends after it.
    void LeftoverOfADeadJob(Leftover leftover, bool withoutOpenings = false) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        const std::vector<TapeFileImage> job1Files = this->Files(volume);
        // The media manager never counts the file: the job dies after its mark.
        std::vector<TapeFileImage> left =
            this->LeaveDeadJobsFiles(volume, leftover == Leftover::TrailerFile ? 2 : 1);
        if (withoutOpenings) this->site->db().Exec("DELETE FROM tape_chunk_openings WHERE volume_id = ?", {volume});
        ASSERT_EQ(job1Files.size() + (leftover == Leftover::TrailerFile ? 2 : 1), left.size());
        if (leftover == Leftover::ChunkCutInARecord) this->CutImage(volume, 100);
        if (leftover == Leftover::FirstRecordCut) {
            ASSERT_NO_FATAL_FAILURE(this->WriteCutInFirstRecordOfLast(volume, left));
        }
        ASSERT_NO_FATAL_FAILURE(this->ExpectNextBackupWritesOver(volume, job1Files));
        if (leftover == Leftover::TrailerFile) {
            const std::vector<TapeFileImage> after = this->Files(volume);
            ASSERT_GE(after.size(), left.size());
            for (size_t f = job1Files.size(); f < left.size(); ++f)
                EXPECT_EQ(left[f].records, after[f].records) << "the dead job's counted chunk or its trailer, file " << f;
        }
    }

    // Files follow the site's last counted file (`tc.uncounted`, written by `tc.writer`),
    // and the drive cannot read one of them (`tc.damage`). What nothing readable follows
    // may be a torn end, but only the site's records can say whose: the next backup
    // writes over it only where they name a chunk the site opened at that mark and never
    // committed (or it lies where that chunk's trailer goes); anything else is left as it
    // is, the backup fails naming what it found, and writes nothing.
    void TornEndAfterAppendPoint(const TornCase& tc) {
        const int volume = this->BackUpJob1();
        ASSERT_NE(0, volume);
        const std::vector<TapeFileImage> job1Files = this->Files(volume);
        std::vector<TapeFileImage> files = job1Files;
        if (tc.writer == Writer::OtherHost) {
            files.push_back(job1Files[1]);
            if (tc.uncounted == Uncounted::ChunkAndTrailer) files.push_back(job1Files[2]);
            this->EditMedium(volume, [&](const std::string& path) { WriteWholeTape(path, files); });
        } else {
            files = this->LeaveDeadJobsFiles(volume, tc.uncounted == Uncounted::Chunk ? 1 : 2);
            ASSERT_EQ(job1Files.size() + 2 - (tc.uncounted == Uncounted::Chunk), files.size());
            if (tc.uncounted == Uncounted::ChunkAndTrailer)
                vh::site::SetVolumeFileCount(*this->site, volume, int64_t(job1Files.size()));
            // The dead job opened its chunk right after job 1's files.
            if (tc.writer == Writer::DeadJobNotRecorded)
                this->site->db().Exec("DELETE FROM tape_chunk_openings WHERE volume_id = ? AND file_marker >= ?",
                                      {volume, int64_t(job1Files.size())});
        }
        // The k-th file lies after k file marks: the append point is after as many marks as
        // the volume has counted files.
        const size_t appendPoint = size_t(vh::site::TapeVolume(*this->site, volume).numFiles);
        ASSERT_LT(appendPoint, files.size());
        const size_t damaged = tc.damage == Damage::ReadErrorOnFirst ? appendPoint : files.size() - 1;
        if (tc.damage == Damage::CutInFirstRecord) {
            ASSERT_NO_FATAL_FAILURE(this->WriteCutInFirstRecordOfLast(volume, files));
        } else {
            // The READ of the damaged file's first record: after the label, the file before
            // the append point, and the files between.
            this->Drive(0).FailWithSense(0x08, vh::test::VirtualTape::FixedSense(3, 0x11, 0x00),
                                         int(kReadsBeforeAppendPoint + damaged - appendPoint));
        }
        const std::string follow = "files follow file mark " + std::to_string(appendPoint);
        switch (tc.outcome) {
        case Outcome::WrittenOver:
            ASSERT_NO_FATAL_FAILURE(this->ExpectNextBackupWritesOver(volume, job1Files));
            break;
        case Outcome::RefusedAtDamage:
            this->ExpectAppendRefused(volume,
                                      {follow, "after file mark " + std::to_string(damaged), "could not be read",
                                       "is not marked full"},
                                      Job3());
            break;
        case Outcome::RefusedUnnamedFile:
            this->ExpectAppendRefused(volume, {follow, "do not name", "older than the medium", "is not marked full"},
                                      Job3());
            break;
        case Outcome::RefusedOthersFile:
            this->ExpectAppendRefused(volume, {follow, "another site or host appended"}, Job3());
            break;
        }
        // A refusal at a readable file before the damaged one never reads that far.
        const bool damageRead = tc.outcome != Outcome::RefusedUnnamedFile && tc.outcome != Outcome::RefusedOthersFile;
        if (tc.damage != Damage::CutInFirstRecord) {
            EXPECT_EQ(damageRead ? 1 : 0, FaultsFired());
            vh::site::ClearScsiFaults(*this->site, "");
        }
        EXPECT_EQ(tc.outcome == Outcome::RefusedOthersFile, vh::site::TapeVolume(*this->site, volume).full);
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), Job1());
    }

    int64_t FaultsFired() {
        vh::site::DbRow r;
        return this->site->db().QueryOne("SELECT COALESCE(SUM(fired), 0) FROM scsi_faults", {}, r) ? r.i(0) : -1;
    }
};

using TapeMediumIdentityTest = MediumIdentity<vh::test::TapeMoverTest>;
using TgtMediumIdentityTest = MediumIdentity<vh::test::TgtTapeMoverTest>;

// ---------------------------------------------------------------- the label


class TapeLabelRefusal : public TapeMediumIdentityTest, public ::testing::WithParamInterface<Stranger> {};
class TgtLabelRefusal : public TgtMediumIdentityTest, public ::testing::WithParamInterface<Stranger> {};

TEST_P(TapeLabelRefusal, AMediumWithAnotherLabelIsRefusedForRestoreAndAppend) { this->LabelRefusal(GetParam()); }
TEST_P(TgtLabelRefusal, AMediumWithAnotherLabelIsRefusedForRestoreAndAppend) { this->LabelRefusal(GetParam()); }

std::string StrangerName(const ::testing::TestParamInfo<Stranger>& info) {
    switch (info.param) {
    case Stranger::OtherSite: return "OtherSitesMedium";
    case Stranger::OtherMediumOfSite: return "AnotherMediumOfTheSite";
    case Stranger::Blank: return "BlankMedium";
    case Stranger::Relabelled: return "RelabelledMedium";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(Media, TapeLabelRefusal,
                         ::testing::Values(Stranger::OtherSite, Stranger::OtherMediumOfSite, Stranger::Blank,
                                           Stranger::Relabelled),
                         StrangerName);
// On a LUN the other site labels the first site's own medium anew.
INSTANTIATE_TEST_SUITE_P(Media, TgtLabelRefusal, ::testing::Values(Stranger::OtherSite, Stranger::Relabelled),
                         StrangerName);

// ---------------------------------------------------------------- moved files


class TapeMovedFiles : public TapeMediumIdentityTest, public ::testing::WithParamInterface<Move> {};
class TgtMovedFiles : public TgtMediumIdentityTest, public ::testing::WithParamInterface<Move> {};

TEST_P(TapeMovedFiles, AChunkNotWhereTheSiteWroteItIsRefused) { this->MovedFiles(GetParam()); }
TEST_P(TgtMovedFiles, AChunkNotWhereTheSiteWroteItIsRefused) { this->MovedFiles(GetParam()); }

std::string MoveName(const ::testing::TestParamInfo<Move>& info) {
    switch (info.param) {
    case Move::SwapFirstTwoChunks: return "Swapped";
    case Move::DuplicateFirstChunk: return "Duplicated";
    case Move::LoseFirstChunk: return "Missing";
    case Move::OlderCopy: return "OlderCopy";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(Files, TapeMovedFiles,
                         ::testing::Values(Move::SwapFirstTwoChunks, Move::DuplicateFirstChunk, Move::LoseFirstChunk,
                                           Move::OlderCopy),
                         MoveName);
INSTANTIATE_TEST_SUITE_P(Files, TgtMovedFiles,
                         ::testing::Values(Move::SwapFirstTwoChunks, Move::LoseFirstChunk, Move::OlderCopy), MoveName);

// ---------------------------------------------------------------- drreader's walk


class TapeDrReaderIdentity : public TapeMediumIdentityTest, public ::testing::WithParamInterface<DrTape> {};
class TgtDrReaderIdentity : public TgtMediumIdentityTest, public ::testing::WithParamInterface<DrTape> {};

TEST_P(TapeDrReaderIdentity, DrReaderHoldsTheTapesFilesAgainstItsLabelAndTheSite) { this->DrReaderWalk(GetParam()); }
TEST_P(TgtDrReaderIdentity, DrReaderHoldsTheTapesFilesAgainstItsLabelAndTheSite) { this->DrReaderWalk(GetParam()); }

std::string DrTapeName(const ::testing::TestParamInfo<DrTape>& info) {
    switch (info.param) {
    case DrTape::Intact: return "Intact";
    case DrTape::LabelNotKept: return "LabelNotKept";
    case DrTape::RelabelledSameVolume: return "RelabelledSameVolume";
    case DrTape::OtherSite: return "OtherSitesMedium";
    case DrTape::RelabelledOverOldData: return "RelabelledOverOldData";
    case DrTape::SwappedChunks: return "SwappedChunks";
    case DrTape::SwappedChunkFiles: return "SwappedChunkFiles";
    case DrTape::DuplicatedChunk: return "DuplicatedChunk";
    }
    return "?";
}

const auto kDrTapes =
    ::testing::Values(DrTape::Intact, DrTape::LabelNotKept, DrTape::OtherSite, DrTape::RelabelledOverOldData,
                      DrTape::RelabelledSameVolume, DrTape::SwappedChunks, DrTape::SwappedChunkFiles,
                      DrTape::DuplicatedChunk);
INSTANTIATE_TEST_SUITE_P(Tapes, TapeDrReaderIdentity, kDrTapes, DrTapeName);
INSTANTIATE_TEST_SUITE_P(Tapes, TgtDrReaderIdentity, kDrTapes, DrTapeName);

// ---------------------------------------------------------------- the append point


class TapeAppendPoint : public TapeMediumIdentityTest, public ::testing::WithParamInterface<Around> {};
class TgtAppendPoint : public TgtMediumIdentityTest, public ::testing::WithParamInterface<Around> {};

TEST_P(TapeAppendPoint, AnAppendNeverWritesOverDataItDidNotWrite) { this->AppendPoint(GetParam()); }
TEST_P(TgtAppendPoint, AnAppendNeverWritesOverDataItDidNotWrite) { this->AppendPoint(GetParam()); }

std::string AroundName(const ::testing::TestParamInfo<Around>& info) {
    switch (info.param) {
    case Around::ChunkAndTrailerFollow: return "ChunkAndTrailerFollow";
    case Around::EmptyFileFollows: return "EmptyFileFollows";
    case Around::LastTrailerOfAnotherMedium: return "LastTrailerOfAnotherMedium";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(Tapes, TapeAppendPoint,
                         ::testing::Values(Around::ChunkAndTrailerFollow, Around::EmptyFileFollows,
                                           Around::LastTrailerOfAnotherMedium),
                         AroundName);
INSTANTIATE_TEST_SUITE_P(Tapes, TgtAppendPoint,
                         ::testing::Values(Around::ChunkAndTrailerFollow, Around::LastTrailerOfAnotherMedium),
                         AroundName);

// ---------------------------------------------------------------- a read error after the append point


class TapeReadErrorAfterAppendPoint : public TapeMediumIdentityTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(TapeReadErrorAfterAppendPoint, AReadErrorWithReadableFilesAfterItIsNoTornEnd) {
    this->ReadErrorBeforeReadableFiles(GetParam());
}

INSTANTIATE_TEST_SUITE_P(ForeignFiles, TapeReadErrorAfterAppendPoint, ::testing::Values(size_t(2), size_t(3)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::to_string(info.param) + "Files";
                         });

class TapeFaultBeforeAppendPoint : public TapeMediumIdentityTest,
                                   public ::testing::WithParamInterface<BeforeAppendFault> {};

TEST_P(TapeFaultBeforeAppendPoint, AReadErrorIsTriedAgainAndNamedAndNeverMarksTheVolumeFull) {
    this->FaultOnFileBeforeAppendPoint(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Drive, TapeFaultBeforeAppendPoint,
                         ::testing::Values(
                             BeforeAppendFault{"ReadOnce", 0x08, 1, 1, ""},
                             BeforeAppendFault{"ReadTwice", 0x08, 1, 2, ""},
                             BeforeAppendFault{"ReadAlways", 0x08, 1, -1,
                                               "the file before the append point (file mark 9) could not be read"},
                             BeforeAppendFault{"SpaceToAppendPointOnce", 0x11, 1, 1, ""},
                             BeforeAppendFault{"SpaceToFileBeforeOnce", 0x11, 2, 1, ""},
                             BeforeAppendFault{"SpaceToFileBeforeTwice", 0x11, 2, 2, ""},
                             BeforeAppendFault{"SpaceAlways", 0x11, 1, -1, "could not be moved to file mark 9"}),
                         [](const ::testing::TestParamInfo<BeforeAppendFault>& info) {
                             return std::string(info.param.name);
                         });

// The buffers job 2 sends before the head is moved, and whether the site's records keep
// the opening of job 2's chunk there.
class TapeHeadMovedUnderTheDeadJob : public TapeMediumIdentityTest,
                                     public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(TapeHeadMovedUnderTheDeadJob, TheDeadJobsOwnFileIsJudgedByTheSitesOpenings) {
    this->HeadMovedUnderTheDeadJob(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Moves, TapeHeadMovedUnderTheDeadJob,
                         ::testing::Combine(::testing::Values(2, 6), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return "After" + std::to_string(std::get<0>(info.param)) + "Buffers" +
                                    (std::get<1>(info.param) ? "OpeningKept" : "OpeningLost");
                         });

class TapeSpaceErrorAfterReadError : public TapeMediumIdentityTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(TapeSpaceErrorAfterReadError, AFailedSpaceIsNoProofThatNothingReadableFollows) {
    this->SpaceErrorAfterReadError(GetParam());
}

INSTANTIATE_TEST_SUITE_P(ForeignFiles, TapeSpaceErrorAfterReadError, ::testing::Values(size_t(2), size_t(3)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::to_string(info.param) + "Files";
                         });

// ---------------------------------------------------------------- a dead job's leftovers


class TapeDeadJobLeftover : public TapeMediumIdentityTest, public ::testing::WithParamInterface<Leftover> {};
class TgtDeadJobLeftover : public TgtMediumIdentityTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(TapeDeadJobLeftover, TheNextAppendWritesOverWhatTheDeadJobLeft) { this->LeftoverOfADeadJob(GetParam()); }
TEST_P(TgtDeadJobLeftover, TheNextAppendWritesOverWhatTheDeadJobLeft) { this->LeftoverOfADeadJob(GetParam()); }

std::string LeftoverName(const ::testing::TestParamInfo<Leftover>& info) {
    switch (info.param) {
    case Leftover::ChunkFile: return "ChunkFile";
    case Leftover::TrailerFile: return "TrailerFile";
    case Leftover::ChunkCutInARecord: return "ChunkCutInARecord";
    case Leftover::FirstRecordCut: return "FirstRecordCut";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(Tapes, TapeDeadJobLeftover,
                         ::testing::Values(Leftover::ChunkFile, Leftover::TrailerFile, Leftover::ChunkCutInARecord,
                                           Leftover::FirstRecordCut),
                         LeftoverName);
// A site made by a build that kept no chunk openings: what a job of it that died left is
// judged by what the rest of the site's records hold of the chunk (its archive file and
// sequence number, or the chunk its trailer names, not committed).
class TapeDeadJobLeftoverWithoutOpenings : public TapeMediumIdentityTest,
                                           public ::testing::WithParamInterface<Leftover> {};

TEST_P(TapeDeadJobLeftoverWithoutOpenings, TheNextAppendWritesOverWhatTheDeadJobLeft) {
    this->LeftoverOfADeadJob(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Tapes, TapeDeadJobLeftoverWithoutOpenings,
                         ::testing::Values(Leftover::ChunkFile, Leftover::TrailerFile, Leftover::ChunkCutInARecord),
                         LeftoverName);

// A LUN's image is tgt's own: only what a job writes there is left on it.
INSTANTIATE_TEST_SUITE_P(Tapes, TgtDeadJobLeftover, ::testing::Values(Leftover::ChunkFile, Leftover::TrailerFile),
                         LeftoverName);

// ---------------------------------------------------------------- what cannot be read after the append point


class TapeTornEndAfterAppendPoint : public TapeMediumIdentityTest, public ::testing::WithParamInterface<TornCase> {};

TEST_P(TapeTornEndAfterAppendPoint, OnlyWhatTheRecordsNameIsWrittenOver) { this->TornEndAfterAppendPoint(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Tapes, TapeTornEndAfterAppendPoint,
    ::testing::Values(
        TornCase{"OtherHostsChunkReadError", Writer::OtherHost, Uncounted::Chunk, Damage::ReadErrorOnFirst,
                 Outcome::RefusedAtDamage},
        TornCase{"OtherHostsChunkCut", Writer::OtherHost, Uncounted::Chunk, Damage::CutInFirstRecord,
                 Outcome::RefusedAtDamage},
        TornCase{"OtherHostsChunkAndTrailerReadErrorOnLast", Writer::OtherHost, Uncounted::ChunkAndTrailer,
                 Damage::ReadErrorOnLast, Outcome::RefusedOthersFile},
        TornCase{"OtherHostsChunkAndTrailerCutLast", Writer::OtherHost, Uncounted::ChunkAndTrailer,
                 Damage::CutInFirstRecord, Outcome::RefusedOthersFile},
        TornCase{"NotRecordedChunkReadError", Writer::DeadJobNotRecorded, Uncounted::Chunk, Damage::ReadErrorOnFirst,
                 Outcome::RefusedAtDamage},
        TornCase{"NotRecordedChunkCut", Writer::DeadJobNotRecorded, Uncounted::Chunk, Damage::CutInFirstRecord,
                 Outcome::RefusedAtDamage},
        TornCase{"NotRecordedTrailerReadError", Writer::DeadJobNotRecorded, Uncounted::Trailer,
                 Damage::ReadErrorOnFirst, Outcome::RefusedAtDamage},
        TornCase{"NotRecordedChunkAndTrailerReadErrorOnLast", Writer::DeadJobNotRecorded, Uncounted::ChunkAndTrailer,
                 Damage::ReadErrorOnLast, Outcome::RefusedUnnamedFile},
        TornCase{"DeadJobsChunkReadError", Writer::DeadJob, Uncounted::Chunk, Damage::ReadErrorOnFirst,
                 Outcome::WrittenOver},
        TornCase{"DeadJobsTrailerReadError", Writer::DeadJob, Uncounted::Trailer, Damage::ReadErrorOnFirst,
                 Outcome::WrittenOver},
        TornCase{"DeadJobsTrailerCut", Writer::DeadJob, Uncounted::Trailer, Damage::CutInFirstRecord,
                 Outcome::WrittenOver},
        TornCase{"DeadJobsChunkAndTrailerReadErrorOnFirst", Writer::DeadJob, Uncounted::ChunkAndTrailer,
                 Damage::ReadErrorOnFirst, Outcome::RefusedAtDamage},
        TornCase{"DeadJobsChunkAndTrailerReadErrorOnLast", Writer::DeadJob, Uncounted::ChunkAndTrailer,
                 Damage::ReadErrorOnLast, Outcome::WrittenOver},
        TornCase{"DeadJobsChunkAndTrailerCutLast", Writer::DeadJob, Uncounted::ChunkAndTrailer,
                 Damage::CutInFirstRecord, Outcome::WrittenOver}),
    [](const ::testing::TestParamInfo<TornCase>& info) { return std::string(info.param.name); });

}  // namespace
