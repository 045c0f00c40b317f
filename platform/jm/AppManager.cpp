/*
 * Resolves client names to ids and back through the site's client_ids table, and reads
 * per-application parameters from app_params. TLClient starts with either a name or an id and
 * keeps the other half once it has been looked up, so later calls need no database. ApplicationId
 * creates its TLClient on demand from the client id. Each operation consults a named fault point
 * before doing its work, and database exceptions are turned into error codes.
 */
#include "platform/jm/AppManager.h"

#include <cstdio>
#include <memory>

#include "platform/site/Site.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDb;
using vh::site::SiteDbError;

TLClient::TLClient(const char* clientName) : m_name(clientName ? clientName : "") {}
TLClient::TLClient(int64_t clientId) : m_id(clientId) {}

int TLClient::getClientId(int64_t& id) {
    if (int f = vh::site::Fault("jm.getClientId")) return m_lastError = f;
    if (m_id != 0) {
        id = m_id;
        return 0;
    }
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return m_lastError = vh::site::kMMErrNoSite;
    try {
        // The lookup, the choice of the next id and the insert share one transaction, so a new
        // name and its id are recorded as one step.
        SiteDb::Tx tx(site->db());
        DbRow r;
        if (!site->db().QueryOne("SELECT id FROM client_ids WHERE name = ?", {m_name}, r)) {
            // With ids 1 and 7 stored the next is 8; on an empty table COALESCE turns the NULL
            // maximum into 0, giving 1. The row object is reused, so column 0 holds the right id
            // whether the name was found or added.
            site->db().QueryOne("SELECT COALESCE(MAX(id), 0) + 1 FROM client_ids", {}, r);
            site->db().Exec("INSERT INTO client_ids (name, id) VALUES (?, ?)", {m_name, r.i(0)});
        }
        tx.Commit();
        // Cached only after the commit, so a failure before this point makes the next call ask the
        // site again.
        m_id = r.i(0);
        id = m_id;
        return 0;
    } catch (const SiteDbError& e) {
        m_lastErrorText = e.what();
        return m_lastError = vh::site::kMMErrSiteFailure;
    }
}

int TLClient::getClientId(int& id) {
    int64_t v = 0;
    int rc = getClientId(v);
    if (rc == 0) id = static_cast<int>(v);
    return rc;
}

int TLClient::getClientName(std::string& name) {
    if (int f = vh::site::Fault("jm.getClientName")) return m_lastError = f;
    if (!m_name.empty()) {
        name = m_name;
        return 0;
    }
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return m_lastError = vh::site::kMMErrNoSite;
    try {
        DbRow r;
        if (!site->db().QueryOne("SELECT name FROM client_ids WHERE id = ?", {m_id}, r)) {
            m_lastErrorText = "unknown client id " + std::to_string(m_id);
            return m_lastError = vh::site::kMMErrNoSite;
        }
        m_name = r.s(0);
        name = m_name;
        return 0;
    } catch (const SiteDbError& e) {
        m_lastErrorText = e.what();
        return m_lastError = vh::site::kMMErrSiteFailure;
    }
}

int TLClient::getClientName(char* buffer, int size) {
    std::string n;
    int rc = getClientName(n);
    // A name that doesn't fit is cut and still terminated: size 4 turns "alpha" into "alp". The
    // result stays 0 in that case, and also when the buffer is null.
    if (rc == 0 && buffer != nullptr && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", n.c_str());
    return rc;
}

ApplicationId::~ApplicationId() { delete m_client; }

int ApplicationId::getApplicationId() {
    if (int f = vh::site::Fault("jm.getApplicationId")) {
        m_lastErrorText = "injected failure";
        return m_lastError = f;
    }
    return 0;
}

int ApplicationId::getAppType(int& appType) {
    if (int f = vh::site::Fault("jm.getAppType")) {
        m_lastErrorText = "injected failure";
        return m_lastError = f;
    }
    appType = 1;
    return 0;
}

TLClient* ApplicationId::getClient() {
    if (vh::site::Fault("jm.getClient")) return nullptr;
    // Built once and handed out again on later calls; the destructor deletes it, so callers must
    // not, nor keep the pointer beyond this object's life.
    if (m_client == nullptr) m_client = new TLClient(m_clientId);
    return m_client;
}

namespace {
int appParam(const char* op, const char* column, int appType, std::string& text) {
    if (int f = vh::site::Fault(op)) return f;
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return vh::site::kMMErrNoSite;
    try {
        DbRow r;
        // A column name can't be bound as a parameter, so it is joined into the SQL and must come
        // from a literal in the code; the application type is bound.
        std::string sql = std::string("SELECT ") + column + " FROM app_params WHERE app_type = ?";
        // A missing row and a stored value of 0 or less give the same error, so a successful
        // caller gets a positive number as text.
        if (!site->db().QueryOne(sql.c_str(), {appType}, r) || r.i(0) <= 0) return vh::site::kMMErrNoSite;
        text = std::to_string(r.i(0));
        return 0;
    } catch (const SiteDbError&) {
        return vh::site::kMMErrSiteFailure;
    }
}
}  // namespace

int TLGlobalParam::getChunkSizeMB(int appType, std::string& text) {
    return appParam("jm.getChunkSizeMB", "chunk_size_mb", appType, text);
}

int TLGlobalParam::getUpdateIntervalSec(int appType, std::string& text) {
    return appParam("jm.getUpdateIntervalSec", "update_interval_sec", appType, text);
}
