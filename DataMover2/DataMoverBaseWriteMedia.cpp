// The mover's side of the media on the write path: the staging buffer of one volume
// block (MediaWrite, FlushDataBuffer), the room check before every data write and the
// span to a new chunk or a new volume when the room is gone.
//
// Bytes are copied once, into the staging buffer, and reach the media object only as
// whole volume blocks; only FlushDataBuffer hands over a partial block, completed with
// the character '0'. None of these operations takes a lock: their callers hold the
// mover's operations lock and then its monitor lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"

namespace {

// Media error of a NAS filer that cannot reach this host, and the pending reason that
// names both ends for the administrator.
constexpr long long kNasFilerCannotConnect = 0x2700006E;
constexpr int kJprNasFilerCannotConnect = 0x27000121;

// A chunk is closed early for holding too many archive files only beyond this size, so
// that the limit never produces small chunks.
constexpr int64_t kMaxAFsCheckMinChunkBytes = 104857600;

// Reason given to the media manager when a silo volume reaches its size limit.
constexpr int kSiloVolumeFullReason = 42040;

constexpr int kMediaTypeDiskMountPath = 10001;
constexpr int kMountPathTypeCloud = 7;

// Timing counter of CreateNewChunk.
constexpr size_t kCounterCreateNewChunk = 3;

}  // namespace

// ---------------------------------------------------------------------------------
// Staging buffer

int DataMoverBase::GetFreeSpaceinStagingBuffer() { return m_nWriteBufferSize - m_writeOffset; }

int DataMoverBase::MediaWrite(const char* data, int length, DmDataType kind) {
    static const char* const kCaller = "DataMoverBase::MediaWrite";
    if (m_eMode != DM_MODE_WRITE) {
        DMLOG(1, "OOOOPPSSSSSSS....We are trying to write to the tape during READ..Exiting ");
        return -1;
    }
    if (m_MediaObject == nullptr) {
        DMLOG(1, "%s: m_MediaObject is NULL", kCaller);
        return -1;
    }
    if (length < 0 || (length > 0 && data == nullptr)) {
        DMLOG(1, "**ERROR** %s: invalid write of size[%d]", kCaller, length);
        return -1;
    }
    if (m_MediaObject->WriteIntercept(data, static_cast<unsigned long>(length), kind) != 0) {
        DMLOG(1, "**ERROR** %s: WriteIntercept failed size[%d]", kCaller, length);
        return -1;
    }

    // NAS media take the chunk header and the chunk map trailer directly, not through
    // the staging buffer.
    if ((kind == DM_DATA_TYPE_CHUNK_HEADER || kind == DM_DATA_TYPE_CHUNK_MAP_TRAILER) && m_MediaObject->isNAS()) {
        bool endOfMedia = false;
        if (kind == DM_DATA_TYPE_CHUNK_MAP_TRAILER) {
            DMLOG(1, "%s: Writing chunk trailer of size [%u] for NAS.", kCaller, static_cast<unsigned>(length));
            if (m_blockSize <= 0 || length % m_blockSize != 0) {
                DMLOG(1, "**ERROR** %s: Size of chunk trailer is not a multiple of block size.", kCaller);
                return -1;
            }
            if (!m_MediaObject->WriteFileMark()) {
                DMLOG(1, "**ERROR** %s: Unable to write File Mark before writing NAS Chunk Trailer.", kCaller);
                return -1;
            }
            for (int done = 0; done < length; done += m_blockSize) {
                const int written =
                    m_MediaObject->Write2(data + done, static_cast<unsigned long>(m_blockSize), endOfMedia);
                if (written != m_blockSize) {
                    DMLOG(1,
                          "**ERROR** %s: Unable to write chunk trailer for NAS. Bytes written[%d] when trying to write "
                          "[%d]",
                          kCaller, written, m_blockSize);
                    return -1;
                }
            }
            if (!m_MediaObject->WriteFileMark()) {
                DMLOG(1, "**ERROR** %s: Unable to write File Mark after writing NAS Chunk Trailer.", kCaller);
                return -1;
            }
        } else {
            const int written = m_MediaObject->Write2(data, static_cast<unsigned long>(length), endOfMedia);
            if (written != length) {
                DMLOG(1,
                      "**ERROR** %s: Unable to write chunk trailer for NAS. Bytes written[%d] when trying to write "
                      "[%d]",
                      kCaller, written, length);
                return -1;
            }
        }
        return length;
    }

    if (m_pWriteBuffer == nullptr || m_nWriteBufferSize <= 0 || m_blockSize <= 0 || m_blockSize > m_nWriteBufferSize) {
        DMLOG(1, "%s: WriteBuffer is NULL", kCaller);
        return -1;
    }

    int remaining = length;
    const char* from = data;
    while (remaining > 0) {
        const int room = m_nWriteBufferSize - m_writeOffset;
        const int n = std::min(remaining, room);
        if (n > 0) {
            std::memcpy(m_pWriteBuffer + m_writeOffset, from, static_cast<size_t>(n));
            m_writeOffset += n;
            from += n;
            remaining -= n;
        }
        while (m_writeOffset - m_nFlushedOffset >= m_blockSize) {
            bool endOfMedia = false;
            const int written = m_MediaObject->Write2(m_pWriteBuffer + m_nFlushedOffset,
                                                      static_cast<unsigned long>(m_blockSize), endOfMedia);
            if (written == m_blockSize || (written == -1 && endOfMedia)) {
                // Whether the medium is ending is decided by the room check before the
                // next write, not here. Only the chunk file's own blocks count: a trailer's
                // are written after the chunk file closed.
                if (m_bChunkFileOpen) m_llChunkBytesOnMedia += m_blockSize;
                m_nFlushedOffset += m_blockSize;
                if (m_nFlushedOffset >= m_nWriteBufferSize) {
                    m_nFlushedOffset = 0;
                    m_writeOffset = 0;
                }
                continue;
            }
            if (written >= 0 && endOfMedia) {
                // Short at the end of the medium: the caller fails on the short count.
                m_nFlushedOffset += written;
                return written;
            }
            const long long mmError = m_MediaObject->MediaFSGetLastError();
            if (CanMoveChunkOnDiskFull(mmError)) {
                // The volume ended under the chunk: the chunk goes on on the next volume,
                // where this block is written again.
                if (MoveChunkToNextVolume() == 0) continue;
                return -1;
            }
            setErrorCode(static_cast<int>(mmError));
            // The host shows this text: it names what the media met, not only a number.
            SetErrorString(("**ERROR** Failed to write to the media: " + MediaErrorText()).c_str());
            // A trailer that found no room moves its chunk on (its writer does that): no
            // failure is reported for it yet.
            if (kind == DM_DATA_TYPE_CHUNK_MAP_TRAILER && CanMoveChunkOnDiskFull(mmError, true)) return -1;
            if (mmError == kNasFilerCannotConnect && m_MediaObject->isNAS()) {
                std::string host = m_sVarnholdHostName;
                char configured[257] = {};
                TLPlatformInfo info;
                if (info.getString("NAS", "sMYHOSTNAME", configured, sizeof(configured)) && configured[0] != '\0') {
                    host = configured;
                }
                const std::string filer = m_MediaObject->GetPath();
                DMLOG(1,
                      "ERROR: Filer [%s] was unable to connect to the VH [%s]. Please check network connectivity "
                      "between the machines.",
                      filer.c_str(), host.c_str());
                ArgumentInfo args;
                args << filer << host;
                SetJobPendingReason(kJprNasFilerCannotConnect, DM_MSG_TYPE_FAILURE, 0, &args);
            } else {
                SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(mmError)),
                                    DM_MSG_TYPE_FAILURE, 0, nullptr);
            }
            return -1;
        }
    }
    return length;
}

int DataMoverBase::FlushDataBuffer() {
    static const char* const kCaller = "DataMoverBase::FlushDataBuffer()";
    DMLOG(2, "Flushing Data in the buffer before Closing the chunk");
    if (m_MediaObject != nullptr && !m_MediaObject->shouldFlushBuffer()) {
        DMLOG(1, "%s: buffer is NOT flushed", kCaller);
        return 0;
    }
    if (m_pWriteBuffer == nullptr) {
        DMLOG(1, "%s: WriteBuffer is NULL", kCaller);
        return -1;
    }

    int pending = m_writeOffset - m_nFlushedOffset;
    if (pending > 0) {
        // The rest of the last block is the character '0', never zero bytes.
        const int fill = std::min(m_blockSize, m_nWriteBufferSize - m_writeOffset);
        if (fill > 0) std::memset(m_pWriteBuffer + m_writeOffset, '0', static_cast<size_t>(fill));
    }
    bool padSeen = false;  // the pad goes through the intercept once, also when the block is written again
    while (pending > 0) {
        if (m_MediaObject == nullptr) {
            DMLOG(1, "%s: m_MediaObject is NULL", kCaller);
            return -1;
        }
        const int pad = m_blockSize - m_writeOffset;
        if (pad < 0 || m_blockSize <= 0 || m_nFlushedOffset + m_blockSize > m_nWriteBufferSize) {
            DMLOG(1, "%s: internal error, m_blockSize=%d, m_writeOffset=%d", kCaller, m_blockSize, m_writeOffset);
            return -1;
        }
        if (pad > 0 && !padSeen &&
            m_MediaObject->WriteIntercept(m_pWriteBuffer + m_writeOffset, static_cast<unsigned long>(pad),
                                          DM_DATA_TYPE_FLUSH_PAD) != 0) {
            DMLOG(1, "%s: WriteIntercept failed during flush data buffer (bytes=%d)", kCaller, pad);
            return -1;
        }
        padSeen = true;
        bool endOfMedia = false;
        const int written = m_MediaObject->Write2(m_pWriteBuffer + m_nFlushedOffset,
                                                  static_cast<unsigned long>(m_blockSize), endOfMedia);
        if (!(written == m_blockSize || (written == -1 && endOfMedia))) {
            const long long mmError = m_MediaObject->MediaFSGetLastError();
            if (CanMoveChunkOnDiskFull(mmError)) {
                // The volume ended under the chunk's last block, written at its close:
                // the chunk goes on on the next volume, where this block is written again.
                DMLOG(1, "%s: the last block of chunk %lld found no room on volume %d", kCaller,
                      static_cast<long long>(m_chunkInfo.getChunkId()), m_nVolumeId);
                if (MoveChunkToNextVolume() == 0) continue;
                return -1;
            }
            // What the media met is the cause the chunk's close carries up to the host.
            setErrorCode(static_cast<int>(mmError));
            SetErrorString(("**ERROR** Failed to write to the media: " + MediaErrorText()).c_str());
            // A trailer that found no room moves its chunk on (its writer does that):
            // no failure is reported for it yet.
            if (!CanMoveChunkOnDiskFull(mmError, true))
                SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(mmError)),
                                    DM_MSG_TYPE_FAILURE, 0, nullptr);
            DMLOG(1, "%s: Failed to Flush data buffer for MediaGroup=%d", kCaller, m_nMediaGroupId);
            return -1;
        }
        pending -= m_blockSize;
        if (m_bChunkFileOpen) m_llChunkBytesOnMedia += m_blockSize;
        m_nFlushedOffset += m_blockSize;
        if (m_nFlushedOffset >= m_nWriteBufferSize) {
            m_nFlushedOffset = 0;
            m_writeOffset = 0;
        }
    }
    if (m_writeOffset == 0 && m_nFlushedOffset == 0) return 0;
    DMLOG(1, "All the data in the staging buffer has not been flushed. Reporting an error");
    return -1;
}

// ---------------------------------------------------------------------------------
// A volume that runs out of room under a chunk

namespace {

// A volume whose folder refuses writes (its disk remounted read-only: EROFS; the folder
// made immutable or its permissions changed: EPERM, EACCES) takes no more of a chunk, as
// a full one: the chunk moves on the same way.
bool VolumeTakesNoMore(long long mediaError) {
    return mediaError == MM_ERR_DISK_FULL || mediaError == MM_ERR_ACCESS_DENIED;
}

}  // namespace

bool DataMoverBase::CanMoveChunkOnDiskFull(long long mediaError, bool closed) const {
    // Plain chunks on a disk mount path: one being written, with the staging buffer
    // starting at a block of the chunk (the buffer is one block), or one closed whole
    // whose trailer found no room.
    const bool where = closed ? !m_bChunkFileOpen && m_llChunkBytesOnMedia > 0
                              : m_bChunkFileOpen && m_nFlushedOffset == 0;
    return VolumeTakesNoMore(mediaError) && where && m_eMode == DM_MODE_WRITE &&
           m_nMediaType == kMediaTypeDiskMountPath && !m_bSingleInstanced && !m_bStoreOnce && !m_bAuxCopyWriter &&
           m_MediaObject != nullptr && !m_MediaObject->isNAS() &&
           m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_CREATED && !m_sChunkHeaderOnMedia.empty() &&
           m_blockSize > 0 && m_llChunkBytesOnMedia % m_blockSize == 0;
}

namespace {

// Reads exactly `n` bytes at `offset`; false on a short file or an error (errno set).
bool ReadFully(int fd, char* to, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, to + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// A part of a chunk on a volume the chunk moved on from (its blocks, or the start of its
// trailer), held from the moment it was written: its volume folder and the file itself,
// both open, with the device and inode the media object wrote it under. The volume
// folder is one other processes may write in: by the time the part is removed its name
// may lead to anything. So it is removed only through the held folder, and only while the
// name still leads to the held file.
class HeldPart {
public:
    HeldPart() = default;
    ~HeldPart() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_folderFd >= 0) ::close(m_folderFd);
    }
    HeldPart(const HeldPart&) = delete;
    HeldPart& operator=(const HeldPart&) = delete;

    // Takes hold of the file `name` in `folder`, which must be the file the media object
    // created there: `known` tells whether it named one (`device`, `inode`). `header` is
    // what the part begins with (empty: no content is checked). When the file cannot be
    // held, Why() says why.
    void Hold(const std::string& folder, const std::string& name, bool known, dev_t device, ino_t inode,
              const std::string& header) {
        m_path = folder + "/" + name;
        m_folder = folder;
        m_name = name;
        m_header = header;
        m_device = device;
        m_inode = inode;
        m_folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_folderFd < 0) {
            m_why = "its volume folder cannot be opened: " + std::string(std::strerror(errno));
            return;
        }
        // Never through a link, and never blocking on a FIFO put at the name.
        const int fd = ::openat(m_folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            m_why = "it cannot be opened: " + std::string(std::strerror(errno));
            return;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            m_why = "it is not a regular file";
        } else if (!known) {
            m_why = "the media named no file of their own there";
        } else if (st.st_dev != device || st.st_ino != inode) {
            m_why = "the name led to another file than the one the media created there";
        } else {
            m_fd = fd;
            return;
        }
        ::close(fd);
    }

    const std::string& Path() const { return m_path; }
    const std::string& Why() const { return m_why; }
    // The held file, open for reading; -1 when it is not held.
    int Fd() const { return m_fd; }

    enum Outcome { kRemoved, kGone, kKept, kFailed };
    // Removes the part when it is still the file written: the held file is a regular
    // file that begins with the header written to it (as far as its bytes landed), and
    // the name, looked at in the held folder without following a link, still leads to
    // it. kGone when nothing is at the name; kKept and kFailed say why in `why`.
    Outcome Remove(std::string& why) const {
        why.clear();
        if (m_folderFd < 0) {
            why = m_why;
            return kKept;
        }
        struct stat now;
        if (::fstatat(m_folderFd, m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return kGone;
            why = "it cannot be looked at: " + std::string(std::strerror(errno));
            return kKept;
        }
        if (m_fd < 0) {
            why = m_why;
            return kKept;
        }
        struct stat held;
        if (::fstat(m_fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            why = "the file held since it was written cannot be looked at";
            return kKept;
        }
        const size_t landed = std::min(m_header.size(), static_cast<size_t>(held.st_size < 0 ? 0 : held.st_size));
        std::vector<char> start(landed);
        if (landed > 0 && (!ReadFully(m_fd, start.data(), landed, 0) ||
                           std::memcmp(start.data(), m_header.data(), landed) != 0)) {
            why = "the file written there no longer begins with the chunk header written to it";
            return kKept;
        }
        if (now.st_dev != m_device || now.st_ino != m_inode) {
            why = S_ISLNK(now.st_mode) ? "a symbolic link was put at the name"
                                       : "another file was put at the name";
            return kKept;
        }
        // The name is taken out of others' way first, under a name of this mover's own
        // that nothing else holds, and looked at again there: what is unlinked is what was
        // proven, not whatever another process put at the public name after the look.
        const std::string aside = "." + m_name + ".moved-on." + std::to_string(::getpid()) + "." +
                                  std::to_string(static_cast<unsigned long long>(m_inode));
        if (::renameat2(m_folderFd, m_name.c_str(), m_folderFd, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == ENOENT) return kGone;
            why = std::strerror(errno);
            return kFailed;
        }
        struct stat moved;
        if (::fstatat(m_folderFd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_dev != m_device ||
            moved.st_ino != m_inode) {
            // Someone else's file took the name in between: it goes back where it was.
            if (::renameat2(m_folderFd, aside.c_str(), m_folderFd, m_name.c_str(), RENAME_NOREPLACE) != 0)
                why = "another file was put at the name; it was left as " + aside;
            else
                why = "another file was put at the name";
            return kKept;
        }
        if (::unlinkat(m_folderFd, aside.c_str(), 0) != 0) {
            why = std::strerror(errno);
            return kFailed;
        }
        // The removal lasts only once the folder is synced: a power cut before it would
        // bring the part back, under its own name or the one it was set aside under.
        const CKoError synced = vh::fs::SyncFolderAt(m_folderFd, m_folder);
        if (synced.IsError()) {
            why = "it was removed, but its folder cannot be synced, so a power cut may bring it back: " +
                  synced.AsString();
            return kFailed;
        }
        return kRemoved;
    }

private:
    std::string m_path;
    std::string m_folder;
    std::string m_name;
    std::string m_header;
    std::string m_why;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    int m_folderFd = -1;
    int m_fd = -1;
};

}  // namespace

int DataMoverBase::NoteClosingTrailer(const std::vector<int>& closes) {
    // Plain trailers in a volume folder of a disk mount path: a store's, a tape's and a
    // filer's are not taken back this way.
    if (m_eMode != DM_MODE_WRITE || m_nMediaType != kMediaTypeDiskMountPath || m_bSingleInstanced || m_bStoreOnce ||
        m_bAuxCopyWriter || m_eUserApplicationType == DM_USER_APPLN_AUXCOPY || m_MediaObject == nullptr ||
        m_MediaObject->isNAS())
        return -1;
    const long long chunkId = static_cast<long long>(m_chunkInfo.getChunkId());
    ClosingTrailer trailer;
    if (!m_MediaObject->CreatedFileIdentity(ARCHIVE_CHUNK_MAP_TRAILER, chunkId, trailer.device, trailer.inode))
        return -1;
    trailer.folder = m_MediaObject->GetPath();
    trailer.name = "CHUNKMAP_TRAILER_" + std::to_string(chunkId);
    trailer.volumeId = m_nVolumeId;
    trailer.closes = closes;
    m_closingTrailers.push_back(std::move(trailer));
    return static_cast<int>(m_closingTrailers.size()) - 1;
}

void DataMoverBase::ArchiveFileCloseRecorded(int afId) {
    for (auto it = m_closingTrailers.begin(); it != m_closingTrailers.end();) {
        it->closes.erase(std::remove(it->closes.begin(), it->closes.end(), afId), it->closes.end());
        if (it->closes.empty())
            it = m_closingTrailers.erase(it);
        else
            ++it;
    }
}

int DataMoverBase::TakeBackTrailersOfUnrecordedCloses() {
    int removed = 0;
    for (const ClosingTrailer& trailer : m_closingTrailers) {
        HeldPart part;
        part.Hold(trailer.folder, trailer.name, true, trailer.device, trailer.inode, std::string());
        struct stat st;
        const int64_t bytes = part.Fd() >= 0 && ::fstat(part.Fd(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        std::string why;
        switch (part.Remove(why)) {
        case HeldPart::kRemoved:
            ++removed;
            DMLOG(1,
                  "Took back [%s]: it closes archive files whose close the site's records could not take, and with "
                  "it the failed job would read as one that may have finished",
                  part.Path().c_str());
            // Its close counted it on the volume (a file, its bytes): given back with it.
            if (trailer.counted) {
                TLMMvolInfo volume(trailer.volumeId, m_pMessageInstance);
                if (volume.incrNumFiles(-1) != 0 || volume.incrNumPhysicalBytes(-bytes, -1) != 0 ||
                    volume.incrNumLogicalBytes(-bytes) != 0)
                    DMLOG(1, "Volume %d keeps counting [%s], which was taken back: its record was not changed",
                          trailer.volumeId, part.Path().c_str());
            }
            break;
        case HeldPart::kGone:
            break;
        case HeldPart::kKept:
            DMLOG(1, "Kept [%s]: it is not proven to be the trailer this mover wrote there (%s), so it is not removed",
                  part.Path().c_str(), why.c_str());
            break;
        case HeldPart::kFailed:
            DMLOG(1, "Cannot take back [%s]: %s", part.Path().c_str(), why.c_str());
            break;
        }
    }
    m_closingTrailers.clear();
    return removed;
}

int DataMoverBase::MoveChunkToNextVolume(bool closed) {
    const long long chunkId = static_cast<long long>(m_chunkInfo.getChunkId());
    const int64_t onMedia = m_llChunkBytesOnMedia;
    const int afId = m_nChunkCreatorAfId;
    const size_t headerSize = m_sChunkHeaderOnMedia.size();
    const int fullVolume = m_nVolumeId;
    const std::string fullFolder = m_MediaObject->GetPath();
    const std::string chunkName = "CHUNK_" + std::to_string(chunkId);
    const std::string fullPath = fullFolder + "/" + chunkName;
    // What the file system said, with the file it said it of: the failure's cause.
    const std::string cause = "**ERROR** Failed to write to the media: " + MediaErrorText();
    const long long causeCode = m_MediaObject->MediaFSGetLastError() == MM_ERR_ACCESS_DENIED ? MM_ERR_ACCESS_DENIED
                                                                                             : MM_ERR_DISK_FULL;
    auto fail = [&](const std::string& why) {
        m_bErrorOccured = true;
        setErrorCode(static_cast<int>(causeCode));
        SetErrorString((cause + "; " + why).c_str());
        DMLOG(1, "%s", getErrorString());
        SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(causeCode)), DM_MSG_TYPE_FAILURE, 0,
                            nullptr);
        return -1;
    };
    if (causeCode == MM_ERR_ACCESS_DENIED)
        DMLOG(1, "Volume %d refuses writes under chunk %lld after %lld bytes (%s): the chunk goes on on the next volume",
              fullVolume, chunkId, static_cast<long long>(onMedia), cause.c_str());
    else
        DMLOG(1, "Volume %d ran out of room under chunk %lld after %lld bytes: the chunk goes on on the next volume",
              fullVolume, chunkId, static_cast<long long>(onMedia));

    // The blocks the full volume took are read back through a handle held from here on,
    // proven to be the file the media object created: what is copied and what is removed
    // at the end are the very file written.
    dev_t device = 0;
    ino_t inode = 0;
    HeldPart first;
    const bool knownFirst = m_MediaObject->CreatedFileIdentity(ARCHIVE_CHUNK, chunkId, device, inode);
    first.Hold(fullFolder, chunkName, knownFirst, device, inode, m_sChunkHeaderOnMedia);
    const int held = first.Fd();
    if (held < 0)
        return fail("the part of chunk " + std::to_string(chunkId) + " on it, " + fullPath +
                    ", cannot be read back: " + first.Why());
    struct stat heldSt;
    if (::fstat(held, &heldSt) != 0 || heldSt.st_size < onMedia)
        return fail("the part of chunk " + std::to_string(chunkId) + " on it is not the " + std::to_string(onMedia) +
                    " bytes written there");
    std::vector<char> block(static_cast<size_t>(m_blockSize));
    if (onMedia > 0) {
        if (!ReadFully(held, block.data(), headerSize, 0))
            return fail("chunk " + std::to_string(chunkId) + " cannot be read back: " + std::strerror(errno));
        if (std::memcmp(block.data(), m_sChunkHeaderOnMedia.data(), headerSize) != 0)
            return fail(fullPath + " does not begin with the header of chunk " + std::to_string(chunkId) +
                        " as written");
    }
    // The start of the trailer a whole chunk's full volume took: held too, to be removed
    // once the chunk is whole on the new volume.
    HeldPart trailer;
    if (closed) {
        const bool known = m_MediaObject->CreatedFileIdentity(ARCHIVE_CHUNK_MAP_TRAILER, chunkId, device, inode);
        trailer.Hold(fullFolder, "CHUNKMAP_TRAILER_" + std::to_string(chunkId), known, device, inode, std::string());
    }

    std::vector<std::unique_ptr<HeldPart>> leftBehind;  // parts on volumes that filled during the copy

    // The parts on the volumes the chunk moved off were never committed: each is removed
    // to give its room back, when it is still the very file written there. Another file
    // or link at a part's name is left as it is, and named.
    auto remove = [&](const HeldPart& part) {
        std::string why;
        const HeldPart::Outcome outcome = part.Remove(why);
        switch (outcome) {
        case HeldPart::kRemoved:
        case HeldPart::kGone:
            break;
        case HeldPart::kKept:
            DMLOG(1,
                  "Kept [%s]: it is not proven to be the part of chunk %lld that this mover wrote there and left "
                  "behind (%s), so it is not removed",
                  part.Path().c_str(), chunkId, why.c_str());
            break;
        case HeldPart::kFailed:
            DMLOG(1, "Cannot remove [%s], a part of chunk %lld that moved on: %s", part.Path().c_str(), chunkId,
                  why.c_str());
            break;
        }
        return outcome;
    };
    auto removeParts = [&] {
        if (closed) remove(trailer);
        if (remove(first) == HeldPart::kRemoved && closed) {
            // The media billed the full volume for the chunk file as they closed it there
            // (a file, its bytes): given back with the file, as it is billed again on the
            // new volume. A part never closed was never billed.
            TLMMvolInfo full(fullVolume, m_pMessageInstance);
            const int64_t bytes = static_cast<int64_t>(heldSt.st_size);
            if (full.incrNumFiles(-1) != 0 || full.incrNumPhysicalBytes(-bytes, -1) != 0 ||
                full.incrNumLogicalBytes(-bytes) != 0)
                DMLOG(1, "Volume %d keeps counting chunk %lld that moved on from it: its record was not changed",
                      fullVolume, chunkId);
        }
        for (const std::unique_ptr<HeldPart>& part : leftBehind) remove(*part);
    };
    // A move that fails leaves no part behind either: the chunk is never committed, and
    // a part on a full volume would hold its room for good.
    auto failRemoving = [&](int result) {
        DMLOG(1, "The move of chunk %lld off volume %d failed: the parts it left on full volumes are removed", chunkId,
              fullVolume);
        removeParts();
        return result;
    };

    for (;;) {
        if (GetMediaToWrite(true) != 0 || m_MediaObject == nullptr) {
            return failRemoving(fail("no other volume of the media group has room to take chunk " +
                                     std::to_string(chunkId) + " on (volume " + std::to_string(fullVolume) +
                                     (causeCode == MM_ERR_ACCESS_DENIED ? " refuses writes)" : " is marked full)")));
        }
        MediaFSArchiveFileId_t id;
        TlcBucket key;
        FillChunkFileId(afId, id, key);
        const int created = m_MediaObject->Create(&id, 0);
        key.clear();
        if (created == MEDIAFS_VOLUME_FULL) continue;
        // A volume whose folder refuses the new file is out of reach (the media marked it
        // so): on to the next one.
        if (created != 0 && media_fs::MediaFSGetLastError(m_MediaObject) == MM_ERR_ACCESS_DENIED) continue;
        if (created != 0) {
            const long long mediaError = media_fs::MediaFSGetLastError(m_MediaObject);
            const std::string text = m_MediaObject->GetLastErrorMessage();
            ReportFailure(static_cast<int>(mediaError), text.empty() ? nullptr : text.c_str(),
                          MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(mediaError)), DM_MSG_TYPE_FAILURE, 0);
            return failRemoving(-1);
        }
        if (RecordChunkVolume(afId) != 0) return failRemoving(-1);
        const long fileNumber = m_MediaObject->GetFileNumber();
        m_chunkInfo.setFileNumber(static_cast<int>(fileNumber < 0 ? 0 : fileNumber));
        const char* header = m_chunkInfo.GetChunkHeader(afId, 1, false, 0, nullptr);
        if (header == nullptr || static_cast<size_t>(m_chunkInfo.getChunkHeaderSize()) != headerSize)
            return failRemoving(fail("the header of chunk " + std::to_string(chunkId) + " for volume " +
                                     std::to_string(m_nVolumeId) + " cannot be made"));
        m_sChunkHeaderOnMedia.assign(header, headerSize);
        // Held before a byte is written to it: should this volume fill too, the part left
        // on it is removed through this hold.
        std::unique_ptr<HeldPart> part(new HeldPart);
        const bool known = m_MediaObject->CreatedFileIdentity(ARCHIVE_CHUNK, chunkId, device, inode);
        part->Hold(m_MediaObject->GetPath(), chunkName, known, device, inode, m_sChunkHeaderOnMedia);

        bool filled = false;
        for (int64_t at = 0; at < onMedia && !filled; at += m_blockSize) {
            if (!ReadFully(held, block.data(), block.size(), at))
                return failRemoving(
                    fail("chunk " + std::to_string(chunkId) + " cannot be read back: " + std::strerror(errno)));
            if (at < static_cast<int64_t>(headerSize))
                std::memcpy(block.data(), m_sChunkHeaderOnMedia.data() + at,
                            std::min<size_t>(headerSize - static_cast<size_t>(at), block.size()));
            bool endOfMedia = false;
            const int written = m_MediaObject->Write2(block.data(), static_cast<unsigned long>(m_blockSize), endOfMedia);
            if (written == m_blockSize || (written == -1 && endOfMedia)) continue;
            const long long mediaError = m_MediaObject->MediaFSGetLastError();
            if (!VolumeTakesNoMore(mediaError)) {
                setErrorCode(static_cast<int>(mediaError));
                SetErrorString(("**ERROR** Failed to write to the media: " + MediaErrorText()).c_str());
                return failRemoving(-1);
            }
            // This volume too ran out of room, or refuses writes: on to the next one.
            leftBehind.push_back(std::move(part));
            filled = true;
        }
        if (!filled) break;
    }
    m_llChunkBytesOnMedia = onMedia;
    // A chunk whose first block found no room has its header still in the staging
    // buffer, naming the full volume.
    if (!closed && onMedia == 0) std::memcpy(m_pWriteBuffer, m_sChunkHeaderOnMedia.data(), headerSize);
    if (closed) {
        // Whole again on the new volume: closed there, its trailer to follow. What the
        // staging buffer held of the trailer is written again from the start.
        m_MediaObject->setChunkPhysicalSizeInDB(m_chunkInfo.getTotalPhysicalSize());
        if (m_MediaObject->Close() != 0) {
            const long long mediaError = m_MediaObject->MediaFSGetLastError();
            ReportFailure(static_cast<int>(mediaError), nullptr,
                          MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(mediaError)), DM_MSG_TYPE_FAILURE, 0);
            return failRemoving(-1);
        }
        m_writeOffset = 0;
        m_nFlushedOffset = 0;
    }

    // The chunk is now whole on the new volume.
    vh::fs::ReachPoint("chunk-moved-on");
    removeParts();
    DMLOG(1, "Chunk %lld moved on from volume %d to volume %d (%lld bytes)", chunkId, fullVolume, m_nVolumeId,
          static_cast<long long>(onMedia));
    return 0;
}

// ---------------------------------------------------------------------------------
// Room check and span

int DataMoverBase::checkMediaSpaceAndSpanIfNeeded(const int& archFileId, const long& bytes, bool& chunkClosed,
                                                  bool forceNewChunk) {
    if (m_MediaObject == nullptr) {
        m_bErrorOccured = true;
        setErrorCode(DM_ERR_NO_MEDIA_OBJECT);
        DMLOG(1, "%s:The media object is NULL", "DataMoverBase::checkMediaSpaceAndSpanIfNeeded()");
        return -1;
    }
    const long long onVolume = m_MediaObject->GetRemainingSpace();
    const long long room = GetRemainingSpaceInChunk(onVolume);

    if (ShouldCheckDedupVolSizeForSilo()) {
        bool reached = false;
        if (IsMaxVolumeSizeReachedForSilo(reached) == 0 && reached) {
            DMLOG(1, "Forcing End of Volume because volume reached max allowed value for SILO to cloud");
            m_bSiloVolumeMarkedFull = true;
        }
    }

    if (static_cast<long long>(bytes) > room || forceNewChunk || m_bSiloVolumeMarkedFull) {
        return CreateNewChunk(archFileId, chunkClosed);
    }

    if (m_eMode == DM_MODE_WRITE && m_nMaxAFsPerChunk != 0 &&
        m_chunkInfo.getTotalPhysicalSize() > kMaxAFsCheckMinChunkBytes &&
        static_cast<uint64_t>(m_chunkInfo.getArchFileInfoMapSize()) >= static_cast<uint64_t>(m_nMaxAFsPerChunk)) {
        DMLOG(1,
              "Total number of Archive Files in ChunkId %lld is %d and has exceeded Predefined limit of %d. So close "
              "the chunk and start a new one...",
              static_cast<long long>(m_chunkInfo.getChunkId()), m_chunkInfo.getArchFileInfoMapSize(),
              static_cast<int>(m_nMaxAFsPerChunk));
        if (CreateNewChunk(archFileId, chunkClosed) != 0) return -1;
        const int stillOpen = m_chunkInfo.getArchFileInfoMapSize() - m_chunkInfo.getCloseArchFileCount();
        if (static_cast<int64_t>(stillOpen) >= m_nMaxAFsPerChunk) {
            m_nMaxAFsPerChunk *= 2;
            DMLOG(1,
                  "Total number of Archive Files is %d and is above predefined limit even after Creating a new Chunk. "
                  "Probably none of them were committable. So increasing Max. Archive file limit per Chunk to %d",
                  stillOpen, static_cast<int>(m_nMaxAFsPerChunk));
        }
    }
    return 0;
}

int DataMoverBase::CreateNewChunk(const int& archFileId, bool& chunkClosed) {
    if (m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_CREATED) {
        const int closed = CloseChunk(archFileId, false, true);
        if (closed != 0) {
            char text[256];
            std::snprintf(text, sizeof(text), "Failed to close chunk for the ArchiveFile=%d MediaGroup=%d", archFileId,
                          m_nMediaGroupId);
            // The close's own failure says why; it is kept behind the words above.
            const char* cause = getErrorString();
            SetErrorString(cause != nullptr && *cause != '\0' ? (std::string(text) + ": " + cause).c_str() : text);
            return closed;
        }
        chunkClosed = true;
    }

    CAverageCounter* counter =
        m_vOpCounters.size() > kCounterCreateNewChunk ? m_vOpCounters[kCounterCreateNewChunk] : nullptr;
    if (counter != nullptr) counter->Start();

    auto spanFailed = [this](int result) {
        m_bErrorOccured = true;
        char text[256];
        std::snprintf(text, sizeof(text),
                      "Failed to get a spare media for MediaGroup=%d when trying to span to a new media during backup "
                      "in DataMover Write",
                      m_nMediaGroupId);
        SetErrorString(text);
        return result != 0 ? result : -1;
    };

    if (m_MediaObject == nullptr) {
        // The media object went away (a failed span, an invalidated reservation): there
        // is no volume to measure, let alone to write on.
        m_bErrorOccured = true;
        setErrorCode(DM_ERR_NO_MEDIA_OBJECT);
        DMLOG(1, "%s:The media object is NULL", "DataMoverBase::CreateNewChunk()");
        return -1;
    }
    if (m_MediaObject->GetRemainingSpace() <= static_cast<long long>(MinChunkFreeKb()) * 1024) {
        if (UpdatePhysicalBytesForMagneticVolumes() != 0) {
            DMLOG(1, "Failed to update volume size for Volume[%d]", m_nVolumeId);
        }
        handleEndofMedia(archFileId);
        const int spanned = GetMediaToWrite(true);
        if (spanned != 0 || m_MediaObject == nullptr) return spanFailed(spanned);
    }

    if (m_bSiloVolumeMarkedFull) {
        m_bSiloVolumeMarkedFull = false;
        DMLOG(1, "Marking Volume ID [%d] FULL as Dedup Magnetic Volume Size for SILO To Cloud reached.", m_nVolumeId);
        TLMMvolInfo volume(m_nVolumeId, m_pMessageInstance);
        if (volume.markFull(kSiloVolumeFullReason, m_jobContext.jobId) != 0) {
            DMLOG(1, "Failed to mark Volume ID [%d] FULL. ErrorCode [%d]", m_nVolumeId, volume.getLastErrorNumber());
            return -1;
        }
        if (m_nMediaType == kMediaTypeDiskMountPath &&
            (m_tlmmReserveMount == nullptr || m_tlmmReserveMount->getMountPathType() != kMountPathTypeCloud)) {
            MMVolumeSize size;
            size.volumeId = m_nVolumeId;
            size.sizeMB = static_cast<int>(m_llMaxDedupVolSizeForSilo / 1048576);
            if (volume.setVolumeSize(std::vector<MMVolumeSize>(1, size)) != 0) {
                DMLOG(1, "Unable to set volume size for volume [%d]", m_nVolumeId);
            }
        }
        DMLOG(1, "Replacing Volume ID [%d] as Dedup Magnetic Volume Size for SILO To Cloud reached.", m_nVolumeId);
        const int spanned = GetMediaToWrite(true);
        if (spanned != 0 || m_MediaObject == nullptr) return spanFailed(spanned);
    }

    DMLOG(2, "Going to Create New Chunk");
    const int created = CreateChunk(archFileId);
    if (created != 0) return created;
    if (counter != nullptr) counter->Stop();
    return 0;
}

bool DataMoverBase::ShouldCheckDedupVolSizeForSilo() {
    return m_bSingleInstanced && (m_bSiloFlag1 || m_bSiloFlag2) && m_bSiloFlag4;
}

int DataMoverBase::IsMaxVolumeSizeReachedForSilo(bool& reached) {
    reached = false;
    const long long initial = m_llSiloInitialVolSize < 0 ? 0 : m_llSiloInitialVolSize;
    uint64_t secondary = 0;
    if (!m_chunkInfo.GetDedupSecondaryObjectsSize(secondary)) {
        DMLOG(1, "Failed to get Dedup Secondary Objects Size from Chunk Info Object");
        return -1;
    }
    const uint64_t used = static_cast<uint64_t>(m_chunkInfo.getTotalPhysicalSize() + initial - static_cast<long long>(secondary));
    reached = m_bSingleInstanced && used >= static_cast<uint64_t>(m_llMaxDedupVolSizeForSilo);
    if (reached) {
        DMLOG(1,
              " InitialVolSize [%lld], ChunkPhysicalSize [%llu], Secondary Objects Size [%llu], "
              "MaxDedupMagVolSizeForSilo = [%llu]",
              initial, static_cast<unsigned long long>(m_chunkInfo.getTotalPhysicalSize()),
              static_cast<unsigned long long>(secondary), static_cast<unsigned long long>(m_llMaxDedupVolSizeForSilo));
    }
    return 0;
}
