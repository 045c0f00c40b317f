/*
 * Looks up an archive file's wrapped key in the current site's database and later frees the reply
 * that carried it. A request must pass the fault hook and the argument checks before the reply is
 * cleared; one query then fills a single key entry or leaves the reply empty. The caller hands a
 * filled reply back to the free method.
 */
#include "platform/am/ArMgrMsgHandler.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/site/Site.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDbError;

int ArMgrMsgHandler::HandleArchiveManagerCommunications(uint32_t reqId, uint32_t reqSize, void* req, uint32_t respId,
                                                        uint32_t respSize, void* resp) {
    if (int injected = vh::site::Fault("am.msg")) return injected;
    if (req == nullptr || resp == nullptr) return vh::site::kAMErrBadArgs;
    if (reqId != TLA_GET_AFILE_ENC_KEY_REQ || respId != TLA_GET_AFILE_ENC_KEY_RESP ||
        reqSize != sizeof(TLA_GetAfileEncKey70Req_t) || respSize != sizeof(TLA_GetAfileEncKey70Resp_t))
        return vh::site::kAMErrBadArgs;
    const TLA_GetAfileEncKey70Req_t* rq = static_cast<const TLA_GetAfileEncKey70Req_t*>(req);
    TLA_GetAfileEncKey70Resp_t* rp = static_cast<TLA_GetAfileEncKey70Resp_t*>(resp);
    *rp = TLA_GetAfileEncKey70Resp_t();
    // The call itself still returns 0 here, so a caller has to read the reply's status too.
    if (rq->numAfiles < 1 || rq->afileIds == nullptr) {
        rp->status = vh::site::kAMErrBadArgs;
        return 0;
    }
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return vh::site::kMMErrNoSite;
    try {
        // A key given for copy 0 serves every copy of the archive file.
        DbRow r;
        // Descending order puts the copy's own key first: with rows for copies 0 and 3, a request
        // for copy 3 gets row 3 and one for copy 2 gets row 0.
        if (!site->db().QueryOne("SELECT cipher_type, key_length, wrapped_key FROM afile_keys WHERE afile_id = ?"
                                 " AND copy_id IN (?, 0) ORDER BY copy_id DESC LIMIT 1",
                                 {static_cast<int64_t>(rq->afileIds[0]), static_cast<int64_t>(rq->copyId)}, r)) {
            return 0;  // status 0 with no key entry: the archive file has no key
        }
        std::unique_ptr<TLA_AfileEncKeyEntry_t[]> keys(new TLA_AfileEncKeyEntry_t[1]);
        const std::string wrapped = r.s(2);
        std::unique_ptr<char[]> text(new char[wrapped.size() + 1]);
        std::memcpy(text.get(), wrapped.c_str(), wrapped.size() + 1);
        keys[0].afileId = rq->afileIds[0];
        keys[0].cipherType = static_cast<uint64_t>(r.i(0));
        keys[0].keyLength = static_cast<uint64_t>(r.i(1));
        // Ownership leaves the smart pointers only after the last column is read, so an exception
        // before this point frees both buffers.
        keys[0].wrappedKey = text.release();
        rp->keys = keys.release();
        rp->numKeys = 1;
        return 0;
    } catch (const SiteDbError&) {
        return vh::site::kMMErrSiteFailure;
    }
}

void ArMgrMsgHandler::FreeMessageReceivedFromArchiveManager(uint32_t respId, void* resp) {
    if (resp == nullptr || respId != TLA_GET_AFILE_ENC_KEY_RESP) return;
    TLA_GetAfileEncKey70Resp_t* rp = static_cast<TLA_GetAfileEncKey70Resp_t*>(resp);
    if (rp->keys != nullptr) {
        for (uint32_t k = 0; k < rp->numKeys; ++k) delete[] rp->keys[k].wrappedKey;
        delete[] rp->keys;
    }
    // Clearing both fields makes a second call on the same reply harmless.
    rp->keys = nullptr;
    rp->numKeys = 0;
}
