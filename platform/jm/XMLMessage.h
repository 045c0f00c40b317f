// XML message library: the set-client-properties request and the handler that sends an
// XML request to the management server. The site records every request it is sent
// (Site::XmlRequests); the reply is an empty success document.
#pragma once

#include <string>
#include <vector>

class CNMessageBase {
public:
    virtual ~CNMessageBase() = default;
    // The message as an XML element.
    virtual std::string toXML() const = 0;
};

// Texts put into XML attributes are escaped (&, <, >, ", ').
std::string XmlEscape(const std::string& text);

namespace TlEntities {
class GenericEntity : public CNMessageBase {
public:
    GenericEntity() = default;
    GenericEntity(int id, const std::string& name) : m_id(id), m_name(name) {}
    std::string toXML() const override;
    int id() const { return m_id; }
    const std::string& name() const { return m_name; }

private:
    int m_id = 0;
    std::string m_name;
};
}  // namespace TlEntities

namespace App {
class RegistryKeyInfo : public CNMessageBase {
public:
    RegistryKeyInfo() = default;
    RegistryKeyInfo(const std::string& name, const std::string& path, const std::string& type,
                    const std::string& value, int n1, int n2, int n3)
        : m_name(name), m_path(path), m_type(type), m_value(value), m_n1(n1), m_n2(n2), m_n3(n3) {}
    std::string toXML() const override;

private:
    std::string m_name, m_path, m_type, m_value;
    int m_n1 = 0, m_n2 = 0, m_n3 = 0;
};

class SetClientPropertiesRequest : public CNMessageBase {
public:
    ~SetClientPropertiesRequest() override = default;
    void addClient(const TlEntities::GenericEntity& client) { m_clients.push_back(client); }
    void addRegistryKey(const RegistryKeyInfo& key) { m_keys.push_back(key); }
    std::string toXML() const override;

private:
    std::vector<TlEntities::GenericEntity> m_clients;
    std::vector<RegistryKeyInfo> m_keys;
};
}  // namespace App

class AdaptersBase {
public:
    virtual ~AdaptersBase() = default;

protected:
    std::string m_text;
};

class XMLHandler : public AdaptersBase {
public:
    XMLHandler() = default;
    ~XMLHandler() override = default;
    // Sends `request` with message code `code`; 0 on success with `reply` filled. The
    // fault "jm.handleXMLReq" makes it answer its code.
    int handleXMLReq(int kind, int code, const std::string& request, std::string& reply, const std::string& extra,
                     int flags);
};
