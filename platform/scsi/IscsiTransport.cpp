#include "platform/scsi/IscsiTransport.h"

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/UXScsiSense.h"

namespace vh {
namespace scsi {

namespace {

uint64_t NowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// What a callback of the initiator library hands back.
struct Waiter {
    bool done = false;
    int status = 0;
    void* data = nullptr;
};

void OnDone(iscsi_context* /*iscsi*/, int status, void* commandData, void* privateData) {
    Waiter* w = static_cast<Waiter*>(privateData);
    w->done = true;
    w->status = status;
    w->data = commandData;
}

// The initiator library keeps one error text per session and overwrites it as it goes:
// a connection that the target drops is first "read from socket failed, ... Connection
// reset by peer", then, as the library gives up mending it, a text that no longer names
// the cause. Every error text it sets during one call of ours is collected here (the
// library hands them to the session's log hook), so that a failure can name the first.
// One call runs on one thread under the transport's lock.
thread_local std::vector<std::string>* tl_libraryErrors = nullptr;

void CollectLibraryError(int /*level*/, const char* message) {
    if (tl_libraryErrors != nullptr && message != nullptr && tl_libraryErrors->size() < 32)
        tl_libraryErrors->push_back(message);
}

class LibraryErrors {
public:
    LibraryErrors() : m_previous(tl_libraryErrors) { tl_libraryErrors = &m_seen; }
    ~LibraryErrors() { tl_libraryErrors = m_previous; }
    LibraryErrors(const LibraryErrors&) = delete;
    LibraryErrors& operator=(const LibraryErrors&) = delete;

private:
    std::vector<std::string> m_seen;
    std::vector<std::string>* m_previous;
};

// What the session's socket says of the connection now: the error pending on it, or
// that the target closed it; empty while it looks sound.
std::string SocketState(iscsi_context* ctx) {
    const int fd = iscsi_get_fd(ctx);
    if (fd < 0) return std::string();
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return std::strerror(pending);
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return "the target closed the connection";
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::strerror(errno);
    return std::string();
}

// Why the session failed: the first failure of its socket that the library reported in
// this call; else what the socket itself says (the library cancels a command on a
// connection that the target closed or reset without naming that); else the library's
// last text.
std::string SessionError(iscsi_context* ctx) {
    if (tl_libraryErrors != nullptr)
        for (const std::string& e : *tl_libraryErrors)
            if (e.find("socket") != std::string::npos) return e;
    const std::string socket = SocketState(ctx);
    if (!socket.empty()) return "connection lost: " + socket;
    const char* last = iscsi_get_error(ctx);
    return last != nullptr ? last : "";
}

// Keeps SIGPIPE of this thread blocked while it talks to a target, and drops one that a
// connection closed by the target raised meanwhile: a lost connection is an error of the
// command, never the end of the process.
class NoSigPipe {
public:
    NoSigPipe() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &s, &m_old);
    }
    ~NoSigPipe() {
        if (sigismember(&m_old, SIGPIPE)) return;
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGPIPE);
            const timespec now{0, 0};
            sigtimedwait(&s, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    NoSigPipe(const NoSigPipe&) = delete;
    NoSigPipe& operator=(const NoSigPipe&) = delete;

private:
    sigset_t m_old;
};

enum class Wait { kDone, kTimedOut, kBroken };

// Serves the session's socket until the callback has run or the deadline passes. The
// library keeps no timers of its own, so the deadline is ours alone.
std::mutex& SlowAnswerMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::function<void(const std::string&)>* g_slowAnswerSink = new std::function<void(const std::string&)>;
uint64_t g_slowAnswerAfterMs = 5000;  // under SlowAnswerMutex

// Tells a wait whose answer is late, once: `what` names the target and what is asked.
void TellSlowAnswer(const std::string& what, uint64_t waitedMs, uint64_t leftMs) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> hold(SlowAnswerMutex());
        sink = *g_slowAnswerSink;
    }
    if (!sink) return;
    sink("waits for " + what + ": no answer for " + std::to_string((waitedMs + 500) / 1000) +
         " s; the target may have stopped answering; it is waited for " + std::to_string((leftMs + 500) / 1000) +
         " s more at the most");
}

// Runs the session until `w` is done, the deadline passes or the connection breaks. A
// wait longer than the slow-answer time is told once (`what`: what is waited for).
Wait RunUntil(iscsi_context* ctx, Waiter& w, uint64_t deadlineMs, std::string& error, const std::string& what) {
    const uint64_t start = NowMs();
    uint64_t tellAfter = 0;
    {
        std::lock_guard<std::mutex> hold(SlowAnswerMutex());
        tellAfter = g_slowAnswerAfterMs;
    }
    bool told = false;
    while (!w.done) {
        const uint64_t now = NowMs();
        if (now >= deadlineMs) return Wait::kTimedOut;
        if (!told && now - start >= tellAfter) {
            told = true;
            TellSlowAnswer(what, now - start, deadlineMs - now);
        }
        const int slice = int(std::min<uint64_t>(deadlineMs - now, 100));
        const int events = iscsi_which_events(ctx);
        if (events == 0) {  // nothing to wait for on the socket right now
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            continue;
        }
        pollfd p{iscsi_get_fd(ctx), short(events), 0};
        const int n = ::poll(&p, 1, slice);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("poll: ") + std::strerror(errno);
            return Wait::kBroken;
        }
        if (iscsi_service(ctx, n > 0 ? p.revents : 0) < 0) {
            error = SessionError(ctx);
            return Wait::kBroken;
        }
    }
    return Wait::kDone;
}

bool AllDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last lost connection of the process (LostIscsiConnection).
std::mutex& LostMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::string* g_lostConnection = new std::string;  // under LostMutex
std::string* g_lostTarget = new std::string;      // whose: "<portal> <target>"

}  // namespace

void SetSlowAnswerSink(std::function<void(const std::string&)> sink, uint64_t afterMs) {
    std::lock_guard<std::mutex> hold(SlowAnswerMutex());
    *g_slowAnswerSink = std::move(sink);
    g_slowAnswerAfterMs = afterMs;
}

std::string LostIscsiConnection() {
    std::lock_guard<std::mutex> hold(LostMutex());
    return *g_lostConnection;
}

void IscsiTransport::NoteLost(const std::string& why) const {
    std::lock_guard<std::mutex> hold(LostMutex());
    *g_lostConnection = "the connection to the iSCSI target " + m_address.target + " at " + m_address.portal +
                        (m_loggedIn ? " was lost (" : " could not be made (") + why + ")";
    *g_lostTarget = m_address.portal + " " + m_address.target;
}

struct IscsiTransport::Session {
    iscsi_context* ctx = nullptr;
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        // Closes the socket without a logout: the target ends the nexus when the
        // connection goes, and a session that is being dropped may not answer a logout.
        if (ctx) iscsi_destroy_context(ctx);
    }
};

bool ParseIscsiPath(const std::string& path, IscsiAddress& out, std::string& error) {
    const std::string prefix = IscsiTransport::kPrefix;
    auto bad = [&](const std::string& why) {
        error = "iSCSI device path \"" + path + "\": " + why;
        return false;
    };
    if (path.compare(0, prefix.size(), prefix) != 0) return bad("does not start with " + prefix);
    const std::string rest = path.substr(prefix.size());
    const size_t slash1 = rest.find('/');
    const size_t slash2 = slash1 == std::string::npos ? std::string::npos : rest.find('/', slash1 + 1);
    if (slash2 == std::string::npos || rest.find('/', slash2 + 1) != std::string::npos)
        return bad("expected iscsi://<host>:<port>/<target name>/<lun>");
    const std::string portal = rest.substr(0, slash1);
    const std::string target = rest.substr(slash1 + 1, slash2 - slash1 - 1);
    const std::string lun = rest.substr(slash2 + 1);
    // Credentials in the path would end up in logs and settings in the clear.
    if (portal.find('@') != std::string::npos || portal.find('%') != std::string::npos)
        return bad("credentials are not taken in a device path");
    const size_t colon = portal.rfind(':');
    // Leading zeros do not count against the port's five digits.
    const std::string digits = colon == std::string::npos ? std::string() : portal.substr(colon + 1);
    const size_t firstDigit = digits.find_first_not_of('0');
    const std::string number = firstDigit == std::string::npos ? std::string("0") : digits.substr(firstDigit);
    if (colon == std::string::npos || colon == 0 || !AllDigits(digits) || number.size() > 5 ||
        std::stoul(number) == 0 || std::stoul(number) > 65535)
        return bad("the portal needs a host and a port 1..65535");
    if (target.empty()) return bad("no target name");
    if (!AllDigits(lun) || lun.size() > 5 || std::stoul(lun) > 16383) return bad("the LUN must be 0..16383");
    // The port is a decimal number however it is written: the initiator library would
    // read "03260" as an octal one, another port than the one meant.
    out.portal = portal.substr(0, colon + 1) + number;
    out.target = target;
    out.lun = int(std::stoul(lun));
    return true;
}

namespace {

// The numeric text of an IPv4 or IPv6 address; an IPv4 address written as IPv6
// ("::ffff:a.b.c.d") is that IPv4 address. "" for another family.
std::string AddressText(const struct sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        const struct in6_addr& in6 = reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) {
            struct in_addr v4;
            std::memcpy(&v4, &in6.s6_addr[12], sizeof v4);
            inet_ntop(AF_INET, &v4, text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &in6, text, sizeof text);
        }
    }
    return text;
}

// Whether a connection to the address `text` (as AddressText writes it) reaches this
// host: a loopback address of either family, the unspecified address (Linux connects
// "0.0.0.0" and "::" to this host), or an address of one of this host's interfaces.
bool ReachesThisHost(const std::string& text) {
    struct in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const uint32_t host = ntohl(v4.s_addr);
        if ((host >> 24) == 127 || host == 0) return true;
    }
    struct in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 &&
        (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)))
        return true;
    const std::vector<std::string> own = ThisHostsAddresses();
    return std::find(own.begin(), own.end(), text) != own.end();
}

}  // namespace

std::vector<std::string> ThisHostsAddresses() {
    std::vector<std::string> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        const std::string text = AddressText(i->ifa_addr);
        if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    freeifaddrs(list);
    return out;
}

std::string ResolvedPortal(const std::string& portal) {
    const size_t colon = portal.rfind(':');
    if (colon == std::string::npos) return portal;
    std::string host = portal.substr(0, colon);
    // The port as a number: "03260" and "3260" are one port.
    std::string port = portal.substr(colon + 1);
    if (!port.empty() && port.size() <= 5 && AllDigits(port)) port = std::to_string(std::stoul(port));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return portal;
    // The first address of the family the resolver prefers names the host; a name any
    // of whose addresses reaches this host is this host, whichever way it is written.
    std::string address;
    for (const struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const std::string text = AddressText(a->ai_addr);
        if (text.empty()) continue;
        if (ReachesThisHost(text)) {
            address = "127.0.0.1";
            break;
        }
        if (address.empty()) address = text;
    }
    freeaddrinfo(found);
    if (address.empty()) return portal;
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + port;
}

std::string IscsiDriveIdentity(const IscsiAddress& address) {
    // iSCSI names compare without regard to case: "iqn.X:Tape" and "iqn.x:tape" are one
    // target.
    std::string target = address.target;
    for (char& ch : target) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return std::string(IscsiTransport::kPrefix) + ResolvedPortal(address.portal) + "/" + target + "/" +
           std::to_string(address.lun);
}

std::string IscsiTransport::Identity() const { return IscsiDriveIdentity(m_address); }

IscsiTransport::IscsiTransport(const std::string& path, const IscsiAddress& address)
    : m_path(path), m_address(address) {}

IscsiTransport::~IscsiTransport() {
    NoSigPipe noSigPipe;
    m_sessions.clear();
}

std::shared_ptr<IscsiTransport> IscsiTransport::Open(const std::string& path, std::string& error) {
    IscsiAddress address;
    if (!ParseIscsiPath(path, address, error)) return nullptr;
    std::shared_ptr<IscsiTransport> t(new IscsiTransport(path, address));
    bool timedOut = false;
    std::lock_guard<std::mutex> lock(t->m_mutex);
    NoSigPipe noSigPipe;
    LibraryErrors libraryErrors;
    if (t->SessionFor(DefaultInitiator(), NowMs() + kOpenTimeoutMs, error, timedOut) == nullptr) {
        if (!timedOut) t->NoteLost(error);
        return nullptr;
    }
    return t;
}

IscsiTransport::Session* IscsiTransport::SessionFor(const std::string& initiator, uint64_t deadlineMs,
                                                    std::string& error, bool& timedOut) {
    timedOut = false;
    auto found = m_sessions.find(initiator);
    if (found != m_sessions.end()) return found->second.get();
    std::unique_ptr<Session> s(new Session);
    s->ctx = iscsi_create_context(initiator.c_str());
    const std::string who = m_address.portal + " " + m_address.target + " LUN " + std::to_string(m_address.lun) +
                            " as " + initiator;
    if (s->ctx == nullptr) {
        error = "cannot make an iSCSI session for " + who;
        return nullptr;
    }
    iscsi_set_targetname(s->ctx, m_address.target.c_str());
    iscsi_set_session_type(s->ctx, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(s->ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    // A broken connection must reach the caller, not be mended behind its back: the
    // device may have lost reservations and position state with it.
    iscsi_set_noautoreconnect(s->ctx, 1);
    iscsi_set_log_fn(s->ctx, CollectLibraryError);
    iscsi_set_log_level(s->ctx, 1);
    // Connect, then log in, as two steps: a step cut short by the time limit leaves
    // nothing behind when the session is dropped.
    for (int step = 0; step < 2; ++step) {
        Waiter w;
        const int rc = step == 0 ? iscsi_connect_async(s->ctx, m_address.portal.c_str(), OnDone, &w)
                                 : iscsi_login_async(s->ctx, OnDone, &w);
        if (rc != 0) {
            error = "login to " + who + " failed: " + SessionError(s->ctx);
            return nullptr;
        }
        std::string why;
        const Wait r = RunUntil(s->ctx, w, deadlineMs, why, "the login to " + who);
        if (r == Wait::kTimedOut) {
            timedOut = true;
            error = "login to " + who + " timed out";
            return nullptr;
        }
        if (r == Wait::kBroken || w.status != SCSI_STATUS_GOOD) {
            error = "login to " + who + " failed: " +
                    (r == Wait::kBroken ? why : SessionError(s->ctx));
            return nullptr;
        }
    }
    // A new nexus starts with a unit attention for the reset that it is to the device
    // (ASC 29h). That one is taken here, so that the caller's first command is not
    // refused for it; any other answer stays for the caller.
    for (int i = 0; i < 4; ++i) {
        uint8_t cdb[6] = {0};  // TEST UNIT READY
        scsi_task* task = scsi_create_task(6, cdb, SCSI_XFER_NONE, 0);
        if (task == nullptr) break;
        Waiter w;
        if (iscsi_scsi_command_async(s->ctx, m_address.lun, task, OnDone, nullptr, &w) != 0) {
            scsi_free_scsi_task(task);
            break;
        }
        std::string why;
        const Wait r = RunUntil(s->ctx, w, deadlineMs, why, "the first answer of " + who);
        if (r != Wait::kDone) {
            if (!w.done) iscsi_scsi_cancel_task(s->ctx, task);
            scsi_free_scsi_task(task);
            timedOut = r == Wait::kTimedOut;
            error = "login to " + who + (timedOut ? " timed out" : " failed: " + why);
            return nullptr;
        }
        bool resetAttention = false;
        if (task->status == SCSI_STATUS_CHECK_CONDITION && task->datain.data && task->datain.size > 2) {
            const size_t n = std::min<size_t>(Get16(task->datain.data), size_t(task->datain.size) - 2);
            const UXScsiSense sense(std::vector<uint8_t>(task->datain.data + 2, task->datain.data + 2 + n));
            resetAttention = sense.key() == 6 && sense.asc() == 0x29;
        }
        scsi_free_scsi_task(task);
        if (!resetAttention) break;
    }
    Session* raw = s.get();
    m_sessions[initiator] = std::move(s);
    m_loggedIn = true;
    {
        // Reached again: an earlier loss of this target's connection is over.
        std::lock_guard<std::mutex> hold(LostMutex());
        if (*g_lostTarget == m_address.portal + " " + m_address.target) {
            g_lostConnection->clear();
            g_lostTarget->clear();
        }
    }
    return raw;
}

void IscsiTransport::DropSession(const std::string& initiator) {
    std::lock_guard<std::mutex> lock(m_mutex);
    NoSigPipe noSigPipe;
    m_sessions.erase(initiator);
}

Reply IscsiTransport::Execute(const Command& c) {
    Reply reply;
    std::lock_guard<std::mutex> lock(m_mutex);
    NoSigPipe noSigPipe;
    LibraryErrors libraryErrors;
    const uint64_t deadline = NowMs() + (c.timeoutMs ? c.timeoutMs : 1);
    bool timedOut = false;
    Session* s = SessionFor(c.initiator, deadline, reply.error, timedOut);
    if (s == nullptr) {
        reply.delivery = timedOut ? Delivery::kTimedOut : Delivery::kTransportFailure;
        if (!timedOut) NoteLost(reply.error);
        return reply;
    }
    if (c.cdb == nullptr || c.cdbLength == 0 || c.cdbLength > 16 || c.dataLength > 0x7FFFFFFFu ||
        (c.dataLength > 0 && c.data == nullptr)) {
        reply.delivery = Delivery::kTransportFailure;
        reply.error = "malformed command";
        return reply;
    }
    const int dir = c.direction == Direction::kFromDevice ? SCSI_XFER_READ
                    : c.direction == Direction::kToDevice ? SCSI_XFER_WRITE
                                                          : SCSI_XFER_NONE;
    const int length = dir == SCSI_XFER_NONE ? 0 : int(c.dataLength);
    uint8_t cdb[16] = {0};
    std::memcpy(cdb, c.cdb, c.cdbLength);
    scsi_task* task = scsi_create_task(int(c.cdbLength), cdb, dir, length);
    if (task == nullptr) {
        reply.delivery = Delivery::kTransportFailure;
        reply.error = "out of memory for an iSCSI task";
        return reply;
    }
    // Data read land in the caller's buffer directly, never past its length.
    if (dir == SCSI_XFER_READ && length > 0)
        scsi_task_add_data_in_buffer(task, length, static_cast<unsigned char*>(c.data));
    iscsi_data out{size_t(length), static_cast<unsigned char*>(c.data)};
    Waiter w;
    auto fail = [&](Delivery how, const std::string& why) {
        if (!w.done) iscsi_scsi_cancel_task(s->ctx, task);
        scsi_free_scsi_task(task);
        m_sessions.erase(c.initiator);
        if (how == Delivery::kTransportFailure) NoteLost(why);
        reply.delivery = how;
        reply.error = why;
        return reply;
    };
    if (iscsi_scsi_command_async(s->ctx, m_address.lun, task, OnDone, dir == SCSI_XFER_WRITE && length ? &out : nullptr,
                                 &w) != 0)
        return fail(Delivery::kTransportFailure, "cannot queue the command: " + SessionError(s->ctx));
    std::string why;
    char op[8];
    std::snprintf(op, sizeof op, "%02Xh", unsigned(cdb[0]));
    const Wait r = RunUntil(s->ctx, w, deadline, why,
                            "the tape LUN " + m_address.portal + " " + m_address.target + " LUN " +
                                std::to_string(m_address.lun) + " to answer the command " + op);
    if (r == Wait::kTimedOut)
        return fail(Delivery::kTimedOut, "no answer within " + std::to_string(c.timeoutMs) + " ms");
    if (r == Wait::kBroken) return fail(Delivery::kTransportFailure, "connection lost: " + why);
    if (w.status == SCSI_STATUS_CANCELLED || w.status == SCSI_STATUS_ERROR || w.status == SCSI_STATUS_TIMEOUT)
        return fail(Delivery::kTransportFailure, "command failed: " + SessionError(s->ctx));
    reply.status = task->status;
    // The sense data arrive as the response's data segment: a two-byte length, then the
    // sense bytes as the device wrote them.
    if (task->status == SCSI_STATUS_CHECK_CONDITION && task->datain.data && task->datain.size >= 2) {
        const size_t n = std::min<size_t>(Get16(task->datain.data), size_t(task->datain.size) - 2);
        reply.sense.assign(task->datain.data + 2, task->datain.data + 2 + n);
    }
    if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW) reply.residue = std::min<size_t>(task->residual, size_t(length));
    scsi_free_scsi_task(task);
    return reply;
}

bool IscsiTransport::TaskManagement(const std::string& initiator, bool wholeTarget, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    NoSigPipe noSigPipe;
    LibraryErrors libraryErrors;
    const uint64_t deadline = NowMs() + 60000;
    bool timedOut = false;
    Session* s = SessionFor(initiator, deadline, error, timedOut);
    if (s == nullptr) {
        if (!timedOut) NoteLost(error);
        return false;
    }
    Waiter w;
    const int rc = wholeTarget ? iscsi_task_mgmt_target_warm_reset_async(s->ctx, OnDone, &w)
                               : iscsi_task_mgmt_lun_reset_async(s->ctx, uint32_t(m_address.lun), OnDone, &w);
    if (rc != 0) {
        error = "cannot send the reset: " + SessionError(s->ctx);
        m_sessions.erase(initiator);
        return false;
    }
    std::string why;
    const Wait r = RunUntil(s->ctx, w, deadline, why,
                            "the tape LUN " + m_address.portal + " " + m_address.target + " to answer a reset");
    if (r != Wait::kDone || w.status != SCSI_STATUS_GOOD) {
        error = r == Wait::kTimedOut ? "the reset was not answered in time"
                : r == Wait::kBroken ? "connection lost: " + why
                                     : "the reset failed: " + SessionError(s->ctx);
        if (r == Wait::kBroken) NoteLost(error);
        m_sessions.erase(initiator);
        return false;
    }
    // The task management response code: 0 is "function complete".
    if (w.data && *static_cast<uint32_t*>(w.data) != 0) {
        error = "the target refused the reset (response " + std::to_string(*static_cast<uint32_t*>(w.data)) + ")";
        return false;
    }
    return true;
}

bool IscsiTransport::ResetDevice(const std::string& initiator, std::string& error) {
    return TaskManagement(initiator, false, error);
}

bool IscsiTransport::ResetBus(const std::string& initiator, std::string& error) {
    return TaskManagement(initiator, true, error);
}

}  // namespace scsi
}  // namespace vh
