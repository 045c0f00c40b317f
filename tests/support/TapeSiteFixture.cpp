/*
 * Builds a temporary site with a virtual tape library and one job, and reads back what tests leave
 * on its media. SetUp creates the site, then the library from LibrarySpec, then the job under
 * whose id MountActive reserves the group's active volume. ReadMedium finds a volume's medium
 * through the site's records and hands the drive holding it to ReadWholeTape, which returns
 * records grouped by file mark.
 */
#include "tests/support/TapeSiteFixture.h"

#include "platform/base/TlException.h"
#include "platform/scsi/VirtualTapeDrive.h"

namespace vh {
namespace test {

// Before C++17 these members need a definition here once bound to a reference, as gtest's
// comparison macros do.
constexpr int64_t TapeSiteFixture::kJobId;
constexpr const char* TapeSiteFixture::kClient;

// Leaves the tape rewound on success. On a TlException the files already closed by a mark are
// still returned, but the records of the file being read are lost.
std::vector<TapeFileImage> ReadWholeTape(const std::string& devicePath, int maxRecord) {
    std::vector<TapeFileImage> files;
    UXScsiTarget target(devicePath);
    if (!target.isOpen()) {
        ADD_FAILURE() << "cannot open " << devicePath << ": " << target.getOpenError();
        return files;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(maxRecord));
    try {
        auto tape = std::make_unique<TlTapePT>(target);
        unsigned char sense[32];
        // A newly loaded drive may answer its first commands with a unit attention, so a few tries
        // clear it before the real work.
        for (int k = 0; k < 3 && tape->testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        // With variable blocks each read returns one record at its written length, so record
        // boundaries survive.
        tape->setBlockSize(0);
        tape->rewind();
        TapeFileImage current;
        for (;;) {
            const int n = tape->read(buf.data(), maxRecord);
            if (tape->isEOD()) break;
            if (tape->isEOF()) {
                current.marked = true;
                // Two marks in a row give a file with no records, which keeps indexes equal to
                // file numbers on tape.
                files.push_back(current);
                current = TapeFileImage();
                continue;
            }
            current.records.emplace_back(buf.begin(), buf.begin() + n);
        }
        // Records after the last mark form a final file.
        if (!current.records.empty()) files.push_back(current);
        tape->rewind();
    } catch (const TlException& e) {
        ADD_FAILURE() << "reading the tape in " << devicePath << ": " << e.formatError();
    }
    return files;
}

vh::site::TapeSiteLibrarySpec TapeSiteFixture::LibrarySpec() {
    vh::site::TapeSiteLibrarySpec spec;
    spec.library.name = "TapeLib1";
    for (int k = 1; k <= DriveCount(); ++k) spec.library.drivePaths.push_back("vtape:" + temp->path("drive" + std::to_string(k)));
    spec.library.media = MediaCount();
    spec.library.mediaType = 1;
    spec.library.blockSizeKB = 64;
    return spec;
}

void TapeSiteFixture::SetUp() {
    temp.reset(new TempSite());
    site = vh::site::Site::Current();
    ASSERT_TRUE(site) << "the temporary site cannot be opened";
    lib = vh::site::AddTapeSiteLibrary(*site, LibrarySpec());
    vh::site::JobSpec job;
    job.jobId = kJobId;
    job.opType = 1;
    job.client = kClient;
    site->AddJob(job);
}

void TapeSiteFixture::TearDown() {
    // The site is released and closed before the temporary site beneath it goes.
    site.reset();
    vh::site::Site::CloseCurrent();
    temp.reset();
}

std::unique_ptr<TLMMreserveMount> TapeSiteFixture::MountActive() {
    auto mount = std::make_unique<TLMMreserveMount>();
    mount->setContextId(kJobId);
    if (mount->mountActiveVol(kClient, lib.group.mediaGroupId, MM_MOUNT_FLAGS_DEFAULT) != 0) {
        int err = 0;
        char text[512];
        mount->GetLastError(err, text, sizeof text);
        ADD_FAILURE() << "mountActiveVol: " << err << " " << text;
    }
    return mount;
}

VirtualTape TapeSiteFixture::DriveOf(int volumeId) {
    const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site, volumeId);
    EXPECT_NE(0, facts.driveId) << "the medium of volume " << volumeId << " is in no drive";
    const std::string path = vh::site::TapeDrive(*site, facts.driveId).path;
    // "vtape:/x/drive1" becomes "/x/drive1"; a path without the prefix is used unchanged.
    return VirtualTape(path.compare(0, 6, "vtape:") == 0 ? path.substr(6) : path);
}

std::vector<TapeFileImage> TapeSiteFixture::ReadMedium(int volumeId) {
    const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site, volumeId);
    if (facts.driveId != 0) return ReadWholeTape(DriveOf(volumeId));
    VirtualTape reader(temp->path("medium_reader"));
    std::string error;
    auto drive = vh::scsi::VirtualTapeDrive::Open(reader.folder(), error);
    if (!drive || !drive->OperatorLoadFrom(facts.image, error)) {
        ADD_FAILURE() << "cannot load the medium of volume " << volumeId << ": " << error;
        return {};
    }
    return ReadWholeTape(reader);
}

}  // namespace test
}  // namespace vh
