/*
 * Builds XML request texts and records them in the site. A request object collects clients and
 * registry keys, its toXML joins their elements, and the resulting text can be given to
 * handleXMLReq, which stores it and makes up a success reply.
 */
#include "platform/jm/XMLMessage.h"

#include <memory>

#include "platform/site/Site.h"

std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Works in a single pass over the input, so the ampersand of an inserted entity is not escaped
    // again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string TlEntities::GenericEntity::toXML() const {
    return "<entity clientId=\"" + std::to_string(m_id) + "\" clientName=\"" + XmlEscape(m_name) + "\"/>";
}

std::string App::RegistryKeyInfo::toXML() const {
    return "<registryKey name=\"" + XmlEscape(m_name) + "\" path=\"" + XmlEscape(m_path) + "\" type=\"" +
           XmlEscape(m_type) + "\" value=\"" + XmlEscape(m_value) + "\" n1=\"" + std::to_string(m_n1) +
           "\" n2=\"" + std::to_string(m_n2) + "\" n3=\"" + std::to_string(m_n3) + "\"/>";
}

std::string App::SetClientPropertiesRequest::toXML() const {
    std::string out = "<App_SetClientPropertiesRequest>";
    // Clients come before the properties block, each group in the order added; empty lists leave
    // only the wrapper elements.
    for (const auto& c : m_clients) out += c.toXML();
    out += "<clientProperties>";
    for (const auto& k : m_keys) out += k.toXML();
    out += "</clientProperties></App_SetClientPropertiesRequest>";
    return out;
}

int XMLHandler::handleXMLReq(int, int code, const std::string& request, std::string& reply, const std::string&, int) {
    // Emptied first, so no failure leaves an earlier reply behind.
    reply.clear();
    if (int f = vh::site::Fault("jm.handleXMLReq")) return f;
    std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
    if (!site) return vh::site::kMMErrNoSite;
    try {
        // The text is bound, so quotes in the XML can't disturb the SQL.
        site->db().Exec("INSERT INTO xml_requests (request) VALUES (?)", {request});
    } catch (const vh::site::SiteDbError&) {
        return vh::site::kMMErrSiteFailure;
    }
    reply = "<Response errorCode=\"0\" code=\"" + std::to_string(code) + "\"/>";
    return 0;
}
