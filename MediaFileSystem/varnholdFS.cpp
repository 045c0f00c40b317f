// media_fs: construction, the one-time set-up and the small operations around it.
#include "MediaFileSystem/varnholdFS.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/TLPI.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/mm/MediaManager.h"
#include "platform/jm/JobManager.h"
#include "platform/util/Clock.h"

namespace {
// Builds, sets up and tears down the part of a media object that its subclasses share, with the
// small helpers for path, error text and block arithmetic. The constructor only opens the log and
// empties the texts. Init then takes the volume's parameters, logs on the user, reads the volume's
// records and settings, fixes the block size, sizes both buffers from it and hands over to the
// subclass. The later Init steps lean on the earlier ones, so their order matters. A recycled Init
// reuses the object and its buffers for another volume, and the destructor releases what the
// object owns.
const char* const kSection = "Varnhold";

// Rounds `size` up to a whole multiple of `block` (block > 0).
unsigned long RoundUpToBlocks(unsigned long size, unsigned long block) {
    // Also turns a size of 0 into one block, which the arithmetic below would leave at 0. With
    // 32,768-byte blocks, 70,000 leaves a rest of 4,464 and becomes 98,304.
    if (size < block) return block;
    unsigned long rest = size % block;
    return rest == 0 ? size : size + (block - rest);
}
}  // namespace

// The text buffers have no initial value in the class, so each gets its terminating zero here
// before anything can read it. The log definition has to exist before the first TLlog call.
media_fs::media_fs(_JobContext* jobContext) : m_pJobContext(jobContext) {
    m_szTrailerText[0] = '\0';
    m_szHeaderText[0] = '\0';
    m_szErrorString[0] = '\0';
    m_szPath[0] = '\0';
    m_pLogDef = new _TlLogDef();
    InitTLlog(m_pLogDef, "MEDIAFS    ", "V_MEDIAFS", static_cast<long>(getpid()));
    if (m_pJobContext != nullptr) TLlogSetJobContext(m_pLogDef, m_pJobContext);
    TLlog(m_pLogDef, 2, "MediaFS Constructor Invoked");
    m_llLastMMError = 0;
}

// The handle is closed first because closing it writes to the log deleted next. Virtual dispatch
// no longer reaches a subclass here, so a subclass with its own way of closing must do that in its
// own destructor. The buffers come from malloc and realloc and therefore go to free. The
// reservation, message instance and job context are not deleted here.
media_fs::~media_fs() {
    media_fs::closeDeviceHandle();
    delete m_pLogDef;
    m_pLogDef = nullptr;
    std::free(m_pWriteBuffer);
    std::free(m_pReadBuffer);
    m_pWriteBuffer = nullptr;
    m_pReadBuffer = nullptr;
    delete m_pVolInfo;
    delete m_pDriveInfo;
    delete m_pJobClient;
    m_pVolInfo = nullptr;
    m_pDriveInfo = nullptr;
    m_pJobClient = nullptr;
}

// Resetting the handle to -1 makes a repeated call harmless, such as the one from the destructor
// after an earlier close.
void media_fs::closeDeviceHandle() {
    if (m_nDeviceHandle > 0) {
        TLlog(m_pLogDef, 1, "Closing file  handle ");
        ::close(m_nDeviceHandle);
        m_nDeviceHandle = -1;
    }
}

int media_fs::WriteIntercept(const char*, unsigned long, DmDataType) { return 0; }

int media_fs::WriteInterceptPadding(int) { return 0; }

// Answers in KB, or -1 while the volume record or the reservation is missing. Init therefore
// creates the volume record before it asks for the size.
long media_fs::getBlockSize() {
    if (m_pVolInfo == nullptr || m_pReserveMount == nullptr) return -1;
    return m_pReserveMount->getBlockSizeKB();
}

int media_fs::WriteRetrySupported() {
    TLlog(m_pLogDef, 1, "Write retry not supported for the current media type ");
    return 0;
}

int media_fs::RepositionMediaForWrite(bool& retryAgain) {
    retryAgain = false;
    TLlog(m_pLogDef, 1, "Write Retry is being performed for a media type that does not support it ");
    return -1;
}

// The limit leaves room for the terminating zero: 1,024 characters fit and 1,025 are refused with
// the old path kept. Null counts as an empty path.
bool media_fs::SetPath(const char* path) {
    if (path == nullptr) path = "";
    size_t len = std::strlen(path);
    if (len >= sizeof m_szPath) {
        TLlog(m_pLogDef, 1, "%s %d Path of %zu characters is longer than %d characters; refused.", __FILE__,
              __LINE__, len, MEDIAFS_TEXT_SIZE - 1);
        return false;
    }
    std::memcpy(m_szPath, path, len + 1);
    return true;
}

// Only chunks and chunk map trailers are remembered. The null for other types turns
// forgetCreatedFile and noteCreatedFile into no-ops for them.
media_fs::CreatedFile* media_fs::createdFileOf(int type) {
    if (type == ARCHIVE_CHUNK) return &m_createdChunk;
    if (type == ARCHIVE_CHUNK_MAP_TRAILER) return &m_createdTrailer;
    return nullptr;
}

void media_fs::forgetCreatedFile(int type) {
    if (CreatedFile* file = createdFileOf(type)) *file = CreatedFile();
}

// The old record is cleared before the checks, so a bad descriptor or something other than a
// regular file leaves no identity instead of that of an earlier file. Asking the descriptor rather
// than the name ties the answer to the file actually opened.
void media_fs::noteCreatedFile(int type, long long chunkId, int fd) {
    CreatedFile* file = createdFileOf(type);
    if (file == nullptr) return;
    *file = CreatedFile();
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    file->chunkId = chunkId;
    file->device = st.st_dev;
    file->inode = st.st_ino;
}

bool media_fs::CreatedFileIdentity(int type, long long chunkId, dev_t& device, ino_t& inode) const {
    const CreatedFile* file = type == ARCHIVE_CHUNK               ? &m_createdChunk
                              : type == ARCHIVE_CHUNK_MAP_TRAILER ? &m_createdTrailer
                                                                  : nullptr;
    // An empty record carries chunk id -1. Without the test for negative ids, a question about
    // chunk -1 would match it and return device 0 and inode 0 as if they were real.
    if (file == nullptr || file->chunkId < 0 || file->chunkId != chunkId) return false;
    device = file->device;
    inode = file->inode;
    return true;
}

// Longer texts are cut to fit the buffer. The fixed "%s" keeps percent signs in the text from
// being read as a format.
void media_fs::SetErrorString(const char* text) {
    std::snprintf(m_szErrorString, sizeof m_szErrorString, "%s", text != nullptr ? text : "");
}

// Changes only the detail text that GetErrorString returns; the error number and its message are
// set separately by setError.
void media_fs::setDetail(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(m_szErrorString, sizeof m_szErrorString, format, ap);
    va_end(ap);
    TLlog(m_pLogDef, level, "%s", m_szErrorString);
}

// The message goes to GetLastErrorMessage, not into the detail text of GetErrorString. Null
// becomes an empty message.
void media_fs::setError(long long number, const char* message) {
    m_llLastMMError = number;
    m_sErrorMessage = message != nullptr ? message : "";
}

void media_fs::SetChunkAsReadOnly(unsigned long days) {
    m_bChunkReadOnly = true;
    m_nRetentionDays = static_cast<int>(days);
    TLlog(m_pLogDef, 1, "All the chunks will be created as read only and the Retention days will be set to %u ",
          static_cast<unsigned>(m_nRetentionDays));
}

// Changes the number of days only; it does not switch read-only chunks on, as SetChunkAsReadOnly
// does.
void media_fs::SetChunkRetentionDays(unsigned long days) {
    m_nRetentionDays = static_cast<int>(days);
    TLlog(m_pLogDef, 1, "All the chunks retention day will be set to %u ", static_cast<unsigned>(m_nRetentionDays));
}

void media_fs::InitForChunkReuse() { m_startTime = vh::clk::NowMs(); }

void media_fs::SetMinFreeKb(long long kb) {
    if (kb < 0) {
        // A negative value means one file marker plus one volume block, in whole KB: with no
        // marker and 65,536-byte blocks this gives 64. The block size must already be known, so
        // call this after Init if the fallback is wanted. Zero is kept as given.
        kb = (m_llFileMarkerSize + static_cast<long long>(m_ulVolBlockSize)) / 1024;
        TLlog(m_pLogDef, 1, "%s %d Negative low water specified.  Using %ld Kb instead.", __FILE__, __LINE__,
              static_cast<long>(kb));
    }
    m_llMinFreeKb = kb;
}

// Tells how many padding bytes would complete the last block once `size` more bytes join those not
// yet flushed. With 32,768-byte blocks, 1,000 bytes pending and 40,000 to come, 41,000 runs 8,232
// into its second block, so the answer is 24,536. The flush offset must not pass the write offset,
// or the unsigned difference wraps. The zero test on the block size prevents a division by zero.
unsigned long media_fs::getBlockWriteRemainder(unsigned long size) {
    unsigned long pending = size + (m_ulWriteOffset - m_ulFlushOffset);
    if (pending == 0 || m_ulVolBlockSize == 0 || pending % m_ulVolBlockSize == 0) return 0;
    return m_ulVolBlockSize - pending % m_ulVolBlockSize;
}

// The client is stored only once its init has succeeded, so after a failure m_pJobClient stays
// null and a later call tries again. Failure is reported through the error string alone.
void media_fs::InitJobClient() {
    if (m_pJobClient != nullptr) return;
    std::string host;
    if (!GetQuenhostName(host)) {
        SetErrorString("Failed to Get Quenhost Name to instantiate the Job Client object in media_fs");
        return;
    }
    TLJobClient* client = new TLJobClient();
    int64_t jobId = m_pJobContext != nullptr ? m_pJobContext->jobId : 0;
    if (!client->init(host.c_str(), 2, jobId)) {
        TLlog(m_pLogDef, 1, "ERROR! Could not init with Job Manager");
        SetErrorString("Failed to instantiate the Job Client object ");
        delete client;
        return;
    }
    m_pJobClient = client;
}

int media_fs::Init(MediaFsInitParams params, bool recycled) {
    TLPI_Varnhold varnhold;
    TLPlatformInfo settings;

    // 1. What the record gives.
    m_nVolId = params.volId;
    m_nQuenfieldId = params.quenfieldId;
    m_nFilesIncrement = 1;
    if (!SetPath(params.path.c_str())) {
        setError(MEDIAFS_ERR_INVALID_PATH, "The path of the media is too long");
        return -1;
    }
    m_nMode = params.mode;
    m_pReserveMount = params.reserveMount;
    m_pOmlParams = params.omlParams;
    // A null here keeps the details of an earlier Init.
    if (params.driveDetails != nullptr) m_pDriveDetails = params.driveDetails;

    // 2.
    if (recycled) {
        // Dropping the old records lets a recycled object pass step 3 and keeps step 9 from
        // leaking them.
        delete m_pVolInfo;
        delete m_pDriveInfo;
        m_pVolInfo = nullptr;
        m_pDriveInfo = nullptr;
    } else {
        // A block size set before a first Init is discarded, whereas a recycled object keeps its
        // size until step 15 replaces it.
        m_ulVolBlockSize = 0;
    }

    // 3. A second Init without recycling is refused.
    if (m_pVolInfo != nullptr) {
        setError(MEDIAFS_ERR_INIT_TWICE, "Trying to re-initialize an already initialized media");
        TLlog(m_pLogDef, 1, "%s %d Media FS Init method had already been invoked.", __FILE__, __LINE__);
        return -1;
    }

    // 4.
    if (m_loggedOnUser.Logon() != 0) {
        setError(MEDIAFS_ERR_LOGON, "Impersonate user has failed.");
        TLlog(m_pLogDef, 1, "Cannot logon the user [%s\\%s]", m_loggedOnUser.GetDomain(), m_loggedOnUser.GetUser());
        return -1;
    }

    // 5.
    m_nDataMoverMode = params.dataMoverMode;
    TLlog(m_pLogDef, 1, "DataMoverMode = [%d]", m_nDataMoverMode);
    m_llNumFiles = 0;
    m_llKBRemaining = 0;
    m_bMeridelCalculatedSpace = false;
    m_llWriteCachedFileMarker = -1;
    m_llReadCachedFileMarker = -1;
    m_llFileNumber = -1;

    // 6. The standalone reader has no records, file count or block size of the media manager.
    if (m_nMode != MEDIAFS_MODE_STANDALONE) {
        // 7.
        m_pMessageInstance = params.messageInstance;
        m_sVarnholdHostName = params.varnholdHostName;
        m_sClientName = params.clientName;
        varnhold.setFocus(TLPI_Focus::getFocus());
        m_bMeridelCalculatedSpace = varnhold.getMeridelCalculatedSpace(true) != 0;

        // 8.
        if (!GetQuenhostName(m_sQuenhostName)) {
            TLlog(m_pLogDef, 1, "%s %d Failed to lookup QH Host Name from registry.", __FILE__, __LINE__);
            return -1;
        }

        // 9.
        m_pVolInfo = new TLMMvolInfo(m_nVolId, m_pMessageInstance);
        m_pDriveInfo = new TLMMdriveInfo(params.driveId, m_pMessageInstance);

        // 10.
        if (m_pReserveMount != nullptr) m_llNumFiles = m_pReserveMount->getNumFilesOnVolume();
        if (m_llNumFiles <= 0) {
            TLlog(m_pLogDef, 1, "%s %d Number of files got from MLM is less than or equal to Zero", __FILE__,
                  __LINE__);
        }

        // 11. File-mark caching.
        if (varnhold.IsFileMarkCachingDisabled(true) == 0) {
            int fileMark = -1;
            int kind = 0;
            // Without a reservation the lookup counts as failed. Both markers then stay at -1, as
            // they do for a kind other than 1 or 2.
            int rc = m_pReserveMount != nullptr ? m_pReserveMount->getNumCachedFileMarkOnVolume(fileMark, kind) : -1;
            if (rc == -1) {
                TLlog(m_pLogDef, 1, "Failed to get the cached file marker number from MM.. disabling caching ");
            } else if (kind == 1) {
                m_llWriteCachedFileMarker = fileMark;
            } else if (kind == 2) {
                m_llReadCachedFileMarker = fileMark;
            }
        } else {
            TLlog(m_pLogDef, 1, "Disabling fileMarkCaching in DataMover for backups and restores ");
        }
        TLlog(m_pLogDef, 2, "The write cached filemarker [%d] Read Cached FileMarker [%d] ",
              static_cast<int>(m_llWriteCachedFileMarker), static_cast<int>(m_llReadCachedFileMarker));

        // 12.
        m_bDoNotWriteToMedia = varnhold.getDMDoNotWriteToMedia();
        if (m_bDoNotWriteToMedia) TLlog(m_pLogDef, 1, "The DataMoverDoNotWriteToMedia is set to true");

        // 13. Free space, for a backup.
        if (m_nDataMoverMode == 1) {
            unsigned long long freeBytes = 0;
            // This runs before the block size is settled and before InitSpecific, so a subclass's
            // version may rely on the path and the logon but not on those. A negative answer falls
            // back to the media manager's figure, with 0 raised to 1 KB.
            if (getFreeSpaceFromMedia(freeBytes) < 0) {
                m_llKBRemaining = m_pReserveMount != nullptr ? m_pReserveMount->getFreeBytesKB() : 0;
                if (m_llKBRemaining == 0) m_llKBRemaining = 1;
                TLlog(m_pLogDef, 2, "KBremaining from DB = %lld", m_llKBRemaining);
            } else {
                m_llKBRemaining = static_cast<long long>(freeBytes / 1024);
                TLlog(m_pLogDef, 2, "KBremaining from Disk = %lld", m_llKBRemaining);
            }
        }

        // 14.
        TLlog(m_pLogDef, 2, "Starting FM = %d", static_cast<int>(m_llNumFiles));

        // 15. Block size, asked of the subclass (once more after a first -1).
        long blockKB = getBlockSize();
        if (blockKB == -1) blockKB = getBlockSize();
        if (blockKB == 0 || blockKB == -1) {
            setError(MEDIAFS_ERR_NO_BLOCK_SIZE,
                     "Failed to determine the block size that will be used to write or read from the media");
            TLlog(m_pLogDef, 1, "Failed to get the volume block Size  ");
            return -1;
        }
        m_ulVolBlockSize = static_cast<unsigned long>(blockKB) * 1024;
        TLlog(m_pLogDef, 1, "The volume will be recorded with the block size [%d] KB", static_cast<int>(blockKB));
    }

    // 16.
    if (m_ulVolBlockSize == 0) m_ulVolBlockSize = 32768;

    if (!recycled) {
        // 17. Both buffers hold whole blocks: a setting that is not a whole multiple of the
        // block size is rounded up to one, so that Write and Read always move whole blocks.
        m_ulReadBufferSize = m_ulVolBlockSize;
        m_ulWriteBufferSize = m_ulVolBlockSize;
        if (m_nMode != MEDIAFS_MODE_STANDALONE) {
            unsigned int readKB = 0;
            unsigned int writeKB = 0;
            if (settings.getNumber(kSection, "dwReadBufferKB", &readKB) && readKB != 0) {
                // With 65,536-byte blocks, a setting of 100 KB is 102,400 bytes and becomes
                // 131,072, two whole blocks. A missing or zero setting leaves the buffer at one
                // block.
                m_ulReadBufferSize = RoundUpToBlocks(static_cast<unsigned long>(readKB) * 1024, m_ulVolBlockSize);
                TLlog(m_pLogDef, 1, "dwReadBufferKB =%d", static_cast<int>(readKB));
            }
            if (settings.getNumber(kSection, "dwWriteBufferKB", &writeKB) && writeKB != 0) {
                m_ulWriteBufferSize = RoundUpToBlocks(static_cast<unsigned long>(writeKB) * 1024, m_ulVolBlockSize);
                TLlog(m_pLogDef, 1, "dwWriteBufferKB =%d", static_cast<int>(writeKB));
            }
        }
        // A standalone object has no volume record, so step 3 lets it through again and buffers
        // from an earlier Init may still be held. On a first Init both are null and free does
        // nothing.
        std::free(m_pReadBuffer);
        std::free(m_pWriteBuffer);
        m_pReadBuffer = static_cast<char*>(std::malloc(m_ulReadBufferSize));
        m_pWriteBuffer = static_cast<char*>(std::malloc(m_ulWriteBufferSize));
        // If only one allocation failed, the other buffer stays in its member and the destructor
        // frees it.
        if (m_pReadBuffer == nullptr || m_pWriteBuffer == nullptr) {
            setError(MEDIAFS_ERR_NO_MEMORY, "Failed to allocate required memory");
            TLlog(m_pLogDef, 1, "%s %d Failed to alloc memory for MediaObject", __FILE__, __LINE__);
            return -1;
        }
        m_ulWriteOffset = 0;
        m_ulFlushOffset = 0;
        m_ulReadOffset = 0;
        m_llReadFill = 0;
        m_bWriteMode = false;
    } else {
        // 18. The write buffer takes the (new) block size; the read buffer grows when it
        // would no longer hold one block.
        if (m_ulWriteBufferSize != m_ulVolBlockSize) {
            TLlog(m_pLogDef, 1, "%s %d Block size changes from %lu to %lu", __FILE__, __LINE__, m_ulWriteBufferSize,
                  m_ulVolBlockSize);
        }
        // The buffer is null when an earlier Init stopped before step 17, and realloc then acts as
        // malloc. The result goes to a local first because a failed realloc leaves the old buffer
        // allocated, and overwriting the member would lose it.
        if (m_pWriteBuffer == nullptr || m_ulVolBlockSize > m_ulWriteBufferSize) {
            char* grown = static_cast<char*>(std::realloc(m_pWriteBuffer, m_ulVolBlockSize));
            if (grown == nullptr) {
                setError(MEDIAFS_ERR_NO_MEMORY, "Failed to allocate required memory");
                TLlog(m_pLogDef, 1, "%s %d Failed to alloc memory for MediaObject", __FILE__, __LINE__);
                return -1;
            }
            m_pWriteBuffer = grown;
        }
        // The recorded size drops to one block even if the first Init made the buffer larger from
        // the setting. The allocation may therefore exceed this number but is never below it.
        m_ulWriteBufferSize = m_ulVolBlockSize;
        // A buffer that is large enough is still resized when the new block does not divide it:
        // 98,304 bytes with 65,536-byte blocks grow to 131,072. One of 131,072 bytes with
        // 32,768-byte blocks stays as it is.
        if (m_pReadBuffer == nullptr || m_ulReadBufferSize < m_ulVolBlockSize ||
            m_ulReadBufferSize % m_ulVolBlockSize != 0) {
            unsigned long size = RoundUpToBlocks(m_ulReadBufferSize, m_ulVolBlockSize);
            char* grown = static_cast<char*>(std::realloc(m_pReadBuffer, size));
            if (grown == nullptr) {
                setError(MEDIAFS_ERR_NO_MEMORY, "Failed to allocate required memory");
                TLlog(m_pLogDef, 1, "%s %d Failed to alloc memory for MediaObject", __FILE__, __LINE__);
                return -1;
            }
            m_pReadBuffer = grown;
            m_ulReadBufferSize = size;
        }
        // Whatever the buffers held belonged to the previous volume, so both start out empty.
        m_ulWriteOffset = 0;
        m_ulFlushOffset = 0;
        m_ulReadOffset = 0;
        m_llReadFill = 0;
    }

    // 19.
    m_llPhysicalBytes = 0;
    m_llLogicalBytes = 0;
    m_bWriteClockStarted = false;
    m_bReadClockStarted = false;

    // 20.
    unsigned int smartLock = 0;
    m_bIsilonSmartLock = settings.getNumber(kSection, "EnableIsilonSmartLock", &smartLock) && smartLock != 0;
    // With drive id 0 the setting decides, and a missing one means off. With other ids the flag
    // keeps its value, which is on in a new object.
    if (params.driveId == 0) {
        unsigned int upd = 0;
        m_bUpdDataTransferInfoForRestores =
            settings.getNumber(kSection, "UpdDataTransferInfoForRestores", &upd) && upd != 0;
    }

    // 21.
    return recycled ? InitRecycled() : InitSpecific();
}
