#pragma once
// The SCSI library's entry: device path conversion, its log hook and the SCSI target
// (one device reached through one transport, as one initiator).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/scsi/ScsiTransport.h"

class UXScsi {
public:
    typedef void (*LogCallBack)(int level, const char* text);
    // Where the library's log lines go (null: nowhere). Level 1 for failed commands and
    // resets, 3 for every command.
    static void qSetLogCallBack(LogCallBack callBack);
    static void log(int level, const std::string& text);

    // The path to open for a device path: "vtape:<folder>" and "/dev/sg<n>" stay as they
    // are; a tape device "/dev/[n]st<n>" becomes the SCSI generic device of the same
    // drive. 0 on success; -1 with the path copied unchanged when it cannot be converted.
    static int convertToLegato(const std::string& devicePath, std::string& outPath);
};

class UXScsiTarget {
public:
    UXScsiTarget() = default;
    // Opens the device. `exclusive` asks that no other process opens it at the same time
    // (the virtual drive is always shared). A target that cannot be opened stays closed:
    // isOpen answers false and getOpenError says why.
    explicit UXScsiTarget(const std::string& path, bool exclusive = false);

    bool isOpen() const { return static_cast<bool>(m_transport); }
    int getLun() const { return m_transport ? m_transport->Lun() : -1; }
    const std::string& getPath() const { return m_path; }
    // The device as its transport reaches it (Transport::Identity); empty when not open.
    std::string getIdentity() const { return m_transport ? m_transport->Identity() : std::string(); }
    const std::string& getOpenError() const { return m_openError; }

    // A status word the caller keeps with the target; the library does not act on it.
    void setMeridelConfigStatus(int status) { m_configStatus = status; }
    int getMeridelConfigStatus() const { return m_configStatus; }

    // The initiator the commands are sent as (default: vh::scsi::DefaultInitiator()).
    void setInitiator(const std::string& name) { m_initiator = name; }
    const std::string& getInitiator() const { return m_initiator; }

    // Sends one command through the transport. Throws TlScsiNoDevice when not open.
    vh::scsi::Reply execute(const uint8_t* cdb, size_t cdbLength, vh::scsi::Direction direction, void* data,
                            size_t dataLength, uint32_t timeoutMs) const;
    bool resetDevice(std::string& error) const;
    bool resetBus(std::string& error) const;

private:
    std::string m_path;
    std::string m_openError;
    std::string m_initiator = vh::scsi::DefaultInitiator();
    int m_configStatus = 0;
    std::shared_ptr<vh::scsi::Transport> m_transport;
};
