#pragma once
// Performance counters kept in memory: a process-wide tree of counter groups holding
// average-rate and simple counters, and free-standing averaging counters.
//
// A counter's CRefCountedBase use count says how many CPtr hold it. The tree itself does
// not count: a counter or group that nobody holds any more (and, for a group, that holds
// nothing that is held) is dropped from the tree the next time its group is changed,
// searched or listed, so that a long-running process does not collect the counters of finished jobs.
#include "platform/perf/Timers.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EvDebug;

class CRefCountedBase {
public:
    CRefCountedBase() : m_nUseCount(0) {}
    virtual ~CRefCountedBase() {}
    CRefCountedBase(const CRefCountedBase&) = delete;
    CRefCountedBase& operator=(const CRefCountedBase&) = delete;

    void IncUseCount() { m_nUseCount.fetch_add(1); }
    void DecUseCount() { m_nUseCount.fetch_sub(1); }
    int GetUseCount() const { return m_nUseCount.load(); }

private:
    std::atomic<int> m_nUseCount;
};

// Shared pointer to a counter that keeps the counter's use count in step with the number
// of CPtr holding it.
template <class T>
class CPtr {
public:
    CPtr() {}
    explicit CPtr(std::shared_ptr<T> p) : m_p(std::move(p)) {
        if (m_p) m_p->IncUseCount();
    }
    CPtr(const CPtr& other) : m_p(other.m_p) {
        if (m_p) m_p->IncUseCount();
    }
    // The use count moves with the pointer.
    CPtr(CPtr&& other) noexcept : m_p(std::move(other.m_p)) { other.m_p.reset(); }
    CPtr& operator=(CPtr&& other) noexcept {
        if (this != &other) {
            if (m_p) m_p->DecUseCount();
            m_p = std::move(other.m_p);
            other.m_p.reset();
        }
        return *this;
    }
    CPtr& operator=(const CPtr& other) {
        if (this != &other) {
            CPtr copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    ~CPtr() {
        if (m_p) m_p->DecUseCount();
    }

    T* operator->() const { return m_p.get(); }
    T& operator*() const { return *m_p; }
    T* get() const { return m_p.get(); }
    explicit operator bool() const { return static_cast<bool>(m_p); }

private:
    std::shared_ptr<T> m_p;
};

class CCounterBase : public CRefCountedBase {
public:
    explicit CCounterBase(EvDebug* log = nullptr) : m_pLog(log), m_llJobId(0), m_bLogging(false) {}
    // With logging enabled a counter prints its figures when it goes away.
    ~CCounterBase() override {}

    void Init(const std::string& name, int64_t jobId);
    void EnableLogging(bool on = true) { m_bLogging.store(on); }
    bool LoggingEnabled() const { return m_bLogging.load(); }
    std::string GetName() const;
    int64_t GetJobId() const;

    // One line with the counter's name, job and figures.
    virtual std::string ToString() const = 0;
    // Writes ToString() to the counter's debug log, or to a shared "Counters" debug log
    // when it was made without one.
    void Print() const;

protected:
    // For the destructors of the concrete counters.
    void PrintIfLogging() const;

    mutable std::mutex m_mu;

private:
    EvDebug* m_pLog;
    std::string m_sName;
    int64_t m_llJobId;
    std::atomic<bool> m_bLogging;
};

// Times an operation: Start and Stop around each run; the average is the accumulated time
// divided by the number of runs.
class CAverageCounter : public CCounterBase {
public:
    explicit CAverageCounter(EvDebug* log = nullptr) : CCounterBase(log), m_uSamples(0) {}
    ~CAverageCounter() override { PrintIfLogging(); }

    void Start();
    // Ends a run: adds its time and one sample (nothing when not started).
    void Stop();
    void Reset();
    uint32_t Samples() const;
    double Time() const;     // accumulated seconds
    double Average() const;  // 0.0 without samples
    std::string ToString() const override;

private:
    CStopWatch m_Watch;
    uint32_t m_uSamples;
};

// Times an operation and counts units (bytes, records) moved by it.
class CAvgRateCounter : public CCounterBase {
public:
    explicit CAvgRateCounter(EvDebug* log = nullptr) : CCounterBase(log), m_ullSamples(0), m_ullUnits(0) {}
    ~CAvgRateCounter() override { PrintIfLogging(); }

    // One timing at a time per counter: a run measured elsewhere is added with AddSample.
    void Start();
    void Stop(uint64_t units = 0);
    void AddSample(double seconds, uint64_t units);
    void Reset();
    uint64_t Samples() const;
    double TotalTime() const;
    uint64_t TotalUnits() const;
    double AverageTime() const;  // 0.0 without samples
    double Rate() const;         // units per second, 0.0 without time
    std::string ToString() const override;

private:
    CStopWatch m_Watch;
    uint64_t m_ullSamples;
    uint64_t m_ullUnits;
    double m_dExtraSeconds = 0.0;  // time of the samples added with AddSample
};

// A plain count.
class CSimpleCounter : public CCounterBase {
public:
    explicit CSimpleCounter(EvDebug* log = nullptr) : CCounterBase(log), m_llValue(0) {}
    ~CSimpleCounter() override { PrintIfLogging(); }

    void Increment(int64_t by = 1) { m_llValue.fetch_add(by); }
    void Set(int64_t value) { m_llValue.store(value); }
    int64_t Get() const { return m_llValue.load(); }
    std::string ToString() const override;

private:
    std::atomic<int64_t> m_llValue;
};

// A named group of counters and further groups.
class CCounterGroup : public CRefCountedBase {
public:
    // Separates the levels of a group path given to CreateGroup and FindGroup.
    static const char* s_Separator;

    explicit CCounterGroup(const std::string& name) : m_sName(name) {}

    const std::string& GetName() const { return m_sName; }

    // Creates the group at `path` below this one (levels joined by s_Separator); missing
    // levels on the way are created, the last level replaces a group of that name.
    CPtr<CCounterGroup> CreateGroup(const std::string& path);
    // Creates a counter in this group, replacing one of the same name.
    CPtr<CAvgRateCounter> CreateAvgRateCounter(const std::string& name);
    CPtr<CSimpleCounter> CreateSimpleCounter(const std::string& name);

    CPtr<CCounterGroup> FindGroup(const std::string& path);
    CPtr<CAvgRateCounter> FindAvgRateCounter(const std::string& name);
    CPtr<CSimpleCounter> FindSimpleCounter(const std::string& name);

    std::vector<std::string> GroupNames();
    std::vector<std::string> CounterNames();
    // Every counter below this group, one line each, prefixed with its group path.
    std::vector<std::string> Report();

    // True when nothing holds this group or anything in it.
    bool Unused();

private:
    void pruneLocked();
    std::shared_ptr<CCounterGroup> childLocked(const std::string& name, bool create, bool replace);
    void reportInto(const std::string& prefix, std::vector<std::string>& out);

    std::string m_sName;
    std::mutex m_mu;
    std::map<std::string, std::shared_ptr<CCounterGroup>> m_Groups;
    std::map<std::string, std::shared_ptr<CAvgRateCounter>> m_RateCounters;
    std::map<std::string, std::shared_ptr<CSimpleCounter>> m_SimpleCounters;
};

// A handle on the process-wide counter tree.
class CCounters {
public:
    CCounters() {}
    CPtr<CCounterGroup> Root();
};
