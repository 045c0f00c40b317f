// What a restore marks when it meets unreadable deduplicated data, end to end through the
// movers. The first backup's copy of one object is damaged; the second backup stores that
// object anew, and the first backup restores through that copy as its alternate. That
// stays so whatever else the restores meet: damage in another object of the new copy's
// container (lasting or passing) marks that object's copy alone, and a restore run while
// a volume folder was away marks nothing. An alternate is left out only for its own
// failed proof.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupRestoreScenarios.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCopyMarksHdr = PIPE_LINE_TAG_HEADER_SIZE;

// Archive files 301, 311, 321, ... are first backups, 302, 312, ... second ones; each pair
// has objects of its own. The first backup: 16 objects. The second: the same objects, then
// objects of its own (written behind the fresh copy of the damaged one, into the same
// container).
bool CopyMarksIsSecond(uint32_t af) { return af % 10 == 2; }

vh::test::StreamBuilder CopyMarksStream(uint32_t af) {
    const uint32_t base = (af / 10) * 1000;
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 16; ++i) seeds.push_back(base + i);
    if (CopyMarksIsSecond(af))
        for (uint32_t i = 101; i <= 106; ++i) seeds.push_back(base + i);
    return vh::test::RestoreScenarioStream(af, seeds);
}

enum class CopyMarksEvent {
    DamageInAnotherObject,         // another object of the fresh copy's container damaged for good
    PassingDamageInAnotherObject,  // the same damage, gone again after the restore that met it
    VolumeFolderAwayForSecond,     // the volume folder away while the second backup is restored
    VolumeFolderAwayForFirst,      // the volume folder away while the first backup is restored
};

struct CopyMarksCase {
    const char* what;
    CopyMarksEvent event;
};

class DedupCopyMarks : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        site->SetHostAttribute(kClient, 0x200);  // CRC on media
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    vh::test::DedupRestored Restore(uint32_t af) {
        return vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af));
    }

    // Restores `af` and compares with what was sent; `ok` says whether it is to succeed.
    void ExpectCopyMarksRestore(uint32_t af, bool ok, const std::string& when) {
        SCOPED_TRACE(when + ": restore of archive file " + std::to_string(af));
        const vh::test::DedupRestored r = Restore(af);
        if (!ok) {
            EXPECT_EQ(-1, r.rc) << "the restore reported success";
            return;
        }
        std::vector<vh::test::PipelineBuffer> buffers;
        for (auto& bytes : CopyMarksStream(af).Buffers(256 * 1024)) buffers.push_back({af, std::move(bytes)});
        const std::vector<std::vector<char>> sent = vh::test::SentDedupTags(buffers, af);
        ASSERT_EQ(0, r.rc) << "error " << r.error << ": " << r.text;
        ASSERT_EQ(sent.size(), r.tags.size());
        for (size_t i = 0; i < sent.size(); ++i)
            ASSERT_TRUE(std::equal(sent[i].begin() + kCopyMarksHdr, sent[i].end(), r.tags[i].begin() + kCopyMarksHdr,
                                   r.tags[i].end()))
                << "data of tag " << i << " differs";
    }

    std::vector<CPrimaryRecord> StoredBy(uint32_t af) {
        std::vector<CPrimaryRecord> out;
        for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId))
            if (p.committed && p.record.AFileId == af) out.push_back(p.record);
        std::sort(out.begin(), out.end(), [](const CPrimaryRecord& a, const CPrimaryRecord& b) {
            return a.ChunkId != b.ChunkId ? a.ChunkId < b.ChunkId : a.ObjectOffset < b.ObjectOffset;
        });
        return out;
    }

    static bool SameObject(const CPrimaryRecord& a, const CPrimaryRecord& b) {
        return std::equal(std::begin(a.Signature), std::end(a.Signature), std::begin(b.Signature));
    }

    fs::path ContainerOf(const CPrimaryRecord& r) {
        return vh::test::DedupChunkFolder(temp->folder(), r.ChunkId) /
               SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(r.ObjectOffset >> 32));
    }

    // Flips one bit of the first data byte of object `r` (behind its start tag and the
    // header of its first tag); false when the container cannot be written.
    bool FlipFirstDataByte(const CPrimaryRecord& r) {
        const fs::path container = ContainerOf(r);
        std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
        const std::streamoff pos = static_cast<std::streamoff>((r.ObjectOffset & 0xFFFFFFFFull) + 2 * kCopyMarksHdr);
        f.seekg(pos);
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x10);
        f.seekp(pos);
        f.write(&c, 1);
        f.flush();
        return f.good();
    }

    std::set<std::pair<std::string, uint64_t>> Marks() {
        std::set<std::pair<std::string, uint64_t>> out;
        for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId)) out.insert({m.kind, m.value});
        return out;
    }

    // One case on archive files `firstAf` and `firstAf` + 1.
    void RunCopyMarksCase(const CopyMarksCase& c, uint32_t firstAf) {
        const uint32_t secondAf = firstAf + 1;
        BackUpArchiveFile(static_cast<int>(firstAf), CopyMarksStream(firstAf));
        const std::vector<CPrimaryRecord> first = StoredBy(firstAf);
        ASSERT_GE(first.size(), 10u);
        const CPrimaryRecord damaged = first[first.size() / 2];
        ASSERT_TRUE(FlipFirstDataByte(damaged));
        ExpectCopyMarksRestore(firstAf, false, "its copy damaged");
        EXPECT_EQ(1u, Marks().count({"primary", damaged.Id})) << "the failed proof marks the copy";
        EXPECT_EQ(0u, Marks().count({"chunk", damaged.ChunkId}));

        BackUpArchiveFile(static_cast<int>(secondAf), CopyMarksStream(secondAf));
        const std::vector<CPrimaryRecord> second = StoredBy(secondAf);
        const auto fresh = std::find_if(second.begin(), second.end(),
                                        [&](const CPrimaryRecord& r) { return SameObject(r, damaged); });
        ASSERT_NE(second.end(), fresh) << "the damaged object is stored anew";
        const auto other = std::find_if(second.begin(), second.end(), [&](const CPrimaryRecord& r) {
            return r.Id != fresh->Id && r.ChunkId == fresh->ChunkId && (r.ObjectOffset >> 32) == (fresh->ObjectOffset >> 32);
        });
        ASSERT_NE(second.end(), other) << "another object in the fresh copy's container";
        ExpectCopyMarksRestore(firstAf, true, "through the fresh copy");
        ExpectCopyMarksRestore(secondAf, true, "before the event");
        const std::set<std::pair<std::string, uint64_t>> marksBefore = Marks();

        const fs::path volume = vh::test::DedupChunkFolder(temp->folder(), fresh->ChunkId).parent_path();
        const fs::path away = volume.string() + ".away";
        switch (c.event) {
        case CopyMarksEvent::DamageInAnotherObject:
        case CopyMarksEvent::PassingDamageInAnotherObject:
            ASSERT_TRUE(FlipFirstDataByte(*other));
            ExpectCopyMarksRestore(secondAf, false, "another object damaged");
            if (c.event == CopyMarksEvent::PassingDamageInAnotherObject) {
                EXPECT_TRUE(FlipFirstDataByte(*other)) << "the damage passes";
            }
            EXPECT_EQ(1u, Marks().count({"primary", other->Id})) << "the failed proof marks that copy";
            break;
        case CopyMarksEvent::VolumeFolderAwayForSecond:
        case CopyMarksEvent::VolumeFolderAwayForFirst:
            fs::rename(volume, away);
            ExpectCopyMarksRestore(c.event == CopyMarksEvent::VolumeFolderAwayForSecond ? secondAf : firstAf, false,
                                   "volume folder away");
            fs::rename(away, volume);
            EXPECT_EQ(marksBefore, Marks()) << "a missing folder marks nothing";
            break;
        }
        for (const auto& m : Marks()) EXPECT_NE("chunk", m.first) << "chunk " << m.second << " marked";
        EXPECT_EQ(0u, Marks().count({"primary", fresh->Id})) << "the fresh copy is not marked";

        ExpectCopyMarksRestore(firstAf, true, "after the event");
        ExpectCopyMarksRestore(secondAf, c.event != CopyMarksEvent::DamageInAnotherObject, "after the event");
    }
};

TEST_F(DedupCopyMarks, TheFirstBackupKeepsRestoringThroughTheSecondBackupsCopy) {
    const CopyMarksCase cases[] = {
        {"damage in another object of the container", CopyMarksEvent::DamageInAnotherObject},
        {"passing damage in another object of the container", CopyMarksEvent::PassingDamageInAnotherObject},
        {"volume folder away while the second backup is restored", CopyMarksEvent::VolumeFolderAwayForSecond},
        {"volume folder away while the first backup is restored", CopyMarksEvent::VolumeFolderAwayForFirst},
    };
    // Each case on archive files and objects of its own.
    uint32_t firstAf = 291;
    for (const CopyMarksCase& c : cases) {
        SCOPED_TRACE(c.what);
        firstAf += 10;
        RunCopyMarksCase(c, firstAf);
    }
}

}  // namespace
