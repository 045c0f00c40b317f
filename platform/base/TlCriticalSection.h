#pragma once
// Recursive critical section of the base library, its handle wrapper and scope guard.
#include <atomic>
#include <mutex>
#include <thread>

// The base library's body: a recursive lock that knows whether it is held.
class TlCriticalSectionH {
public:
    void enter() {
        m_mutex.lock();
        if (m_depth++ == 0) m_owner.store(std::this_thread::get_id());
    }
    void leave() {
        if (--m_depth == 0) m_owner.store(std::thread::id());
        m_mutex.unlock();
    }
    bool tryEnter() {
        if (!m_mutex.try_lock()) return false;
        if (m_depth++ == 0) m_owner.store(std::this_thread::get_id());
        return true;
    }
    // True when the calling thread holds the lock.
    bool locked() const { return m_owner.load() == std::this_thread::get_id(); }

private:
    std::recursive_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;  // only touched by the holder
};

// Handle wrapper: constructed with its body; a body that cannot be made throws a C string.
class TlCriticalSection {
public:
    TlCriticalSection();
    ~TlCriticalSection();
    TlCriticalSection(const TlCriticalSection&) = delete;
    TlCriticalSection& operator=(const TlCriticalSection&) = delete;

    void enter(bool wait = true);
    // Enters only when that needs no waiting (the holder may always enter again).
    bool tryEnter();
    void leave();
    bool locked() const;

private:
    TlCriticalSectionH* m_handle;
};

// Scope guard; a null pointer makes it do nothing (callers use that for optional locks).
class TlCriticalSectionLock {
public:
    explicit TlCriticalSectionLock(TlCriticalSection* cs) : m_cs(cs) {
        if (m_cs != nullptr) m_cs->enter(true);
    }
    ~TlCriticalSectionLock() {
        if (m_cs != nullptr) m_cs->leave();
    }
    TlCriticalSectionLock(const TlCriticalSectionLock&) = delete;
    TlCriticalSectionLock& operator=(const TlCriticalSectionLock&) = delete;

private:
    TlCriticalSection* m_cs;
};
