#pragma once
// The iSCSI transport: command blocks carried to a logical unit of an iSCSI target by
// the user-space initiator library (libiscsi). Device path:
//   iscsi://<host>:<port>/<target name>/<lun>
// Each initiator name a command is sent as gets its own session (its own login, its
// own I_T nexus at the target), so two SCSI targets given two initiator names are two
// initiators to the device, as reservations and unit attentions need.
//
// Every command, login and task management request runs within the command's time
// limit on an event loop of our own; when the limit runs out the task is dropped and
// the session closed (answered kTimedOut), and a lost connection is answered
// kTransportFailure. Either way the next command logs in afresh, so no command waits
// on a session that is gone.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scsi/ScsiTransport.h"

struct iscsi_context;

namespace vh {
namespace scsi {

struct IscsiAddress {
    std::string portal;  // host:port
    std::string target;  // the target's iSCSI name
    int lun = 0;
};

// Reads "iscsi://<host>:<port>/<target name>/<lun>"; false with a reason for anything
// else (no credentials, no missing part, a LUN of digits only, 0..16383).
bool ParseIscsiPath(const std::string& path, IscsiAddress& out, std::string& error);

// The numeric addresses of this host's interfaces (IPv4 and IPv6, as inet_ntop writes them).
std::vector<std::string> ThisHostsAddresses();
// The portal "<host>:<port>" with the host resolved to a numeric address and the port
// written as a number; every address that reaches this host (any loopback address, of
// either family, the unspecified addresses 0.0.0.0 and ::, which Linux connects to this
// host, and the addresses of this host's interfaces) becomes "127.0.0.1", and
// an IPv4 address written as IPv6 (::ffff:a.b.c.d) is written as IPv4. A host that does
// not resolve stays as it is written.
std::string ResolvedPortal(const std::string& portal);
// One LUN's identity, the same for every spelling of its path: "iscsi://", the resolved
// portal, the target's name in lower case, and the LUN. What the per-drive lock and a
// site's check of drives given twice compare.
std::string IscsiDriveIdentity(const IscsiAddress& address);

// The connection to an iSCSI target that this process lost last (a command whose
// connection broke, a login refused again), as one sentence that names the target and
// the portal as the device path gave them: "the connection to the iSCSI target <name>
// at <host>:<port> was lost (<cause>)", or "... could not be made (<cause>)" when no
// session to it was ever made. Empty when none was lost, or a later login to that
// target made it again. For the texts a user reads: a lost connection shows there
// only as a drive error number otherwise.
std::string LostIscsiConnection();

// Where a wait for a target's answer that is longer in coming than `afterMs` (real time)
// is told, once per command or login: which target and LUN, what is waited for, and for
// how long at the most. A target that stops answering otherwise holds a job for the
// command's whole time limit (minutes for some tape commands) without a word. None set:
// nowhere. The sink runs on the waiting thread, under the transport's lock.
void SetSlowAnswerSink(std::function<void(const std::string&)> sink, uint64_t afterMs = 5000);

class IscsiTransport : public Transport {
public:
    static constexpr const char* kPrefix = "iscsi://";
    // Time limit of the login that Open makes to check that the unit answers.
    static constexpr uint32_t kOpenTimeoutMs = 20000;

    // Logs in as the process's default initiator; null with a reason when the path is
    // malformed or the target cannot be reached or refuses the login.
    static std::shared_ptr<IscsiTransport> Open(const std::string& path, std::string& error);
    ~IscsiTransport() override;
    IscsiTransport(const IscsiTransport&) = delete;
    IscsiTransport& operator=(const IscsiTransport&) = delete;

    Reply Execute(const Command& command) override;
    // LOGICAL UNIT RESET / TARGET WARM RESET task management requests.
    bool ResetDevice(const std::string& initiator, std::string& error) override;
    bool ResetBus(const std::string& initiator, std::string& error) override;
    int Lun() const override { return m_address.lun; }
    std::string Path() const override { return m_path; }
    // "iscsi://<address>:<port>/<target>/<lun>" with the host resolved to the address
    // it names (every loopback address is this host's one loopback).
    std::string Identity() const override;

    // Closes the session of `initiator` without logging out, as a broken connection
    // does; the next command logs in again.
    void DropSession(const std::string& initiator);

private:
    struct Session;
    IscsiTransport(const std::string& path, const IscsiAddress& address);
    // The logged-in session of `initiator`, logging in when there is none; null with a
    // reason (timedOut set when the time limit ran out).
    Session* SessionFor(const std::string& initiator, uint64_t deadlineMs, std::string& error, bool& timedOut);
    bool TaskManagement(const std::string& initiator, bool wholeTarget, std::string& error);
    // Records that the connection failed for `why` (LostIscsiConnection).
    void NoteLost(const std::string& why) const;

    const std::string m_path;
    const IscsiAddress m_address;
    std::mutex m_mutex;  // one command at a time on this transport
    std::map<std::string, std::unique_ptr<Session>> m_sessions;
    bool m_loggedIn = false;  // a session was made once (under m_mutex)
};

}  // namespace scsi
}  // namespace vh
