// The archive-file key cache.
#include "DataMover2/AfKeys.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "DataMover2/DmInternal.h"
#include "platform/base/TLPassword.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlException.h"
#include "platform/util/Clock.h"

namespace {
// Hands out keyed block ciphers through two maps: one leads from the archive-file key to its
// entry, the other from a cipher pointer back to the entry that owns it. A request takes a free
// cipher of the entry or makes another from the stored raw key, so only a missing entry costs a
// round trip to the archive manager. A cached entry's use count is the number of its ciphers now
// out, and the entry sits in the idle list while that count is zero. GetCipher calls FetchKeys and
// Cleanup with the lock already held, which works because the lock is recursive.
const char* const kFetchTag = "CAfKeys::FetchKeys";
}

// A log passed in stays the caller's property and is never deleted here. It must outlive the
// cache, since the destructor still writes to it.
CAfKeys::CAfKeys(EvDebug* log)
    : m_uMaxEntries(256), m_uIdleSeconds(30), m_pLog(nullptr), m_ownLog(0, 1, 0, "CAfKeys") {
    m_pLog = log != nullptr ? log : &m_ownLog;
}

CAfKeys::~CAfKeys() {
    // DestroyEntry changes the cipher map and the idle list but not m_keyMap, so this iteration
    // stays valid. The map holds dangling pointers until it is cleared after the loop.
    for (auto& item : m_keyMap) {
        MapElement* entry = item.second;
        if (entry->useCount != 0) {
            m_pLog->DebugLvl(1, "CAfKeys::~CAfKeys", "Use count for QfId [%u], CopyId [%u], AfId [%llu] is [%u]",
                             entry->key.quenfieldId, entry->key.copyId,
                             static_cast<unsigned long long>(entry->key.archFileId), entry->useCount);
        }
        DestroyEntry(entry);
    }
    m_keyMap.clear();
    // Ciphers still handed out belong to their holders now.
    m_cipherMap.clear();
    m_idleList.clear();
    DmWipe(m_sNetworkPassword);
}

// Deletes the entry and its free ciphers only; a cipher still out is not in freeCiphers and
// survives. The caller must take the entry out of m_keyMap itself.
void CAfKeys::DestroyEntry(MapElement* entry) {
    for (TlcBlockCipher* cipher : entry->freeCiphers) {
        // The map entry goes before the cipher does. A later cipher could get the same address,
        // and a stale record would then lead to a deleted entry.
        m_cipherMap.erase(cipher);
        delete cipher;
    }
    entry->freeCiphers.clear();
    m_idleList.remove(entry);
    // The raw key's bytes are cleared by the bucket.
    delete entry;
}

// The cipher is recorded only after it has accepted the key, so a failure leaves no trace in the
// maps and the caller need only give up. The use count and the free list are left to the caller.
TlcBlockCipher* CAfKeys::MakeCipher(MapElement* entry) {
    TlcBlockCipher* cipher = Tlc::createCipher(entry->cipherType);
    if (cipher == nullptr) return nullptr;
    if (!cipher->setKey(entry->rawKey)) {
        delete cipher;
        return nullptr;
    }
    m_cipherMap[cipher] = entry;
    return cipher;
}

int CAfKeys::GetCipher(unsigned int jobId, unsigned int quenfieldId, unsigned int copyId, unsigned long archFileId,
                       TlcBlockCipher** cipher) {
    if (cipher == nullptr) return -1;
    *cipher = nullptr;
    // The lock is held from the lookup to the insertion, so two threads asking for the same new
    // archive file cannot both fetch it and insert two entries.
    TlCriticalSectionLock lock(&m_cs);
    const MapKey key{quenfieldId, copyId, static_cast<uint64_t>(archFileId)};

    auto found = m_keyMap.find(key);
    if (found != m_keyMap.end()) {
        MapElement* entry = found->second;
        TlcBlockCipher* c = nullptr;
        // An empty free list means that all ciphers of this entry are in use. With two out, a
        // third request makes a third cipher from the cached key, without a new fetch.
        if (entry->freeCiphers.empty()) {
            c = MakeCipher(entry);
            if (c == nullptr) {
                m_pLog->DebugLvl(1, jobId, "GetCipher", "Failed to make a [%s] cipher for QfId [%u], CopyId [%u], AfId [%llu]",
                                 Tlc::getCipherName(entry->cipherType), quenfieldId, copyId,
                                 static_cast<unsigned long long>(archFileId));
                return -1;
            }
        } else {
            c = entry->freeCiphers.front();
            entry->freeCiphers.pop_front();
        }
        // Only the step from 0 to 1 takes the entry off the idle list; at higher counts it is not
        // there. Left on the list, it could be evicted while its cipher is in use.
        if (++entry->useCount == 1) m_idleList.remove(entry);
        *cipher = c;
        return 0;
    }

    Tlc::CIPHER type = Tlc::CIPHER_NONE;
    TlcBucket raw;
    if (!FetchKeys(jobId, quenfieldId, copyId, archFileId, &type, &raw)) {
        m_pLog->DebugLvl(1, jobId, "GetCipher", "Failed to get encryption key for QfId [%u], CopyId [%u], AfId [%llu]",
                         quenfieldId, copyId, static_cast<unsigned long long>(archFileId));
        return -1;
    }
    MapElement* entry = new MapElement();
    entry->key = key;
    entry->cipherType = type;
    entry->rawKey = raw;
    raw.clear();
    TlcBlockCipher* c = MakeCipher(entry);
    if (c == nullptr) {
        m_pLog->DebugLvl(1, jobId, "GetCipher", "Failed to make a [%s] cipher for QfId [%u], CopyId [%u], AfId [%llu]",
                         Tlc::getCipherName(type), quenfieldId, copyId, static_cast<unsigned long long>(archFileId));
        // The entry is in neither map yet, so a plain delete is enough.
        delete entry;
        return -1;
    }
    entry->useCount = 1;
    m_keyMap[key] = entry;
    *cipher = c;
    // The new entry already has a use count of 1 and is not in the idle list, so this cleanup
    // cannot evict it.
    Cleanup();
    return 0;
}

void CAfKeys::ReleaseCipher(TlcBlockCipher* cipher) {
    TlCriticalSectionLock lock(&m_cs);
    auto found = m_cipherMap.find(cipher);
    if (found == m_cipherMap.end()) return;
    MapElement* entry = found->second;
    // A cipher given back twice must not be handed out twice.
    if (std::find(entry->freeCiphers.begin(), entry->freeCiphers.end(), cipher) != entry->freeCiphers.end()) return;
    // The cipher joins the back of the free list while requests take from the front, so ciphers
    // are reused in the order they came back.
    entry->freeCiphers.push_back(cipher);
    if (entry->useCount > 0 && --entry->useCount == 0) {
        // The release time is stamped just before the entry joins the back of the list. That keeps
        // the list ordered from longest idle to most recent, which Cleanup relies on to stop
        // early.
        entry->lastRelease = static_cast<int64_t>(vh::clk::Now());
        m_idleList.push_back(entry);
    }
}

void CAfKeys::Cleanup() {
    TlCriticalSectionLock lock(&m_cs);
    // A cache below its entry limit keeps its idle entries; once it reaches the limit,
    // every entry idle for longer than the idle time goes.
    if (m_keyMap.size() < m_uMaxEntries) return;
    const int64_t now = static_cast<int64_t>(vh::clk::Now());
    while (!m_idleList.empty()) {
        MapElement* entry = m_idleList.front();
        // The comparison is strict: with an idle time of 30, an entry idle for 30 stays and one
        // idle for 31 goes. The first entry that is too young ends the loop, as those behind it
        // were released no earlier.
        if (now - entry->lastRelease <= static_cast<int64_t>(m_uIdleSeconds)) break;
        m_idleList.pop_front();
        if (entry->useCount != 0) {
            m_pLog->DebugLvl(1, "CAfKeys::Cleanup", "Use count for QfId [%u], Copy [%u], AfId [%llu] is [%u]",
                             entry->key.quenfieldId, entry->key.copyId,
                             static_cast<unsigned long long>(entry->key.archFileId), entry->useCount);
        }
        // The erase reads the key out of the entry itself, so it has to come before DestroyEntry
        // frees that entry.
        m_keyMap.erase(entry->key);
        DestroyEntry(entry);
    }
}

// Writes the two outputs only on success; on failure they keep what the caller put there. Callable
// on its own, it neither looks in the cache nor adds to it.
bool CAfKeys::FetchKeys(unsigned int jobId, unsigned int quenfieldId, unsigned int copyId, unsigned long archFileId,
                        Tlc::CIPHER* cipherType, TlcBucket* rawKey) {
    TlCriticalSectionLock lock(&m_cs);
    TLA_GetAfileEncKey70Req_t request;
    uint64_t ids[1] = {static_cast<uint64_t>(static_cast<uint32_t>(archFileId))};
    request.jobId = jobId;
    request.copyId = copyId;
    request.quenfieldId = quenfieldId;
    request.numAfiles = 1;
    request.afileIds = ids;

    const char* machineText = TLPlatformInfo::getPhysicalMachine();
    if (machineText == nullptr || *machineText == '\0') {
        m_pLog->DebugLvl(1, jobId, kFetchTag, "Failed to retrieve the physical client name.");
        return false;
    }
    // The request carries bare pointers to this string and to ids, so both must live until the
    // message exchange is over.
    const std::string machine = machineText;
    request.clientName = machine.c_str();

    // The password is looked up and decrypted once, then kept for later fetches. A failed attempt
    // stores nothing, so the next fetch tries again.
    if (m_sNetworkPassword.empty()) {
        TLPlatformInfo info;
        TLPassword password;
        if (!info.findNetworkPassword(machine.c_str(), password)) {
            m_pLog->DebugLvl(1, jobId, kFetchTag, "Failed to retrieve my own network password.");
            return false;
        }
        char buffer[512];
        unsigned int length = sizeof(buffer);
        if (!password.decrypt(buffer, length)) {
            DmWipe(buffer, sizeof(buffer));
            m_pLog->DebugLvl(1, jobId, kFetchTag, "Failed to decrypt my own network password.");
            return false;
        }
        // The length is capped at the buffer's 512 bytes, so a larger reported length cannot read
        // past the buffer. The plain text is then wiped from the stack, as on the failure path.
        m_sNetworkPassword.assign(buffer, std::min<size_t>(length, sizeof(buffer)));
        DmWipe(buffer, sizeof(buffer));
        if (m_sNetworkPassword.empty()) {
            m_pLog->DebugLvl(1, jobId, kFetchTag, "Got zero size network password.");
            return false;
        }
    }

    TLA_GetAfileEncKey70Resp_t reply;
    const int result = m_msgHandler.HandleArchiveManagerCommunications(
        TLA_GET_AFILE_ENC_KEY_REQ, sizeof(request), &request, TLA_GET_AFILE_ENC_KEY_RESP, sizeof(reply), &reply);
    if (result != 0 || reply.status != 0) {
        m_pLog->DebugLvl(1, jobId, kFetchTag, "Failed to get keys for QfId [%u], CopyId [%u], AfId [%llu]. iRet [%d], Status [%ld]",
                         quenfieldId, copyId, static_cast<unsigned long long>(archFileId), result,
                         static_cast<long>(reply.status));
        // A reply that came back carries the library's memory even when its status failed.
        if (result == 0) m_msgHandler.FreeMessageReceivedFromArchiveManager(TLA_GET_AFILE_ENC_KEY_RESP, &reply);
        return false;
    }

    bool ok = false;
    // One archive file was asked for, so only the first key of the reply is used.
    if (reply.numKeys == 0 || reply.keys == nullptr) {
        ok = false;
    } else if (reply.keys[0].wrappedKey == nullptr || reply.keys[0].wrappedKey[0] == '\0') {
        m_pLog->DebugLvl(1, jobId, kFetchTag, "Got empty encryption key for QfId [%u], CopyId [%u], AfId [%llu]",
                         quenfieldId, copyId, static_cast<unsigned long long>(archFileId));
    } else {
        const Tlc::CIPHER type = static_cast<Tlc::CIPHER>(static_cast<uint32_t>(reply.keys[0].cipherType));
        try {
            // The wrapped key lies in the reply's memory, so the reply may be freed only after
            // this block. Unwrapping comes first, then decryption with the network password.
            TlcBucket wrapped = Tlc::unWrapKey(reply.keys[0].wrappedKey);
            TlcBucket raw = Tlc::netDecrypt(wrapped, m_sNetworkPassword.c_str());
            if (raw.getSize() == 0) {
                m_pLog->DebugLvl(1, jobId, kFetchTag, "Got empty encryption key for QfId [%u], CopyId [%u], AfId [%llu]",
                                 quenfieldId, copyId, static_cast<unsigned long long>(archFileId));
            } else {
                *rawKey = raw;
                *cipherType = type;
                ok = true;
                m_pLog->DebugLvl(1, jobId, kFetchTag,
                                 "Successfully got [%d] bit [%s] encryption key for QfId [%u], CopyId [%u], AfId [%llu]",
                                 static_cast<int>(raw.getSize() * 8), Tlc::getCipherName(type), quenfieldId, copyId,
                                 static_cast<unsigned long long>(archFileId));
            }
        } catch (const TlException& e) {
            // A key that does not decrypt is a failed fetch; no exception leaves the cache.
            m_pLog->DebugLvl(1, jobId, kFetchTag, "Failed to decrypt the encryption key for QfId [%u], CopyId [%u], AfId [%llu]: %s",
                             quenfieldId, copyId, static_cast<unsigned long long>(archFileId), e.getMessage());
        }
    }
    // Success, an empty key and a caught exception all meet here, so a good reply is freed exactly
    // once.
    m_msgHandler.FreeMessageReceivedFromArchiveManager(TLA_GET_AFILE_ENC_KEY_RESP, &reply);
    return ok;
}

size_t CAfKeys::CachedEntries() {
    TlCriticalSectionLock lock(&m_cs);
    return m_keyMap.size();
}

size_t CAfKeys::IdleEntries() {
    TlCriticalSectionLock lock(&m_cs);
    return m_idleList.size();
}

// An unknown archive file and an idle entry both give 0; the result does not tell them apart.
uint32_t CAfKeys::UseCount(unsigned int quenfieldId, unsigned int copyId, unsigned long archFileId) {
    TlCriticalSectionLock lock(&m_cs);
    auto found = m_keyMap.find(MapKey{quenfieldId, copyId, static_cast<uint64_t>(archFileId)});
    return found == m_keyMap.end() ? 0 : found->second->useCount;
}
