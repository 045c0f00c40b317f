#pragma once
// A small media object whose "medium" is a list of files in memory. Each media primitive
// records its call and can be told what to answer, so that the base object's paths
// (whole blocks, partial writes, end of medium, retries, read refills, accounting) can
// be driven one by one, and so that a data mover can run on media a test reads back.
#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "MediaFileSystem/varnholdFS.h"

namespace vh {
namespace test {

class TestMedia : public media_fs {
public:
    explicit TestMedia(_JobContext* ctx) : media_fs(ctx) {}

    struct MediaFile {
        int type = 0;
        std::string bytes;
        long mark = -1;      // mark type of the close, -1 while open
    };

    // ---- the medium
    std::vector<MediaFile> files;
    int writing = -1;        // file being written
    int reading = -1;        // file open for reading
    size_t readPos = 0;

    // ---- what the primitives answer
    int initSpecificResult = 0;
    int createResult = 0;
    int openResult = 0;
    int closeResult = 0;
    long markType = 7;
    std::deque<long> blockSizeAnswers;    // answers of getBlockSize before the base's
    int freeSpaceResult = -1;             // getFreeSpaceFromMedia: below 0 = cannot tell
    unsigned long long freeSpaceBytes = 0;
    // Replaces WriteToMedia's body for one call each (front first); empty = store the bytes.
    std::deque<std::function<long(const char*, long, int*)>> writeScript;
    std::deque<long> readScript;          // forced results of ReadFromMedia (front first)
    int retrySupported = 0;
    int repositionResult = 0;
    int paddingResult = 0;
    std::function<void()> onUpdatePhysicalBytes;

    // ---- what happened
    std::vector<std::string> calls;
    int writeCalls = 0;
    int repositions = 0;
    std::vector<int> paddings;
    long long lastWriteTime = -1;

    // ---- the base object's state
    long long& KBRemaining() { return m_llKBRemaining; }
    long long PhysicalBytes() const { return m_llPhysicalBytes; }
    long long LogicalBytes() const { return m_llLogicalBytes; }
    unsigned long WriteBufferSize() const { return m_ulWriteBufferSize; }
    unsigned long ReadBufferSize() const { return m_ulReadBufferSize; }
    long long BytesToRead() const { return m_llBytesToRead; }
    long long VolumeUsedBytes() const { return m_llVolumeUsedBytes; }
    bool WriteMode() const { return m_bWriteMode; }
    bool DoNotWriteToMedia() const { return m_bDoNotWriteToMedia; }
    bool UpdTransferForRestores() const { return m_bUpdDataTransferInfoForRestores; }
    long long WriteCachedMarker() const { return m_llWriteCachedFileMarker; }
    long long ReadCachedMarker() const { return m_llReadCachedFileMarker; }
    long long& CurrentTransferCount() { return m_llCurrentTransferCount; }
    bool& CloseChunk() { return m_bCloseChunk; }
    bool& MediaTape() { return m_bMediaTape; }
    int& Mode() { return m_nMode; }
    bool HasVolumeRecord() const { return m_pVolInfo != nullptr; }
    const std::string& QuenhostName() const { return m_sQuenhostName; }

    // ---- media primitives
    int InitSpecific() override {
        calls.push_back("InitSpecific");
        return initSpecificResult;
    }
    long getBlockSize() override {
        if (!blockSizeAnswers.empty()) {
            long v = blockSizeAnswers.front();
            blockSizeAnswers.pop_front();
            return v;
        }
        return media_fs::getBlockSize();
    }
    int CreateSpecific(const MediaFSArchiveFileId_t* id) override {
        calls.push_back("CreateSpecific");
        if (createResult < 0 || createResult == MEDIAFS_VOLUME_FULL) return createResult;
        MediaFile f;
        f.type = id->type;
        files.push_back(f);
        writing = static_cast<int>(files.size()) - 1;
        return createResult;
    }
    int OpenSpecific(const MediaFSArchiveFileId_t* id) override {
        calls.push_back("OpenSpecific");
        reading = static_cast<int>(id->fileMark);
        readPos = 0;
        return openResult;
    }
    int CloseSpecific(long mark) override {
        calls.push_back("CloseSpecific:" + std::to_string(mark));
        if (writing >= 0 && mark != 0) files[static_cast<size_t>(writing)].mark = mark;
        if (mark != 0) writing = -1;
        else reading = -1;
        return closeResult;
    }
    long WriteToMedia(const char* data, long size, int* eom) override {
        ++writeCalls;
        calls.push_back("WriteToMedia");
        if (!writeScript.empty()) {
            auto step = writeScript.front();
            writeScript.pop_front();
            if (step) return step(data, size, eom);
        }
        if (writing < 0) return -1;
        files[static_cast<size_t>(writing)].bytes.append(data, static_cast<size_t>(size));
        return size;
    }
    long ReadFromMedia(char* buffer, long size) override {
        calls.push_back("ReadFromMedia:" + std::to_string(size));
        if (!readScript.empty()) {
            long forced = readScript.front();
            readScript.pop_front();
            if (forced < 0) MediaFSSetLastError(979);
            return forced;
        }
        if (reading < 0 || reading >= static_cast<int>(files.size())) return -1;
        const std::string& bytes = files[static_cast<size_t>(reading)].bytes;
        size_t n = std::min(static_cast<size_t>(size), bytes.size() - readPos);
        bytes.copy(buffer, n, readPos);
        readPos += n;
        return static_cast<long>(n);
    }
    long GetMarkType() const override { return markType; }
    int UpdateNumPhysicalBytes(long long writeTime) override {
        calls.push_back("UpdateNumPhysicalBytes");
        lastWriteTime = writeTime;
        if (onUpdatePhysicalBytes) onUpdatePhysicalBytes();
        return 0;
    }
    int getFreeSpaceFromMedia(unsigned long long& freeBytes) override {
        freeBytes = freeSpaceBytes;
        return freeSpaceResult;
    }
    long long GetRemainingSpace() override { return 0; }
    int InitCatalogOperationOnMedia(int) override { return 0; }
    int WriteRetrySupported() override { return retrySupported == 1 ? 1 : media_fs::WriteRetrySupported(); }
    int RepositionMediaForWrite(bool& again) override {
        ++repositions;
        again = true;
        return repositionResult;
    }
    int WriteInterceptPadding(int pad) override {
        paddings.push_back(pad);
        return paddingResult;
    }
};

}  // namespace test
}  // namespace vh
