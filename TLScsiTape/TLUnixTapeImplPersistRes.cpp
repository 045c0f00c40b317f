// Persistent reservations: one PERSISTENT RESERVE IN or OUT each. Keys pass to the
// library as the caller gives them; an empty key stands where the command carries none
// of the caller's. Every reservation is of type Exclusive Access. The policy made of
// these calls (register, look, reserve or preempt) is the caller's.
#include "TLScsiTape/TLUnixTapeImpl.h"

#include <cstdint>
#include <list>

#include "platform/scsi/TlTape.h"

namespace {

const TlTapePT::_PR_TYPE kReservationType = TlTapePT::PR_EXCLUSIVE_ACCESS;

}  // namespace

bool TLUnixTapeImpl::QueryPRReg(std::list<std::string>& keys) {
    return RunOperation("QueryPRReg", true, [&] {
        uint64_t generation = 0;
        std::list<unsigned char> types;
        m_pTape->persistReserveIn(true, generation, keys, types);
    });
}

bool TLUnixTapeImpl::QueryPRRsrv(std::string& holderKey, unsigned long& type) {
    return RunOperation("QueryPRRsrv", true, [&] {
        uint64_t generation = 0;
        std::list<std::string> keys;
        std::list<unsigned char> types;
        m_pTape->persistReserveIn(false, generation, keys, types);
        // No reservation: the caller's values stay, which its callers read as "none".
        if (keys.empty() || types.empty()) return;
        holderKey = keys.front();
        type = types.front();
    });
}

bool TLUnixTapeImpl::Register_PR(const std::string& key, bool ignoreExisting) {
    return RunOperation("Register_PR", true, [&] {
        const TlTapePT::_PR_OP op = ignoreExisting ? TlTapePT::PR_REGISTER_IGNORE : TlTapePT::PR_REGISTER;
        m_pTape->persistentReserveOut(std::string(), key, op, kReservationType);
    });
}

bool TLUnixTapeImpl::Reserve_PR(const std::string& key) {
    return RunOperation("Reserve_PR", true, [&] {
        m_pTape->persistentReserveOut(key, std::string(), TlTapePT::PR_RESERVE, kReservationType);
    });
}

bool TLUnixTapeImpl::Clear_PR(const std::string& key, const std::string& otherKey, unsigned char operation) {
    return RunOperation("Clear_PR", true, [&] {
        // The service action goes as the caller gives it (release, clear, preempt).
        m_pTape->persistentReserveOut(key, otherKey, static_cast<TlTapePT::_PR_OP>(operation), kReservationType);
    });
}
