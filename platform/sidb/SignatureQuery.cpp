#include "platform/sidb/SignatureQuery.h"

// No signature query is carried by this build: nothing is made, and an object made
// elsewhere answers every call with "not available here".
namespace {
constexpr int kNotAvailable = 12;
}

CSignatureQuery::~CSignatureQuery() = default;
int CSignatureQuery::Initialize(_stSQueryInitParameters*) { return kNotAvailable; }
int CSignatureQuery::Release() { return 0; }
int CSignatureQuery::QuerySignaturesAsync(std::vector<SIDBQueryAndInsertSignaturesRequestParam>&) {
    return kNotAvailable;
}
int CSignatureQuery::GetQuerySignaturesResponse(std::vector<_SignatureRespParam>&) { return kNotAvailable; }
int CSignatureQuery::GetPendingQuerySignaturesResponse(std::vector<_SignatureRespParam>&) { return kNotAvailable; }
int CSignatureQuery::BuildCLDedupSignatureData(const _SignatureRespParam&, char*, uint32_t) { return kNotAvailable; }
int CSignatureQuery::BuildSignatureTagHeader(uint32_t, char*) { return kNotAvailable; }
int CSignatureQuery::BuildFirstTagData(uint32_t, char*, uint32_t) { return kNotAvailable; }
int CSignatureQuery::UpdatePerfCounters(int, uint64_t) { return 0; }
int CSignatureQuery::SetQuitFlag() { return 0; }

CSignatureQuery* GetSignatureQuery() { return nullptr; }
