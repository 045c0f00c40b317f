// What the user reads when a backup or a restore fails: the error number with what it
// means, and, when the data mover kept no text of its own (it then says no more than
// "WritePipeLineBuffer failed"), the cause as the log has it. Each run is the demo host
// in a process of its own, the faults set through the site's fault table or on the
// volume, as a user would meet them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/site/Site.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::TestFolder;

namespace {

TEST(ErrorMessage, AFailureCarriesTheMeaningOfItsNumberAndTheCauseTheLogHas) {
    const std::string here = TestFolder();
    const std::string source = here + "/source";
    ASSERT_EQ(0, RunDemo({"generate", "--target", source, "--size", "3"}).exitCode);
    const std::string site = here + "/site";
    vh::test::ProgramRun run = RunDemo({"backup", "--site", site, "--source", source, "--chunk-mb", "1"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    run = RunDemo({"backup", "--site", site, "--source", source, "--dedup"});
    ASSERT_EQ(0, run.exitCode) << run.output;

    // The deduplication database refuses the objects of the next backup: the mover
    // fails its write without a text; the log tells why.
    {
        vh::site::Site s(site);
        s.SetFault("sidb.submit", 979, 0, -1);
    }
    run = RunDemo({"backup", "--site", site, "--source", source, "--dedup"});
    EXPECT_EQ(1, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "WritePipeLineBuffer failed; the log says: ")) << run.output;
    EXPECT_TRUE(Contains(run.output, "SubmitDataBlock failed")) << run.output;
    {
        vh::site::Site s(site);
        s.ClearFaults();
    }

    // A byte of the disk backup changed on the volume: the number comes with its meaning.
    // (The second chunk of the disk backup, read back from the site's records.)
    std::string chunk;
    {
        vh::site::Site s(site);
        int seen = 0;
        for (const vh::site::ChunkRecord& c : s.Chunks(0)) {
            const std::string folder = s.Volume(static_cast<int>(c.volumeId)).mountPoint;
            if (c.phase != 2 || folder.find("/mp1/") == std::string::npos || ++seen < 2) continue;
            chunk = folder + "/CHUNK_" + std::to_string(c.id);
            break;
        }
    }
    {
        std::fstream f(chunk, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good()) << chunk;
        f.seekg(300000);
        const char c = static_cast<char>(f.get());
        f.seekp(300000);
        f.put(static_cast<char>(c ^ 0x55));
    }
    run = RunDemo({"restore", "--site", site, "--target", here + "/restored", "--backup", "1"});
    EXPECT_EQ(1, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "(error 30074: a tag's data does not match the CRC stored with it on media"))
        << run.output;
}

// Every number a user can meet from the media, the tape drive or the mover gets a
// meaning.
TEST(ErrorMessage, TheNumbersTheUserMeetsHaveAMeaning) {
    for (int number : {87, 104, 759, 904, 40012, 761, 762, 764, 766, 767, 768, 770, 773, 785, 786, 790, 793, 843, 901, 902, 972,
                       973, 974, 979, 980, 993, 994, 996, 1003, 1005, 1204, 1208, 30017, 30024, 30030, 30032, 30074,
                       30076, 30081, 30082, 30083, 30084, 40032, 40067, 45002, 47999, 68050}) {
        EXPECT_NE("", vh::demo::MediaErrorMeaning(number)) << number;
    }
}

// A meaning says what the number covers now: 972 is any move of the tape under a job
// (a rewind, a positioning, another program's write), not only a move backwards; 30084
// is the store's record of a chunk's metadata file, or the file against it.
TEST(ErrorMessage, AMeaningSaysWhatItsNumberCovers) {
    struct Case {
        int number;
        const char* says;
        const char* mustNotSay;
    } cases[] = {
        {972, "moved", "positioned backwards"},
        {30084, "metadata file", nullptr},
        {30084, "record", nullptr},
    };
    for (const Case& c : cases) {
        const std::string meaning = vh::demo::MediaErrorMeaning(c.number);
        EXPECT_TRUE(Contains(meaning, c.says)) << c.number << ": " << meaning;
        if (c.mustNotSay != nullptr) {
            EXPECT_FALSE(Contains(meaning, c.mustNotSay)) << c.number << ": " << meaning;
        }
    }
}

}  // namespace
