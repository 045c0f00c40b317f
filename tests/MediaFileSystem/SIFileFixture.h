#pragma once
// A chunk folder of a deduplicated store for tests of the container reader CSIFile: the
// chunk <mount path>/V_11/CHUNK_7 on a plain mount path (under a "TL_MAGNETIC" folder, so
// that the chunk-bad decision can probe it) or on a cloud one, its containers laid out as
// bytes, and readers bound to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/TLlog.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SFileFormatHelpers.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {

class SIFileTest : public ::testing::Test {
protected:
    static constexpr unsigned int kVol = 11;
    static constexpr unsigned long long kChunk = 7;

    void SetUp() override {
        vh::fs::ResetAll();
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        vh::fs::SetSyncToDisk(false);
        vh::clk::SetScale(0);
        vh::KoSleepClear();
        UseMountPath(site.path("lib1/TL_MAGNETIC"), CFSInitParams::FS_TYPE_PLAIN);
        ClearCapturedLog();
    }
    void TearDown() override {
        vh::fs::ResetAll();
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        vh::clk::Reset();
    }

    // Moves the chunk to a mount path of another kind (a cloud mount path is a local
    // folder used with whole-object semantics).
    void UseMountPath(const std::string& mountPath, int type) {
        params = CFSInitParams();
        params.iType = type;
        params.iSubType = type == CFSInitParams::FS_TYPE_CLOUD ? 3 : -1;
        params.iMountPathID = 21;
        params.host.sPath = mountPath;
        chunk = mountPath + "/V_11/CHUNK_7";
        std::filesystem::create_directories(chunk);
    }
    void UseCloud() { UseMountPath(site.path("cloud1"), CFSInitParams::FS_TYPE_CLOUD); }

    std::string Container(unsigned int number) const {
        return chunk + "/" + SingleInstancer_FS::GetSFileContainerName(number);
    }
    std::string MetaData() const { return chunk + "/CHUNK_META_DATA_7"; }

    // A reader bound to the chunk.
    std::unique_ptr<CSIFile> Reader() {
        std::unique_ptr<CSIFile> reader(new CSIFile(&logDef));
        EXPECT_EQ(0, reader->Init(&params, kChunk, kVol, false));
        return reader;
    }

    // Objects of varied sizes and bytes, different in every test that asks with another seed.
    static std::vector<std::string> Objects(size_t count, unsigned seed) {
        std::vector<std::string> out;
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < count; ++i) {
            std::string o(300 + (i * 1237 + seed * 31) % 5000, '\0');
            for (char& ch : o) {
                x = x * 1664525u + 1013904223u;
                ch = static_cast<char>(x >> 24);
            }
            out.push_back(o);
        }
        return out;
    }

    // What a reader of a link does: open the container at the logical offset, then read.
    // The open's or seek's result goes to `rc`; the bytes read are returned.
    static std::string ReadObject(CSIFile& reader, unsigned int container, uint64_t logical, size_t size, int* rc) {
        *rc = reader.OpenDataFileAndSeek(0, container, logical, 0);
        if (*rc != 0) return std::string();
        std::string out(size, '\0');
        const unsigned int n = reader.ReadData(&out[0], static_cast<unsigned int>(size));
        if (n >= 0xFFFFFFFEu) {
            *rc = static_cast<int>(n);
            return std::string();
        }
        out.resize(n);
        return out;
    }

    TempSite site;
    CFSInitParams params;
    std::string chunk;
    _TlLogDef logDef{};
};

}  // namespace test
}  // namespace vh
