/*
 * Copies the given texts, with null becoming empty, and builds the full error line once during
 * construction.
 */
#include "platform/base/TlException.h"

TlException::TlException(const char* message, int err) : m_message(message ? message : ""), m_errno(err) {
    format();
}

TlException::TlException(const char* where, const char* message, const char* file, int line, int err)
    : m_where(where ? where : ""), m_message(message ? message : ""), m_file(file ? file : ""), m_line(line),
      m_errno(err) {
    format();
}

void TlException::format() {
    m_formatted.clear();
    if (!m_where.empty()) m_formatted = m_where + ": ";
    m_formatted += m_message;
    if (m_errno != -1) m_formatted += " (errno " + std::to_string(m_errno) + ")";
    if (!m_file.empty()) m_formatted += " [" + m_file + ":" + std::to_string(m_line) + "]";
}
