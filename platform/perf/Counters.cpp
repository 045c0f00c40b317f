/*
 * Keeps timing, rate and plain-number counters in a tree of named groups and turns them into text
 * lines for a log or a report. Each counter and group guards its own fields with its own mutex,
 * and locks nest downwards only: a group's, then that of a subgroup or counter in it. The tree
 * drops what has no users left, not at release but when a group is next searched, extended, listed
 * or reported. A caller must therefore keep the pointer it was given for as long as the counter is
 * to appear.
 */
#include "platform/perf/Counters.h"

#include "platform/base/EvDebug.h"

#include <cinttypes>
#include <cstdio>

namespace {

EvDebug& sharedCounterLog() {
    static EvDebug* log = new EvDebug(0, 0, 0, "Counters");  // never destroyed: counters print at exit
    return *log;
}

// Empty parts are skipped, so leading, trailing and doubled separators do not matter: "/a//b/"
// gives "a" and "b", and "" or "/" gives an empty list, which callers must handle.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    const std::string sep = CCounterGroup::s_Separator;
    size_t pos = 0;
    for (;;) {
        const size_t at = path.find(sep, pos);
        const std::string part = path.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
        if (!part.empty()) parts.push_back(part);
        if (at == std::string::npos) break;
        pos = at + sep.size();
    }
    return parts;
}

}  // namespace

// ---- CCounterBase -------------------------------------------------------------------

void CCounterBase::Init(const std::string& name, int64_t jobId) {
    std::lock_guard<std::mutex> g(m_mu);
    m_sName = name;
    m_llJobId = jobId;
}

std::string CCounterBase::GetName() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_sName;
}

int64_t CCounterBase::GetJobId() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_llJobId;
}

void CCounterBase::Print() const {
    const std::string line = ToString();
    EvDebug* log = m_pLog != nullptr ? m_pLog : &sharedCounterLog();
    // The text goes through "%s" because a counter's name may hold a percent sign, which would be
    // read as a format directive.
    log->debug("%s", line.c_str());
}

void CCounterBase::PrintIfLogging() const {
    if (LoggingEnabled()) Print();
}

// ---- CAverageCounter ----------------------------------------------------------------

void CAverageCounter::Start() {
    std::lock_guard<std::mutex> g(m_mu);
    m_Watch.Start();
}

void CAverageCounter::Stop() {
    std::lock_guard<std::mutex> g(m_mu);
    // A stop with no start before it adds no sample, so the average is not pulled down by
    // intervals that were never timed.
    if (!m_Watch.IsRunning()) return;
    m_Watch.Stop();
    ++m_uSamples;
}

void CAverageCounter::Reset() {
    std::lock_guard<std::mutex> g(m_mu);
    m_Watch.Reset();
    m_uSamples = 0;
}

uint32_t CAverageCounter::Samples() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_uSamples;
}

double CAverageCounter::Time() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_Watch.Time();
}

double CAverageCounter::Average() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_uSamples == 0 ? 0.0 : m_Watch.Time() / m_uSamples;
}

// The mutex is not held here: each getter takes it itself, and a std::mutex cannot be locked twice
// by one thread. The figures are thus read one after another, and a sample ending in between may
// show in some of them only. Text beyond 511 characters is cut off by snprintf.
std::string CAverageCounter::ToString() const {
    const std::string name = GetName();
    const int64_t job = GetJobId();
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s [job %" PRId64 "]: samples %u, total %.6f s, average %.6f s", name.c_str(), job,
                  Samples(), Time(), Average());
    return buf;
}

// ---- CAvgRateCounter ----------------------------------------------------------------

void CAvgRateCounter::Start() {
    std::lock_guard<std::mutex> g(m_mu);
    m_Watch.Start();
}

void CAvgRateCounter::Stop(uint64_t units) {
    std::lock_guard<std::mutex> g(m_mu);
    // With no interval running the units are dropped too; work timed elsewhere comes in through
    // AddSample.
    if (!m_Watch.IsRunning()) return;
    m_Watch.Stop();
    ++m_ullSamples;
    m_ullUnits += units;
}

// Takes an interval the caller measured itself, kept apart from the stopwatch and added to it on
// reading. One timed interval of 2 s with 100 units plus AddSample(0.5, 50) gives 2.5 s over 2
// samples: 1.25 s average and 60 units per second.
void CAvgRateCounter::AddSample(double seconds, uint64_t units) {
    std::lock_guard<std::mutex> g(m_mu);
    ++m_ullSamples;
    m_ullUnits += units;
    // A zero, negative or NaN duration adds no time, though its sample and units still count.
    if (seconds > 0.0) m_dExtraSeconds += seconds;
}

void CAvgRateCounter::Reset() {
    std::lock_guard<std::mutex> g(m_mu);
    m_Watch.Reset();
    m_ullSamples = 0;
    m_ullUnits = 0;
    m_dExtraSeconds = 0.0;
}

uint64_t CAvgRateCounter::Samples() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_ullSamples;
}

double CAvgRateCounter::TotalTime() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_Watch.Time() + m_dExtraSeconds;
}

uint64_t CAvgRateCounter::TotalUnits() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_ullUnits;
}

double CAvgRateCounter::AverageTime() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_ullSamples == 0 ? 0.0 : (m_Watch.Time() + m_dExtraSeconds) / static_cast<double>(m_ullSamples);
}

double CAvgRateCounter::Rate() const {
    std::lock_guard<std::mutex> g(m_mu);
    const double t = m_Watch.Time() + m_dExtraSeconds;
    // Units may have been counted with no time measured; the rate is then 0 rather than a division
    // by zero.
    return t <= 0.0 ? 0.0 : static_cast<double>(m_ullUnits) / t;
}

std::string CAvgRateCounter::ToString() const {
    const std::string name = GetName();
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s: samples %" PRIu64 ", total %.6f s, average %.6f s, units %" PRIu64 ", rate %.1f/s",
                  name.c_str(), Samples(), TotalTime(), AverageTime(), TotalUnits(), Rate());
    return buf;
}

// ---- CSimpleCounter -----------------------------------------------------------------

std::string CSimpleCounter::ToString() const { return GetName() + ": " + std::to_string(Get()); }

// ---- CCounterGroup ------------------------------------------------------------------

const char* CCounterGroup::s_Separator = "/";

// True when nobody holds this group and, after pruning, nothing is left below it. A held group
// stays even when empty, so its holder can still add to it; an unheld one stays while anything
// beneath it is in use.
bool CCounterGroup::Unused() {
    if (GetUseCount() > 0) return false;
    std::lock_guard<std::mutex> g(m_mu);
    pruneLocked();
    return m_Groups.empty() && m_RateCounters.empty() && m_SimpleCounters.empty();
}

// The caller holds m_mu. Unused() prunes each unheld subgroup in turn, so one call can clear a
// whole abandoned branch from the bottom up.
void CCounterGroup::pruneLocked() {
    for (auto it = m_RateCounters.begin(); it != m_RateCounters.end();) {
        it = it->second->GetUseCount() <= 0 ? m_RateCounters.erase(it) : std::next(it);
    }
    for (auto it = m_SimpleCounters.begin(); it != m_SimpleCounters.end();) {
        it = it->second->GetUseCount() <= 0 ? m_SimpleCounters.erase(it) : std::next(it);
    }
    for (auto it = m_Groups.begin(); it != m_Groups.end();) {
        it = it->second->Unused() ? m_Groups.erase(it) : std::next(it);
    }
}

// The caller holds m_mu. An existing child is returned unless `replace` is set; otherwise a new
// one is made, taking over the name, or null is returned when `create` is not set.
std::shared_ptr<CCounterGroup> CCounterGroup::childLocked(const std::string& name, bool create, bool replace) {
    auto it = m_Groups.find(name);
    if (it != m_Groups.end() && !replace) return it->second;
    if (!create) return nullptr;
    auto g = std::make_shared<CCounterGroup>(name);
    m_Groups[name] = g;
    return g;
}

// Missing levels are made and existing ones reused, but the last level is always new:
// CreateGroup("a/b") keeps "a" and puts a fresh "b" in place of an old one. Holders of the old "b"
// can go on using it, but it no longer shows in the tree. A path without parts gives a null
// pointer.
CPtr<CCounterGroup> CCounterGroup::CreateGroup(const std::string& path) {
    const std::vector<std::string> parts = splitPath(path);
    if (parts.empty()) return CPtr<CCounterGroup>();
    // Hold each level while descending so that no prune on the way drops it.
    CPtr<CCounterGroup> current;
    CCounterGroup* at = this;
    for (size_t i = 0; i < parts.size(); ++i) {
        CPtr<CCounterGroup> held;
        {
            // Counted before the lock is left, so no prune elsewhere drops it meanwhile.
            std::lock_guard<std::mutex> g(at->m_mu);
            at->pruneLocked();
            held = CPtr<CCounterGroup>(at->childLocked(parts[i], true, i + 1 == parts.size()));
        }
        // The child is already held when the parent's hold is let go, and a child in use keeps its
        // parent from being pruned.
        current = std::move(held);
        at = current.get();
    }
    return current;
}

CPtr<CAvgRateCounter> CCounterGroup::CreateAvgRateCounter(const std::string& name) {
    auto c = std::make_shared<CAvgRateCounter>();
    c->Init(name, 0);
    // Held before it enters the map, so no prune can find it there with a use count of zero.
    CPtr<CAvgRateCounter> held(c);
    std::lock_guard<std::mutex> g(m_mu);
    pruneLocked();
    // A counter already under this name is replaced, not shared: its holders keep counting into an
    // object that reports no longer reach.
    m_RateCounters[name] = c;
    return held;
}

CPtr<CSimpleCounter> CCounterGroup::CreateSimpleCounter(const std::string& name) {
    auto c = std::make_shared<CSimpleCounter>();
    c->Init(name, 0);
    CPtr<CSimpleCounter> held(c);
    std::lock_guard<std::mutex> g(m_mu);
    pruneLocked();
    m_SimpleCounters[name] = c;
    return held;
}

// Creates nothing: a missing level gives a null pointer, and so does a group that nobody uses,
// since each level is pruned before it is searched.
CPtr<CCounterGroup> CCounterGroup::FindGroup(const std::string& path) {
    const std::vector<std::string> parts = splitPath(path);
    if (parts.empty()) return CPtr<CCounterGroup>();
    CPtr<CCounterGroup> current;
    CCounterGroup* at = this;
    for (const auto& part : parts) {
        CPtr<CCounterGroup> held;
        {
            std::lock_guard<std::mutex> g(at->m_mu);
            at->pruneLocked();
            std::shared_ptr<CCounterGroup> next = at->childLocked(part, false, false);
            if (!next) return CPtr<CCounterGroup>();
            held = CPtr<CCounterGroup>(next);
        }
        current = std::move(held);
        at = current.get();
    }
    return current;
}

CPtr<CAvgRateCounter> CCounterGroup::FindAvgRateCounter(const std::string& name) {
    std::lock_guard<std::mutex> g(m_mu);
    pruneLocked();
    auto it = m_RateCounters.find(name);
    return it == m_RateCounters.end() ? CPtr<CAvgRateCounter>() : CPtr<CAvgRateCounter>(it->second);
}

CPtr<CSimpleCounter> CCounterGroup::FindSimpleCounter(const std::string& name) {
    std::lock_guard<std::mutex> g(m_mu);
    pruneLocked();
    auto it = m_SimpleCounters.find(name);
    return it == m_SimpleCounters.end() ? CPtr<CSimpleCounter>() : CPtr<CSimpleCounter>(it->second);
}

std::vector<std::string> CCounterGroup::GroupNames() {
    std::lock_guard<std::mutex> g(m_mu);
    pruneLocked();
    std::vector<std::string> out;
    for (const auto& kv : m_Groups) out.push_back(kv.first);
    return out;
}

// A name used by both a rate counter and a simple counter appears twice, as the two kinds are kept
// in separate maps.
std::vector<std::string> CCounterGroup::CounterNames() {
    std::lock_guard<std::mutex> g(m_mu);
    pruneLocked();
    std::vector<std::string> out;
    for (const auto& kv : m_RateCounters) out.push_back(kv.first);
    for (const auto& kv : m_SimpleCounters) out.push_back(kv.first);
    return out;
}

void CCounterGroup::reportInto(const std::string& prefix, std::vector<std::string>& out) {
    std::vector<std::pair<std::string, std::shared_ptr<CCounterGroup>>> groups;
    {
        std::lock_guard<std::mutex> g(m_mu);
        pruneLocked();
        for (const auto& kv : m_RateCounters) out.push_back(prefix + kv.second->ToString());
        for (const auto& kv : m_SimpleCounters) out.push_back(prefix + kv.second->ToString());
        // The copied shared pointers keep the subgroups alive once the lock is released, so the
        // descent does not block this group while a deep tree is written out.
        groups.assign(m_Groups.begin(), m_Groups.end());
    }
    // The prefix grows by one level each time: "" at the start, "a/" within "a", "a/b/" within
    // "b", so a counter "reads" there gives a line starting "a/b/reads: ".
    for (const auto& kv : groups) kv.second->reportInto(prefix + kv.first + s_Separator, out);
}

std::vector<std::string> CCounterGroup::Report() {
    std::vector<std::string> out;
    reportInto(std::string(), out);
    return out;
}

// ---- CCounters ----------------------------------------------------------------------

CPtr<CCounterGroup> CCounters::Root() {
    // Never destroyed: counters may be touched while the process exits.
    static std::shared_ptr<CCounterGroup>* root = new std::shared_ptr<CCounterGroup>(std::make_shared<CCounterGroup>(""));
    return CPtr<CCounterGroup>(*root);
}
