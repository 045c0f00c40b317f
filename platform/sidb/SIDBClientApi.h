// Deduplication database client, as far as the chunk close needs it: the connected
// database's configuration (its splits). The full client arrives with the
// deduplicated stores; a site without a deduplication store has no client to give
// (Connect fails and the caller keeps a null client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class CDBConfig {
public:
    CDBConfig() = default;
    explicit CDBConfig(std::vector<int64_t> splitIds) : m_splitIds(std::move(splitIds)) {}
    int GetNumSplits() const { return static_cast<int>(m_splitIds.size()); }
    // Substore id of split number i; 0 for a number out of range.
    int64_t GetSplitId(int i) const {
        return (i >= 0 && i < GetNumSplits()) ? m_splitIds[static_cast<size_t>(i)] : 0;
    }

private:
    std::vector<int64_t> m_splitIds;
};

class CSIDBClientApi {
public:
    CSIDBClientApi() = default;
    // A client with a known configuration (tests and later deduplication stand-ins).
    explicit CSIDBClientApi(const CDBConfig& config) : m_config(config), m_connected(true) {}

    // Connects to the deduplication store of the site that serves the given store id.
    // 0 on success; an error number when the site has no such store.
    int Connect(int64_t storeId);
    bool IsConnected() const { return m_connected; }
    const CDBConfig& GetConfig() const { return m_config; }

private:
    CDBConfig m_config;
    bool m_connected = false;
};
