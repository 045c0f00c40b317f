#include "platform/sidb/SIDBClientApi.h"

// No deduplication store is served yet: every connect is refused with the media
// manager's "store not found" number, so that callers keep a null client.
int CSIDBClientApi::Connect(int64_t /*storeId*/) {
    m_connected = false;
    return 993;
}
