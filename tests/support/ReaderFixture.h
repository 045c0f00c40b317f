#pragma once
// "A reader mid-chunk": a data mover set up for reading whose current chunk is already
// open on in-memory media, positioned behind the chunk header, as the chunk open leaves
// it. The chunk's bytes are laid out by the test (tags back to back, as the write path
// puts them on media), so that damaged, cut and multiplexed chunks can be read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/am/ArMgrRecords.h"
#include "tests/support/ChunkLifeFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

class ReaderMidChunkTest : public ChunkLifeTest {
protected:
    static constexpr int kChunkHeaderBytes = 1024;

    // One archive file's part of the chunk: where it starts in the archive file and how
    // many bytes of it the chunk holds.
    struct Part {
        int afId;
        int64_t physicalOffset;
        int64_t physicalSize;
        int64_t logicalOffset = 0;
        int64_t logicalSize = 0;
        int64_t readStartOffset = 0;
    };

    void SetUp() override {
        ChunkLifeTest::SetUp();
        PrepareReader();
    }
    // Turns the fixture's mover (after SetUp or MakeMover) into a reader.
    void PrepareReader() {
        mover->m_eMode = DM_MODE_READ;
        mover->m_pSeekBuffer = new char[65536];
        mover->m_pReadDiscardBuffer = new char[65536];
    }

    // Puts a chunk file holding `tagBytes` on the media and opens it as chunk `chunkId`
    // with the archive files of `parts`; `openArchFile` becomes the archive file read.
    void LoadChunk(const std::vector<char>& tagBytes, const std::vector<Part>& parts, int openArchFile,
                   int64_t chunkId = 77, int64_t declaredSize = -1) {
        TestMedia::MediaFile file;
        file.type = 4;
        file.bytes.assign(kChunkHeaderBytes, 'H');
        file.bytes.append(tagBytes.data(), tagBytes.size());
        media->files.push_back(file);
        const int64_t size = declaredSize >= 0 ? declaredSize : static_cast<int64_t>(tagBytes.size());

        MediaFSArchiveFileId_t id;
        id.type = 4;
        id.fileMark = static_cast<int64_t>(media->files.size()) - 1;
        id.chunkId = chunkId;
        id.formatVersion = 3;
        id.physicalSize = size;
        ASSERT_EQ(0, media->Open(&id, false));
        std::vector<char> header(kChunkHeaderBytes);
        ASSERT_EQ(kChunkHeaderBytes, media->Read(header.data(), kChunkHeaderBytes));

        GetChunkRetDS_t reply;
        reply.chunkId = chunkId;
        reply.volumeId = volumeId;
        reply.chunkHdrVersion = 3;
        reply.totalPhysicalSize = size;
        for (const Part& p : parts) {
            CDMArchFileInfo rec;
            rec.ArchFileId = p.afId;
            mover->m_chunkInfo.addArchFileInfoToMap(rec);
            MMChunkArchFileMsg_t el;
            el.archFileId = p.afId;
            el.physicalOffset = p.physicalOffset;
            el.physicalSize = p.physicalSize;
            el.logicalOffset = p.logicalOffset;
            el.logicalSize = p.logicalSize;
            el.physicalReadStartOffset = p.readStartOffset;
            reply.afiles.push_back(el);
        }
        ASSERT_TRUE(mover->m_chunkInfo.UpdateChunkInfo(reply));
        mover->m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_OPENED);
        mover->m_nOpenArchFileId = openArchFile;
    }

    // The mover's record of an archive file (read offsets and sizes).
    CDMArchFileInfo Record(int afId) {
        CDMArchFileInfo r;
        EXPECT_TRUE(mover->getArchFileInfo(afId, r));
        return r;
    }

    // The tags of a builder as they lie on media.
    static std::vector<char> OnMedia(const StreamBuilder& b) { return b.Concatenated(); }

    // Reads one tag through Read (header and data).
    int ReadTag(std::vector<char>& out, DMReadParams& params, bool readData = true) {
        out.assign(65536, 0);
        params = DMReadParams();
        params.readTagHeader = true;
        return mover->Read(out.data(), params, readData);
    }
};

}  // namespace test
}  // namespace vh
