#pragma once
// The data mover's cache of archive-file keys and of block ciphers keyed with them.
//
// GetCipher hands out a cipher keyed for one archive file (backup-domain id, copy id,
// archive-file id); the first request fetches the archive file's wrapped key from the
// archive manager and decrypts it with this machine's network password. ReleaseCipher
// takes a cipher back; it stays with its entry and is handed out again. An entry whose
// ciphers have all come back is idle; once the cache holds its entry limit, the cleanup
// that follows every new entry drops the idle entries that have been idle for longer
// than the idle time, oldest first.
//
// Every operation but the destructor runs under the cache's own (recursive) lock, so
// the cache may be shared by threads; a key fetch holds the lock while it waits for the
// archive manager. Raw keys and the network password are held in memory only, are never
// logged and are wiped when released.
#include <boost/enable_shared_from_this.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "platform/am/ArMgrMsgHandler.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/base/Tlc.h"

class CAfKeys : public boost::enable_shared_from_this<CAfKeys> {
public:
    struct MapKey {
        uint32_t quenfieldId;
        uint32_t copyId;
        uint64_t archFileId;
        bool operator<(const MapKey& o) const {
            if (quenfieldId != o.quenfieldId) return quenfieldId < o.quenfieldId;
            if (copyId != o.copyId) return copyId < o.copyId;
            return archFileId < o.archFileId;
        }
    };

    struct MapElement {
        MapKey key{};
        uint32_t useCount = 0;
        std::list<TlcBlockCipher*> freeCiphers;
        int64_t lastRelease = 0;
        TlcBucket rawKey;
        Tlc::CIPHER cipherType = Tlc::CIPHER_NONE;
    };

    // `log` may be null: the cache then logs through its own debug log.
    explicit CAfKeys(EvDebug* log);
    ~CAfKeys();
    CAfKeys(const CAfKeys&) = delete;
    CAfKeys& operator=(const CAfKeys&) = delete;

    // 0 with a keyed cipher in *cipher; -1 when no key was obtained.
    int GetCipher(unsigned int jobId, unsigned int quenfieldId, unsigned int copyId, unsigned long archFileId,
                  TlcBlockCipher** cipher);
    // Gives a cipher from GetCipher back; a cipher the cache does not know is ignored.
    void ReleaseCipher(TlcBlockCipher* cipher);
    // One key fetch from the archive manager; true with the raw key and cipher type.
    bool FetchKeys(unsigned int jobId, unsigned int quenfieldId, unsigned int copyId, unsigned long archFileId,
                   Tlc::CIPHER* cipherType, TlcBucket* rawKey);
    // Evicts aged idle entries (see above).
    void Cleanup();

    // Figures for hosts and tests.
    size_t CachedEntries();
    size_t IdleEntries();
    uint32_t UseCount(unsigned int quenfieldId, unsigned int copyId, unsigned long archFileId);
    uint32_t EntryLimit() const { return m_uMaxEntries; }
    uint32_t IdleSeconds() const { return m_uIdleSeconds; }

private:
    // Makes a cipher of the entry's type with its key and records it; null on failure.
    TlcBlockCipher* MakeCipher(MapElement* entry);
    void DestroyEntry(MapElement* entry);

    TlCriticalSection m_cs;
    std::map<MapKey, MapElement*> m_keyMap;
    std::map<TlcBlockCipher*, MapElement*> m_cipherMap;
    uint32_t m_uMaxEntries;
    uint32_t m_uIdleSeconds;
    std::list<MapElement*> m_idleList;
    EvDebug* m_pLog;
    EvDebug m_ownLog;
    ArMgrMsgHandler m_msgHandler;
    std::string m_sNetworkPassword;
};
