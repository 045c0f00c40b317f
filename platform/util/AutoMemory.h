#pragma once
// An owned heap array that grows on demand and keeps its capacity for reuse. Allocations
// never throw: a failed one answers null.
#include <algorithm>
#include <cstdint>
#include <new>

namespace vh {
namespace util {
// Test switch: a buffer of more than `bytes` cannot be had (0, the default: no limit),
// so that callers' out-of-memory paths can be run.
void SetAutoMemoryLimit(uint64_t bytes);
bool AutoMemoryRefuses(uint64_t bytes);
}  // namespace util
}  // namespace vh

template <class T>
class CAutoMemory {
public:
    explicit CAutoMemory(bool owns = true) : m_uCapacity(0), m_pBuffer(nullptr), m_uSize(0), m_bOwns(owns) {}
    ~CAutoMemory() {
        if (m_bOwns) Release();
    }
    // The copy owns its own copy of the other's used elements.
    CAutoMemory(const CAutoMemory& other) : m_uCapacity(0), m_pBuffer(nullptr), m_uSize(0), m_bOwns(true) {
        *this = other;
    }
    CAutoMemory& operator=(const CAutoMemory& other) {
        if (this == &other) return *this;
        Release();
        m_uCapacity = other.m_uSize;
        m_uSize = other.m_uSize;
        m_bOwns = true;
        if (m_uSize != 0) {
            m_pBuffer = new (std::nothrow) T[m_uSize];
            if (m_pBuffer == nullptr) {
                m_uCapacity = 0;
                m_uSize = 0;
            } else {
                std::copy(other.m_pBuffer, other.m_pBuffer + other.m_uSize, m_pBuffer);
            }
        }
        return *this;
    }

    // The buffer, or null while no element is in use.
    T* Ptr() { return m_uSize != 0 ? m_pBuffer : nullptr; }
    const T* Ptr_const() const { return m_uSize != 0 ? m_pBuffer : nullptr; }
    uint64_t Size() const { return m_uSize; }
    // Elements the buffer holds room for, in use or not.
    uint64_t Capacity() const { return m_uCapacity; }

    void Release() {
        if (m_pBuffer != nullptr) delete[] m_pBuffer;
        m_pBuffer = nullptr;
        m_uCapacity = 0;
        m_uSize = 0;
    }

    // Makes `n` elements available; their contents are not kept (nor cleared) when a new
    // buffer is needed. n = 0 marks the buffer unused but keeps it.
    T* Allocate(uint64_t n) {
        if (n == 0) {
            m_uSize = 0;
            return nullptr;
        }
        if (m_pBuffer != nullptr && m_uCapacity >= n) {
            m_uSize = n;
            return m_pBuffer;
        }
        Release();
        m_pBuffer = vh::util::AutoMemoryRefuses(n * sizeof(T)) ? nullptr : new (std::nothrow) T[n];
        if (m_pBuffer != nullptr) {
            m_uCapacity = n;
            m_uSize = n;
        }
        return m_pBuffer;
    }

    // Like Allocate, but a growing buffer keeps the elements in use. On a failed growth the
    // old buffer is released and null returned.
    T* ReAllocate(uint64_t n) {
        if (n == 0) {
            m_uSize = 0;
            return nullptr;
        }
        if (m_pBuffer != nullptr && m_uCapacity >= n) {
            m_uSize = n;
            return m_pBuffer;
        }
        T* p = vh::util::AutoMemoryRefuses(n * sizeof(T)) ? nullptr : new (std::nothrow) T[n];
        if (p == nullptr) {
            Release();
            return nullptr;
        }
        if (m_pBuffer != nullptr) {
            std::copy(m_pBuffer, m_pBuffer + m_uSize, p);
            delete[] m_pBuffer;
        }
        m_pBuffer = p;
        m_uCapacity = n;
        m_uSize = n;
        return m_pBuffer;
    }

private:
    uint64_t m_uCapacity;
    T* m_pBuffer;
    uint64_t m_uSize;
    bool m_bOwns;
};
