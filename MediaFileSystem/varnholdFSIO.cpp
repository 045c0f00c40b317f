// media_fs: archive files in and out (Create, Write2, Write, Close, Open, Read, Peek), the
// media header and trailer, and the reader of a chunk map trailer's header values.
#include "MediaFileSystem/varnholdFS.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/util/Clock.h"

namespace {

// GetHeader and GetTrailer feed these formats through snprintf, so the arguments there must match
// the conversions in order and width: that is why the times are cast to long long and the file
// count to long. A conversion added here needs its argument added there.
const char* const kHeaderFormat =
    "MEDIA_HEADER_VERSION 1 \n HeaderSize %d \n VolId %d \n CreateTime %lld \n MEDIA_HEADER_END 1 \n";
const char* const kTrailerFormat =
    "MEDIA_TRAILER_VERSION 1 \n TrailerSize %d \n VolId %d \n CompTime %lld \n NumFiles %ld \n "
    "MEDIA_TRAILER_END 1 \n";

// Longest name and value of a "name value\n" pair, and where the search for their ends stops.
constexpr size_t kNameSearch = 64;
constexpr size_t kValueSearch = 4096;

// Decimal conversion without error detection, as the trailer's writers expect, but kept
// inside the range of an int.
int32_t ToInt(const char* text) {
    // strtoll stops at the first character that is no digit, so "12abc" gives 12 and "abc" gives
    // 0, which a caller can't tell from a real zero. The value is clamped before the cast:
    // "3000000000" becomes 2147483647 instead of wrapping to a negative number.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Splits the next pair of [cursor, end) in place; the search stops at `end` and at a zero
// byte, whichever comes first.
int SplitNameValue(char*& cursor, char* end, char*& name, char*& value) {
    // On success `name` and `value` point into the caller's text, so they live as long as it does,
    // and `cursor` stands at the next pair. For "VolumeId 17\n" the blank and the newline become
    // zero bytes, leaving "VolumeId" and "17".
    if (cursor == nullptr || cursor >= end) return -1;
    name = cursor;
    size_t limit = std::min(kNameSearch, static_cast<size_t>(end - cursor));
    size_t i = 0;
    for (; i < limit && cursor[i] != '\0' && cursor[i] != ' '; ++i) {
    }
    // The limit has to be tested first, because cursor[i] at the limit may already lie at `end`.
    // Leaving the loop on a zero byte also ends here, since a name without a blank after it is no
    // pair.
    if (i >= limit || cursor[i] != ' ') return -1;
    cursor[i] = '\0';
    cursor += i + 1;

    // Just the newline ends a value, so blanks inside it are kept and an empty value is accepted.
    // If no newline is found, the blank after the name is already overwritten and the cursor
    // moved, so the same text can't be split again after a failure.
    value = cursor;
    limit = std::min(kValueSearch, static_cast<size_t>(end - cursor));
    for (i = 0; i < limit && cursor[i] != '\0' && cursor[i] != '\n'; ++i) {
    }
    if (i >= limit || cursor[i] != '\n') return -1;
    cursor[i] = '\0';
    cursor += i + 1;
    return 0;
}

}  // namespace

// Decides for Write2, Write and Close whether a block counts as written in full. With blocks of
// 65,536 bytes a result of 65,536 passes; -1 passes only if m_bCloseChunk is set and `eom` is 1. A
// block size of 0 would let a result of 0 pass, which is why the callers check for it before they
// write.
bool media_fs::blockWritten(long result, int eom) const {
    if (result == static_cast<long>(m_ulVolBlockSize)) return true;
    // The medium ended exactly at this block and the media layer already asked for the
    // chunk to be closed.
    return result == -1 && m_bCloseChunk && eom == 1;
}

// Starts a new archive file for writing. Resetting both offsets drops whatever the write buffer
// still held, so the previous file must have gone through Close first. m_bWriteMode is what later
// sends Close down its writing path. The second parameter is ignored.
int media_fs::Create(const MediaFSArchiveFileId_t* id, int) {
    m_bWriteMode = true;
    m_ulWriteOffset = 0;
    m_ulFlushOffset = 0;
    if (m_pWriteBuffer == nullptr) {
        setError(MEDIAFS_ERR_NO_MEMORY, "Failed to allocate required memory");
        TLlog(m_pLogDef, 1, "%s %d File system not initialized ", __FILE__, __LINE__);
        return -1;
    }
    if (id == nullptr) return -1;
    m_nCurrentFileType = id->type;
    m_llChunkPhysicalSizeInDB = 0;
    int rc = CreateSpecific(id);
    if (rc < 0) {
        setDetail(1, "CreateSpecific media handle has not been initialized - volId=%d ", m_nVolId);
        return -1;
    }
    // Passed on as its own code so that a caller can tell a full volume from a failure, which is
    // -1. WriteMediaHeader and WriteMediaTrailer compare with 0 and so treat both alike.
    if (rc == MEDIAFS_VOLUME_FULL) {
        setDetail(1, " CreateSpecific failed as it was not able to create the archive directory on the magnetic media ");
        return MEDIAFS_VOLUME_FULL;
    }
    return 0;
}

// Sends one whole block straight to the media, past the write buffer. Bytes that an earlier Write
// still holds as a partial block would reach the media after this block, so the two methods should
// not be mixed within one file. Returns the bytes written, which may be fewer than a block at the
// end of the medium, or -1.
int media_fs::Write2(const char* block, unsigned long size, bool& endOfMedia) {
    endOfMedia = false;
    if (size != m_ulVolBlockSize || m_ulVolBlockSize == 0 || block == nullptr) {
        TLlog(m_pLogDef, 1,
              "Write size should always be equal to volume block size for all kinds of media.Recieved write for size "
              "[%d] other than the block size [%d]. Failing the write",
              static_cast<int>(size), static_cast<int>(m_ulVolBlockSize));
        return -1;
    }
    // The clock starts with the first write and not in Create, so the time Close reports leaves
    // out the wait for data. Write does the same, and Close clears the flag for the next file.
    if (!m_bWriteClockStarted) {
        m_startTime = vh::clk::NowMs();
        m_bWriteClockStarted = true;
    }
    const long blockSize = static_cast<long>(size);
    int retries = 0;  // belongs to the call: one block gets at most m_nMaxWriteRetries repositionings
    for (;;) {
        int eom = 0;
        long result;
        // With m_bDoNotWriteToMedia the block is counted as written without touching the media, so
        // the byte counts and Close's accounting run as usual.
        if (m_bDoNotWriteToMedia) {
            result = blockSize;
        } else {
            // A count left from an earlier write must not be read as this write's.
            m_llCurrentTransferCount = -1;
            result = WriteToMedia(block, blockSize, &eom);
        }
        if (blockWritten(result, eom)) {
            m_llLogicalBytes += blockSize;
            m_llPhysicalBytes += blockSize;
            if (eom != 0) {
                endOfMedia = true;
                m_llKBRemaining = 0;
            }
            return static_cast<int>(size);
        }
        // A transfer count of 0 or more together with `eom` means the medium ended inside the
        // block. Part of the block is on the media, so it is counted and returned, not retried.
        // The count is capped at the block size, and m_bCloseChunk records that the chunk must end
        // here.
        if (m_llCurrentTransferCount >= 0 && eom != 0) {
            long long count = std::min<long long>(m_llCurrentTransferCount, blockSize);
            m_llLogicalBytes += count;
            m_llPhysicalBytes += count;
            m_llKBRemaining = 0;
            m_bCloseChunk = true;
            setDetail(1, "PARTIAL WRITE SUCCESS: Could not write %ld bytes, wrote %ld bytes - VolId=%d", blockSize,
                      static_cast<long>(count), m_nVolId);
            return static_cast<int>(count);
        }
        if (!m_bWriteRetry) {
            setDetail(1, "Could not write %ld bytes, wrote %ld bytes - VolId=%d", blockSize, result, m_nVolId);
            return -1;
        }
        if (WriteRetrySupported() != 1) {
            TLlog(m_pLogDef, 1,
                  "The current media type does not support write retries though it has been enabled..failing the "
                  "write ");
            setDetail(1, "Could not write %ld bytes, wrote %ld bytes - VolId=%d", blockSize, result, m_nVolId);
            return -1;
        }
        TLlog(m_pLogDef, 1, "WRITE RETRY HAS BEEN ENABLED.. will retry the write ");
        TLlog(m_pLogDef, 1, "retryVal : [%d], maxRetryCount = [%d] ", retries, m_nMaxWriteRetries);
        bool again = true;
        bool repositioned = false;
        // `retries` lives outside the for loop, so repositionings add up over repeated writes of
        // the same block. With a maximum of 3, a failed and then a successful repositioning use up
        // 2; if the block fails again, one more is allowed, and after that the call returns -1. A
        // repositioning that clears `again` ends the attempts early.
        while (retries < m_nMaxWriteRetries && again) {
            int rc = RepositionMediaForWrite(again);
            ++retries;
            if (rc == 0) {
                repositioned = true;
                break;
            }
            TLlog(m_pLogDef, 1, "Failed to write data on the media after retrying [%d] times, will retry again. ",
                  retries);
            TLlog(m_pLogDef, 1, "retryVal : [%d], m_retryWriteCount : [%d] ", retries, m_nMaxWriteRetries);
        }
        // Goes back to the top of the for loop and writes the same block again from the caller's
        // memory, which is untouched.
        if (repositioned) continue;
        TLlog(m_pLogDef, 1, "Failed to write data on the media after retrying [%d] times ", retries);
        TLlog(m_pLogDef, 1, "retryVal : [%d], maxRetryCount = [%d] ", retries, m_nMaxWriteRetries);
        setDetail(1, "Could not write %ld bytes, wrote %ld bytes - VolId=%d", blockSize, result, m_nVolId);
        return -1;
    }
}

// Collects bytes of any length in the write buffer and writes out each block as it fills. What is
// left at the end, less than a block, waits for the next Write or for Close. A return of `size`
// therefore means accepted, not yet on the media. Unlike Write2, a failed block is not retried
// here.
int media_fs::Write(const char* data, unsigned long size) {
    if (!m_bWriteClockStarted) {
        m_startTime = vh::clk::NowMs();
        m_bWriteClockStarted = true;
    }
    if (m_pWriteBuffer == nullptr || m_ulVolBlockSize == 0 || (data == nullptr && size > 0)) {
        setDetail(1, "Could not write %ld bytes, wrote %ld bytes - VolId=%d", static_cast<long>(size), -1L,
                  m_nVolId);
        return -1;
    }
    const long blockSize = static_cast<long>(m_ulVolBlockSize);
    bool eomSeen = false;
    unsigned long remaining = size;
    while (remaining > 0) {
        // The offsets keep m_ulFlushOffset <= m_ulWriteOffset <= m_ulWriteBufferSize; bytes
        // between the first two are accepted but not written. If `size` exceeds the free room, the
        // outer loop copies one piece at a time, and the inner loop empties full blocks in
        // between.
        unsigned long room = m_ulWriteBufferSize - m_ulWriteOffset;
        unsigned long n = std::min(remaining, room);
        if (n == 0) {
            // The buffer no longer holds whole blocks (the block size changed under it).
            setDetail(1, "Could not write %ld bytes, wrote %ld bytes - VolId=%d", static_cast<long>(size),
                      static_cast<long>(size - remaining), m_nVolId);
            return -1;
        }
        std::memcpy(m_pWriteBuffer + m_ulWriteOffset, data + (size - remaining), n);
        m_ulWriteOffset += n;
        remaining -= n;
        while (m_ulWriteOffset - m_ulFlushOffset >= m_ulVolBlockSize) {
            int eom = 0;
            // Cleared before each block, so that a count of 0 or more found below can only come
            // from this write.
            m_llCurrentTransferCount = -1;
            long result = WriteToMedia(m_pWriteBuffer + m_ulFlushOffset, blockSize, &eom);
            if (eom != 0) eomSeen = true;
            if (blockWritten(result, eom)) {
                m_ulFlushOffset += m_ulVolBlockSize;
                m_llLogicalBytes += blockSize;
                m_llPhysicalBytes += blockSize;
                // The buffer is reused from its start once flushed to its end. As the write offset
                // can't pass the buffer's end, both offsets are equal here and no pending byte is
                // lost. Until then a partial block stays in place and nothing has to be moved.
                if (m_ulFlushOffset >= m_ulWriteBufferSize) {
                    m_ulFlushOffset = 0;
                    m_ulWriteOffset = 0;
                }
            } else if (m_llCurrentTransferCount >= 0 && eom != 0) {
                long long count = std::min<long long>(m_llCurrentTransferCount, blockSize);
                m_ulFlushOffset += static_cast<unsigned long>(count);
                m_llLogicalBytes += count;
                m_llPhysicalBytes += count;
                m_llKBRemaining = 0;
                m_bCloseChunk = true;
                // Works out how much of this call's data reached the media. With an empty buffer,
                // 100,000 bytes copied and 40,000 of the first block written, 60,000 are pending
                // and 40,000 is returned. If 10,000 older bytes were waiting, 60,000 are added and
                // 4,000 get written, 66,000 are pending; the difference of -6,000 becomes 0, since
                // none of the new bytes got through.
                long long accepted = static_cast<long long>(size - remaining);
                long long pending = static_cast<long long>(m_ulWriteOffset - m_ulFlushOffset);
                return static_cast<int>(std::max(0LL, accepted - pending));
            } else {
                setDetail(1, "Could not write %ld bytes, wrote %ld bytes - VolId=%d", blockSize, result, m_nVolId);
                return -1;
            }
        }
    }
    if (eomSeen) m_llKBRemaining = 0;
    return static_cast<int>(size);
}

// Ends the current file. After reading it just reports the transfer and resets the read state.
// After writing, the order matters: the tail goes out before CloseSpecific closes the file on the
// media, and the volume records are updated only after that succeeded. A file that could not be
// closed is therefore never counted.
int media_fs::Close() {
    TLlog(m_pLogDef, 2, "In VarnholdFS::Close() ");

    if (!m_bWriteMode) {
        m_llPhysicalBytes = 0;
        m_llLogicalBytes = 0;
        m_ulWriteOffset = 0;
        m_ulFlushOffset = 0;
        m_ulReadOffset = 0;
        m_llReadFill = 0;
        m_llBytesToRead = 0;
        m_endTime = vh::clk::NowMs();
        // Milliseconds become whole seconds, so 2,500 ms counts as 2. m_startTime is shared by
        // reading and writing and means nothing unless the matching flag is set; without any Read
        // the time is 0.
        int readTime = m_bReadClockStarted ? static_cast<int>((m_endTime - m_startTime) / 1000) : 0;
        if (m_pDriveInfo != nullptr && m_bUpdDataTransferInfoForRestores) {
            m_pDriveInfo->updateDataTransferInfo(m_llBytesRead / 1048576, 1, readTime);
        }
        m_bReadClockStarted = false;
        return CloseSpecific(0);
    }

    // Remembered before the media calls below, as a floor: the volume's used bytes must not end up
    // lower than they were on entry.
    const long long usedOnEntry = m_llVolumeUsedBytes;
    const long blockSize = static_cast<long>(m_ulVolBlockSize);

    // The tail: the last partial block, completed with '0' characters.
    if (shouldFlushBuffer() && m_pWriteBuffer != nullptr && m_ulVolBlockSize > 0) {
        // With blocks of 65,536 bytes and 100 bytes pending, 65,436 characters '0' are added, and
        // one whole block is written. The fill is the digit, not a zero byte, so a reader has to
        // know the real length from elsewhere.
        long long pending = static_cast<long long>(m_ulWriteOffset) - static_cast<long long>(m_ulFlushOffset);
        if (pending > 0) {
            unsigned long fillEnd = std::min(m_ulFlushOffset + m_ulVolBlockSize, m_ulWriteBufferSize);
            if (fillEnd > m_ulWriteOffset) std::memset(m_pWriteBuffer + m_ulWriteOffset, '0', fillEnd - m_ulWriteOffset);
        }
        while (pending > 0) {
            int eom = 0;
            long result = WriteToMedia(m_pWriteBuffer + m_ulFlushOffset, blockSize, &eom);
            if (!blockWritten(result, eom)) {
                setDetail(1, "Flusing the write buffer of the media fs object ");
                setDetail(1, " Could not write %ld bytes, wrote %d bytes - VolId=%d", blockSize,
                          static_cast<int>(result), m_nVolId);
                closeDeviceHandle();
                return -1;
            }
            pending -= blockSize;
            // Going below zero marks the block that carried the fill. In the example of 100
            // pending bytes, `pending` is now -65,436, and WriteInterceptPadding is told of 65,436
            // bytes. If the data ended exactly on a block boundary, it isn't called.
            if (pending < 0) {
                int padding = static_cast<int>(-pending);
                if (WriteInterceptPadding(padding) < 0) {
                    TLlog(m_pLogDef, 1, "media_fs::Write: WriteInterceptPadding failed (size=%d)", padding);
                    return -1;
                }
            }
            m_ulFlushOffset += m_ulVolBlockSize;
            m_llLogicalBytes += blockSize;
            m_llPhysicalBytes += blockSize;
        }
    }
    m_ulWriteOffset = 0;
    m_ulFlushOffset = 0;
    m_ulReadOffset = 0;

    if (CloseSpecific(GetMarkType()) < 0) {
        setDetail(1, " CloseSpecific Failed to close the Media Handle - VolId=%d", m_nVolId);
        return -1;
    }

    if (m_pVolInfo == nullptr) {
        setError(MEDIAFS_ERR_NO_VOLUME_RECORD, "The media was never initialized to perform the backup");
        setDetail(1, "%s %d VolumeInfo Object is NULL MediaFS- VolId=%d", __FILE__, __LINE__, m_nVolId);
        return -1;
    }

    // Volume accounting with the media manager, in this order.
    TLlog(m_pLogDef, 3, "Number Of Physical bytes Transferred from the host (Calculated) =%lld", m_llPhysicalBytes);
    m_pVolInfo->incrNumLogicalBytes(m_llLogicalBytes);
    int64_t used = m_llVolumeUsedBytes;
    // m_llFileNumber still stands at the file before this one, so the marker is for m_llFileNumber
    // + 1. The member itself moves on at the very end, once the file count has been recorded.
    m_pVolInfo->setFileMarker(m_llFileNumber + 1, 1, used);
    // The physical bytes of this file are added to the larger of `used` and the value on entry.
    // With 5,000 on entry, 4,000 in `used` and 1,000 written, the result is 6,000.
    if (used < usedOnEntry) used = usedOnEntry;
    m_llVolumeUsedBytes = used + m_llPhysicalBytes;

    m_endTime = vh::clk::NowMs();
    // A file into which nothing was written has no write time (the clock never started).
    m_llChunkWriteTime = m_bWriteClockStarted ? (m_endTime - m_startTime) / 1000 : 0;
    m_bWriteClockStarted = false;
    TLlog(m_pLogDef, 1, "Size %lld  write time =%lld", m_llVolumeUsedBytes, m_llChunkWriteTime);

    UpdateNumPhysicalBytes(m_llChunkWriteTime);
    m_pVolInfo->setWriteTime(m_llChunkWriteTime, m_nStreamId);

    TLlog(m_pLogDef, 2, "Close(): Incrementing number of files: %d", m_nFilesIncrement);
    int rc = m_pVolInfo->incrNumFiles(m_nFilesIncrement);
    // Reset before the result is checked, so a larger increment holds for a single Close, whether
    // or not the count could be recorded.
    m_nFilesIncrement = 1;
    if (rc != 0) {
        // The site's records could not take the count because their disk is full: that,
        // not the media, is what the job is to report, and room made there the way on.
        int mmError = 0;
        char mmText[512] = {};
        m_pVolInfo->GetLastError(mmError, mmText, sizeof mmText);
        if (mmError == vh::site::kMMErrSiteDiskFull) {
            const std::string text = std::string("Failed to record the chunk file on the volume: ") + mmText;
            setError(mmError, text.c_str());
        } else {
            setError(MEDIAFS_ERR_FILE_COUNT,
                     "Failed to update the mediamanager with the number of filemarkers written on the tape");
        }
        setDetail(1, "%s %d CloseSpecific Failed to update the File Marker on QH - VolId=%d", __FILE__, __LINE__,
                  m_nVolId);
        return -1;
    }

    // The zero that a write stores at the end of the medium must stay zero, hence the test.
    // Otherwise the written bytes are taken off in KB: 1,000 less 65,536 bytes leaves 936. This
    // has to come before m_llPhysicalBytes is cleared.
    if (m_llKBRemaining > 0) m_llKBRemaining -= m_llPhysicalBytes / 1024;
    m_llNumFiles += 1;
    m_llFileNumber += 1;
    m_llPhysicalBytes = 0;
    m_llLogicalBytes = 0;
    m_llBytesToRead = 0;
    return 0;
}

// Returns the object's own buffer, which the next call overwrites.
const char* media_fs::GetHeader() {
    int n = std::snprintf(m_szHeaderText, sizeof m_szHeaderText, kHeaderFormat, MEDIAFS_HEADER_SIZE, m_nVolId,
                          static_cast<long long>(vh::clk::Now()));
    // snprintf returns the length the full text would have had, which may exceed the space, so it
    // is limited before it serves as an offset; an error counts as no text. Blanks fill the rest
    // up to the fixed size. The closing zero byte lies beyond that size and isn't written to the
    // media.
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), static_cast<size_t>(MEDIAFS_HEADER_SIZE));
    std::memset(m_szHeaderText + len, ' ', MEDIAFS_HEADER_SIZE - len);
    m_szHeaderText[MEDIAFS_HEADER_SIZE] = '\0';
    return m_szHeaderText;
}

// Built like the header, in a buffer of its own. The file count comes from m_llNumFiles, which
// Close raises, so it covers the files closed so far and not the trailer's own file.
const char* media_fs::GetTrailer() {
    int n = std::snprintf(m_szTrailerText, sizeof m_szTrailerText, kTrailerFormat, MEDIAFS_TRAILER_SIZE, m_nVolId,
                          static_cast<long long>(vh::clk::Now()), static_cast<long>(m_llNumFiles));
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), static_cast<size_t>(MEDIAFS_TRAILER_SIZE));
    std::memset(m_szTrailerText + len, ' ', MEDIAFS_TRAILER_SIZE - len);
    m_szTrailerText[MEDIAFS_TRAILER_SIZE] = '\0';
    return m_szTrailerText;
}

// Expects that Create has already opened a file, since it begins with Write. Close then makes the
// header an archive file of its own, and the final Create opens the next one, so on success the
// caller can go straight on writing data.
int media_fs::WriteMediaHeader(const MediaFSArchiveFileId_t* id) {
    const char* header = GetHeader();
    if (Write(header, MEDIAFS_HEADER_SIZE) != MEDIAFS_HEADER_SIZE) {
        setDetail(1, " Could not write the media header on the VolId=%d", m_nVolId);
        return -1;
    }
    if (Close() != 0) {
        setDetail(1, "Could not close after writing the media header on the VolId=%d", m_nVolId);
        return -1;
    }
    TLlog(m_pLogDef, 1, "Created the Media Header for VolId=%d FM=%ld", m_nVolId, static_cast<long>(m_llNumFiles));
    if (Create(id, 0) != 0) {
        setDetail(1, " Could not set position after writing the media header on the VolId=%d", m_nVolId);
        return -1;
    }
    return 0;
}

// Unlike the header, the trailer opens its own file and leaves none open afterwards. The text is
// made first, before Close counts this file. The volume is marked full before anything is written,
// so the mark stands even if a later step fails.
int media_fs::WriteMediaTrailer(const MediaFSArchiveFileId_t* id) {
    const char* trailer = GetTrailer();
    if (m_pVolInfo != nullptr) {
        m_pVolInfo->markFull(42001, m_pJobContext != nullptr ? m_pJobContext->jobId : 0);
    }
    if (Create(id, 0) != 0) {
        setDetail(1, "Could not create media trailer on the VolId=%d", m_nVolId);
        return -1;
    }
    TLlog(m_pLogDef, 1, "Writing Media Trailer VolId=%d,  FM=%ld", m_nVolId, static_cast<long>(m_llFileNumber));
    if (Write(trailer, MEDIAFS_TRAILER_SIZE) != MEDIAFS_TRAILER_SIZE) {
        setDetail(1, "Could not write the media trailer on the VolId=%d", m_nVolId);
        return -1;
    }
    if (Close() != 0) {
        setDetail(1, "Could not close after writing the media trailer on the VolId=%d", m_nVolId);
        return -1;
    }
    return 0;
}

// Sets how many bytes Read may take from the media: the file's physical size plus an allowance.
// For a physicalSize of 1,000,000 that is 1,002,048 below format version 3, else 1,001,024, or one
// block more if `wholeBlockHeader` is set.
int media_fs::Open(const MediaFSArchiveFileId_t* id, bool wholeBlockHeader) {
    if (id == nullptr) return -1;
    long long allowance;
    if (id->formatVersion < 3) {
        allowance = 2048;
    } else {
        allowance = wholeBlockHeader ? static_cast<long long>(m_ulVolBlockSize) : 1024;
    }
    m_llBytesToRead = id->physicalSize + allowance;
    if (m_pReadBuffer == nullptr) {
        TLlog(m_pLogDef, 1, "%s %d File system not initialized ", __FILE__, __LINE__);
        return -1;
    }
    m_llWriteCachedFileMarker = -1;
    int rc = OpenSpecific(id);
    // Bytes buffered from a previous file must not be served as part of this one. The file number
    // is set one below the file mark, as after writing, so the messages in Read and Peek add 1 to
    // name the file being read.
    m_ulReadOffset = 0;
    m_llReadFill = 0;
    m_llFileNumber = id->fileMark - 1;
    return rc;
}

// Reads `size` bytes of the open archive file through the read buffer. A null `buffer`
// passes the bytes over: they are consumed as by a read, but not copied anywhere.
int media_fs::Read(char* buffer, unsigned long size) {
    if (!m_bReadClockStarted) {
        m_startTime = vh::clk::NowMs();
        m_bReadClockStarted = true;
        m_llBytesRead = 0;
    }
    m_llBytesRead += static_cast<long long>(size);
    if (m_pReadBuffer == nullptr) {
        TLlog(m_pLogDef, 1, "%s %d File system not initialized ", __FILE__, __LINE__);
        return -1;
    }

    // Each pass hands out what is buffered and refills when that runs short. A return below `size`
    // means the data ended: either the allowance was used up exactly or the media delivered 0
    // bytes. Failures give -1, even if some bytes were already copied.
    unsigned long copied = 0;
    while (copied < size) {
        if (m_llReadFill < 0) {
            m_llReadFill = 0;
            m_ulReadOffset = 0;
        }
        unsigned long available = static_cast<unsigned long>(m_llReadFill) - m_ulReadOffset;
        unsigned long wanted = size - copied;
        if (available >= wanted) {
            if (buffer != nullptr) std::memcpy(buffer + copied, m_pReadBuffer + m_ulReadOffset, wanted);
            m_ulReadOffset += wanted;
            return static_cast<int>(size);
        }
        if (available > 0) {
            if (buffer != nullptr) std::memcpy(buffer + copied, m_pReadBuffer + m_ulReadOffset, available);
            copied += available;
            m_ulReadOffset += available;
        }
        if (m_llBytesToRead == 0) return static_cast<int>(copied);
        // The last refill may bring more than was left, because a whole block is asked for. With
        // 10,000 bytes left and a block of 65,536 delivered, the count drops to -55,536. The
        // buffered bytes are still served, but needing another refill after that is an error.
        if (m_llBytesToRead < 0) {
            setDetail(1, "Could not read past the physical size of the chunk for fileNumber=%ld  - VolId=%d",
                      static_cast<long>(m_llFileNumber + 1), m_nVolId);
            return -1;
        }
        // A full buffer is requested while at least that much is left, else a single block. With a
        // buffer of 262,144 bytes, blocks of 65,536 and 100,000 bytes left, 65,536 are asked for.
        unsigned long ask = m_ulReadBufferSize <= static_cast<unsigned long long>(m_llBytesToRead)
                                ? m_ulReadBufferSize
                                : std::min(m_ulVolBlockSize, m_ulReadBufferSize);
        long got = ReadFromMedia(m_pReadBuffer, static_cast<long>(ask));
        if (got < 0 || got > static_cast<long>(ask)) {
            // -1 marks the buffer as unusable; the next Read or Peek turns it into an empty one
            // before computing with it, as a negative fill cast to unsigned would look like a huge
            // amount of data.
            m_llReadFill = -1;
            m_ulReadOffset = 0;
            setDetail(1, "Failed to Read at fileNumber=%ld - VolId=%d errno=%d", static_cast<long>(m_llFileNumber + 1),
                      m_nVolId, static_cast<int>(MediaFSGetLastError()));
            return -1;
        }
        m_ulReadOffset = 0;
        m_llReadFill = got;
        if (got == 0) return static_cast<int>(copied);
        m_llBytesToRead -= got;
    }
    return static_cast<int>(size);
}

// Copies the coming bytes without moving m_ulReadOffset, so the next Read delivers them again. The
// media is read only if the buffer is empty and untouched, and then for one block at most. If
// fewer than `size` bytes are buffered, the call fails and copies nothing.
int media_fs::Peek(char* buffer, unsigned long size) {
    if (m_pReadBuffer == nullptr || (buffer == nullptr && size > 0)) return -1;
    if (m_llReadFill < 0) {
        m_llReadFill = 0;
        m_ulReadOffset = 0;
    }
    if (m_llReadFill == 0 && m_ulReadOffset == 0) {
        unsigned long ask = std::min(m_ulVolBlockSize, m_ulReadBufferSize);
        long got = ReadFromMedia(m_pReadBuffer, static_cast<long>(ask));
        if (got < 0 || got > static_cast<long>(ask)) {
            m_llReadFill = -1;
            setDetail(1, "Failed to Read at fileNumber=%ld  errno=%d", static_cast<long>(m_llFileNumber + 1),
                      static_cast<int>(MediaFSGetLastError()));
            return -1;
        }
        m_llReadFill = got;
    }
    if (static_cast<unsigned long>(m_llReadFill) - m_ulReadOffset < size) {
        TLlog(m_pLogDef, 1,
              "The peek command is supported only for the current read buffer... Reading from media during peek is "
              "not supported ");
        return -1;
    }
    std::memcpy(buffer, m_pReadBuffer + m_ulReadOffset, size);
    return static_cast<int>(size);
}

// Replaces the read buffer with one that holds exactly one block of the new size: 64 gives 65,536
// bytes. Buffered data is dropped, so this belongs before Open. The write buffer is not resized.
int media_fs::SetDiVeraviVolumeBlockSize(int sizeKB) {
    if (m_nMode != MEDIAFS_MODE_STANDALONE) {
        TLlog(m_pLogDef, -1, "%s function should be called only in the non tld mode",
              "media_fs::SetDiVeraviVolumeBlockSize");
        return -1;
    }
    std::free(m_pReadBuffer);
    // The fields are cleared before the size is checked, so after a failure no freed memory is
    // referenced, and Open, Read and Peek return -1 for want of a buffer.
    m_pReadBuffer = nullptr;
    m_ulReadBufferSize = 0;
    m_llReadFill = 0;
    m_ulReadOffset = 0;
    if (sizeKB <= 0) {
        TLlog(m_pLogDef, -1, "Failed to allocate read staging buffer ");
        return -1;
    }
    m_ulVolBlockSize = static_cast<unsigned long>(sizeKB) * 1024;
    m_pReadBuffer = static_cast<char*>(std::malloc(m_ulVolBlockSize));
    if (m_pReadBuffer == nullptr) {
        TLlog(m_pLogDef, -1, "Failed to allocate read staging buffer ");
        return -1;
    }
    m_ulReadBufferSize = m_ulVolBlockSize;
    return 0;
}

int media_fs::InitCatalogOperation(int kind) {
    TLlog(m_pLogDef, 1, "Going to start Catalog Operation On Media ");
    if (InitCatalogOperationOnMedia(kind) != 0) {
        TLlog(m_pLogDef, 1, "Init catalog operation on Media Failed ");
        return -1;
    }
    return 0;
}

int media_fs::GetNextNameValue(char*& cursor, char*& name, char*& value) {
    if (cursor == nullptr) return -1;
    // The text ends at its zero byte; the longest pair is a name of 63 characters, a
    // blank, a value of 4,095 characters and the newline.
    char* end = cursor + strnlen(cursor, kNameSearch + kValueSearch);
    return SplitNameValue(cursor, end, name, value);
}

// Takes the trailer's text apart in place, so `trailer` must be writable and is no longer whole
// afterwards. The version pair has to come first; the others may follow in any order, and unknown
// names are passed over. Fields whose pair is absent keep the caller's values, except
// MeridelVersion, which is emptied at the start.
int media_fs::GetMediaInfoFromChunkMapTrailer(char* trailer, ChunkMapTrailerInfo& info) {
    std::memset(info.MeridelVersion, 0, sizeof info.MeridelVersion);
    if (trailer == nullptr) {
        TLlog(m_pLogDef, 1, "**ERROR** Failed to parse Chunk Map.");
        return -1;
    }
    char* cursor = trailer;
    char* name = nullptr;
    char* value = nullptr;
    if (GetNextNameValue(cursor, name, value) != 0) {
        TLlog(m_pLogDef, 1, "**ERROR** Failed to parse Chunk Map.");
        return -1;
    }
    if (std::strcmp(name, "CHUNK_MAP_TRAILER_VERSION") != 0) {
        TLlog(m_pLogDef, 1, "**ERROR** Failed to parse Chunk Map trailer. Identifier did not match.");
        return -1;
    }
    info.Version = ToInt(value);
    // Each pair found moves the cursor forward, so the loop ends at the latest where the text
    // does, and that counts as a failure.
    for (;;) {
        if (GetNextNameValue(cursor, name, value) != 0) {
            TLlog(m_pLogDef, 1, "**ERROR** Could not Parse Chunk Map trailer");
            return -1;
        }
        if (std::strcmp(name, "TrailerSize") == 0) {
            info.TrailerSize = ToInt(value);
        } else if (std::strcmp(name, "FileMarkNumber") == 0) {
            info.FileMarkNumber = ToInt(value);
        } else if (std::strcmp(name, "ChunkId") == 0) {
            long long chunkId = 0;
            // Read as a 64-bit number, since ToInt would cut it to the range of an int. A value
            // that isn't numeric leaves the field as it was, while the ToInt fields become 0.
            if (std::sscanf(value, "%lld", &chunkId) == 1) info.ChunkId = chunkId;
        } else if (std::strcmp(name, "VolumeId") == 0) {
            info.VolumeId = ToInt(value);
        } else if (std::strcmp(name, "MeridelVersion") == 0) {
            // At most what the field holds with its closing zero byte.
            std::snprintf(info.MeridelVersion, sizeof info.MeridelVersion, "%s", value);
        } else if (std::strcmp(name, "uniqueMediaIdString") == 0) {
            std::snprintf(info.uniqueMediaIdString, sizeof info.uniqueMediaIdString, "%s", value);
            // The media id is the closing pair and the sole way to success; pairs behind it are
            // not looked at. A trailer without it fails, though the fields found before are
            // already filled in.
            return 0;
        }
    }
}
