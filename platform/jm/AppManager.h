// Application manager: application, client and backup-domain identities and the global
// chunk-size and update-interval parameters, backed by the site.
//
// Plain answers: a client is known by the id the site was given (Site::SetClientId);
// an unknown client name gets the next free id the first time it is asked. Application
// types answer 1 (file system) unless the site knows the archive file's application.
// TLGlobalParam answers the site's per-application values (Site::SetAppParams), and
// fails ("jm.getChunkSizeMB", "jm.getUpdateIntervalSec" faults, or no value) otherwise.
#pragma once

#include <cstdint>
#include <string>

class TLClient {
public:
    explicit TLClient(const char* clientName);
    explicit TLClient(int64_t clientId);
    // 0 with the id, else an error number.
    int getClientId(int& id);
    int getClientId(int64_t& id);
    int getClientName(std::string& name);
    int getClientName(char* buffer, int size);
    int getLastError() const { return m_lastError; }
    const char* getLastErrorString() const { return m_lastErrorText.c_str(); }

private:
    std::string m_name;
    int64_t m_id = 0;
    int m_lastError = 0;
    std::string m_lastErrorText;
};

class ApplicationId {
public:
    ApplicationId(int64_t clientId, int64_t appId) : m_clientId(clientId), m_appId(appId) {}
    ~ApplicationId();
    // 0 when the application is known.
    int getApplicationId();
    int getAppType(int& appType);
    // The application's client (owned by this object), or null.
    TLClient* getClient();
    int getLastError() const { return m_lastError; }
    const char* getLastErrorString() const { return m_lastErrorText.c_str(); }

private:
    int64_t m_clientId, m_appId;
    TLClient* m_client = nullptr;
    int m_lastError = 0;
    std::string m_lastErrorText;
};

class TLGlobalParam {
public:
    // The chunk size in MB of an application type, as text. 0 on success.
    int getChunkSizeMB(int appType, std::string& text);
    // The job manager update interval in seconds of an application type, as text.
    int getUpdateIntervalSec(int appType, std::string& text);
};
