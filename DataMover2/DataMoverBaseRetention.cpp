// Small operations around chunks: the copy's chunk retention, the inline auxiliary
// copies of a job, the drive key of a hardware-encrypted chunk and the archive-file
// tests of the hot tier.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlException.h"
#include "platform/base/Tlc.h"
#include "platform/mm/MediaManager.h"

// The rule is looked up once and the answer kept in the mover. The ten-year default is kept as
// well, so after a failed lookup, or with no archive manager, later calls return 3650 without
// asking again for as long as the valid flag stays set.
long long DataMoverBase::GetChunkRetentionDays() {
    if (m_bChunkRetentionDaysValid) return m_llChunkRetentionDays;
    long long days = 3650;
    GetAgingRuleArgsDS_t args;
    args.copyId = m_chunkInfo.getCopyId();
    GetAgingRuleRetDS_t ret;
    if (m_pArchiveManager != nullptr && m_pArchiveManager->getAgingRule(&args, &ret) == 0) {
        // The longer of the two periods wins: 30 and 365 days give 365. If either one is
        // 2147483647 it becomes the larger, so a single unlimited period is enough to make the
        // result 25550.
        int32_t larger = ret.retentionDays > ret.extendedRetentionDays ? ret.retentionDays : ret.extendedRetentionDays;
        // An unlimited rule keeps chunks for seventy years.
        days = larger == 2147483647 ? 25550 : larger;
        DMLOG(1, "The number of days of retention of the chunk is %d ", static_cast<int>(days));
    } else {
        DMLOG(1, "%s : Failed to get the number of retention days for the chunk. Setting by default to Ten years",
              "DataMoverBase::GetChunkRetentionDays");
        days = 3650;
    }
    m_llChunkRetentionDays = days;
    m_bChunkRetentionDaysValid = true;
    return days;
}

int DataMoverBase::GetInLineAuxCopyInfoList(long long jobId, int hostValue, InlineAuxCopyInfo* infos, int capacity,
                                            int& count, _JobContext* ctx) {
    // The operations lock comes before the monitor lock, the same order as in Seek. Taking them
    // the other way round in one place could deadlock two threads.
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);

    // Zeroed before the first return, so a caller that gets -1 also sees an empty list.
    count = 0;
    if (m_tlmmReserveMount == nullptr) return -1;
    bool found = false;
    std::vector<MMInlineAuxCopyInfo> list;
    if (m_tlmmReserveMount->getInlineAuxCopyInformation(jobId, hostValue, m_nMediaGroupId, m_chunkInfo.getCopyId(),
                                                        found, list) != 0) {
        return -1;
    }
    for (const MMInlineAuxCopyInfo& entry : list) {
        // Entries beyond the capacity are dropped and the call still returns 0: five entries with
        // a capacity of three give a count of 3. A null array gives a count of 0, also with
        // success.
        if (count >= capacity || infos == nullptr) break;
        infos[count].mediaGroupId = entry.mediaGroupId;
        infos[count].copyId = entry.copyId;
        infos[count].streamId = entry.streamId;
        ++count;
        DMLOG(1, "Inline Auxcopy Info : Media Group [%d], Copy [%d], Stream Id [%d]", entry.mediaGroupId,
              entry.copyId, entry.streamId);
    }
    return 0;
}

// Returns 1 only after a non-empty key has been stored in the output; each path that returns 0
// leaves the caller's bucket as it was.
int DataMoverBase::getKey(char* wrappedKeyText, TlcBucket* key) {
    if (wrappedKeyText == nullptr || key == nullptr) return 0;
    std::string password = ArchiveManagerDS::getNetworkPassword();
    DmSecretGuard wipePassword(password);
    if (password.empty()) {
        // Without the machine's password nothing can be decrypted: no key, rather than
        // an empty key that the callers would take for a real one.
        DMLOG(1, "No network password is available to decrypt the key of the Hardware Encrypted Chunk");
        return 0;
    }
    int result = 0;
    try {
        // The text is unwrapped first and the result decrypted with the network password. A
        // TlException from either step ends in the handler below with the result still 0.
        TlcBucket wrapped = Tlc::unWrapKey(wrappedKeyText);
        TlcBucket raw = Tlc::netDecrypt(wrapped, password.c_str());
        if (raw.getSize() == 0) {
            DMLOG(1, "After decrypting the key, key length is invalid for Hardware Encrypted Chunk");
        } else {
            *key = raw;
            result = 1;
        }
    } catch (const TlException& e) {
        DMLOG(1, "Tlc::netDecrypt threw exception... %s", e.getMessage());
    }
    return result;
}

// Three answers: 2 when there is no key text at all, 1 when the key was recovered, 0 when there is
// text but no key comes out of it. The output is cleared first, so an old key can't survive a
// failure.
int DataMoverBase::DriveKeyOfText(const char* wrappedKeyText, TlcBucket& key) {
    key.clear();
    if (wrappedKeyText == nullptr || wrappedKeyText[0] == '\0') return 2;
    // These two words stand in place of a key. They count as a key that can't be had, not as an
    // absent one, so TakeChunkDriveKey refuses the chunk.
    if (std::strcmp(wrappedKeyText, "NO_DATA") == 0 || std::strcmp(wrappedKeyText, "FAILURE") == 0) return 0;
    // getKey takes a writable buffer, so it gets a private copy; the extra byte carries the
    // terminating zero.
    std::vector<char> text(wrappedKeyText, wrappedKeyText + std::strlen(wrappedKeyText) + 1);
    return getKey(text.data(), &key) == 1 ? 1 : 0;
}

// False means the failure has already been reported and the chunk must not be read. Each outcome
// overwrites the key in the chunk info, so one left from an earlier chunk is never used for this
// one.
bool DataMoverBase::TakeChunkDriveKey(const std::string& wrappedKeyText) {
    TlcBucket key;
    const int state = DriveKeyOfText(wrappedKeyText.c_str(), key);
    if (state == 2) {
        m_chunkInfo.setHardwareEncryptionKeyUsed(TlcBucket());
        return true;
    }
    if (state != 1) {
        m_chunkInfo.setHardwareEncryptionKeyUsed(TlcBucket());
        char text[ERROR_STRING_SIZE];
        std::snprintf(text, sizeof(text),
                      "**ERROR** Chunk %lld was written under drive encryption, and its drive key cannot be "
                      "unwrapped on this machine (no network password, or another one than the key was wrapped "
                      "with). The chunk cannot be read.",
                      static_cast<long long>(m_chunkInfo.getChunkId()));
        ReportFailure(DM_ERR_HW_ENCRYPTION_ON, text, DM_JPR_HW_ENCRYPTION_ON, DM_MSG_TYPE_DRIVE_ENCRYPTION, 0);
        return false;
    }
    m_chunkInfo.setHardwareEncryptionKeyUsed(key);
    key.clear();
    return true;
}

// Decides by file type alone. A null record trips the assertion and then counts as not an index
// file.
bool DataMoverBase::IsIndexArchFile(CDMArchFileInfo* archFile) {
    if (!tlassert(archFile != NULL)) return false;
    switch (archFile->FileType) {
        case 2:
        case 3:
        case 6:
        case 7:
        case 8:
        case 36:
            return true;
        default:
            return false;
    }
}

// One of three signs is enough: an index file type, bit 0x20000 of the NAS version field, or bit
// 0x8000 of the flags. A file of type 1 with flags 0x8001 qualifies through the last.
bool DataMoverBase::IsHotTierArchFile(CDMArchFileInfo* archFile) {
    if (!tlassert(archFile != NULL)) return false;
    if (IsIndexArchFile(archFile)) return true;
    if ((archFile->ObjNameVersionForNAS & 0x20000ULL) != 0) return true;
    return (static_cast<uint64_t>(archFile->AfileFlags) & 0x8000ULL) != 0;
}
