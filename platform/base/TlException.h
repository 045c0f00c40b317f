#pragma once
// The base library's exception. It carries a message, an error number (errno, or -1
// when none applies) and where it was thrown (a "where" text such as a function name,
// the source file and line). The tape and SCSI exceptions derive from it.
#include <exception>
#include <string>

class TlException : public std::exception {
public:
    TlException(const char* message, int err = -1);
    TlException(const char* where, const char* message, const char* file, int line, int err);
    ~TlException() override = default;

    // The message text; kept by the exception.
    const char* getMessage() const { return m_message.c_str(); }
    int getErrno() const { return m_errno; }
    const char* getWhere() const { return m_where.c_str(); }
    const char* getFile() const { return m_file.c_str(); }
    int getLine() const { return m_line; }
    // "<where>: <message> (errno <n>) [<file>:<line>]", parts present only when known.
    const char* formatError() const { return m_formatted.c_str(); }
    const char* what() const noexcept override { return m_message.c_str(); }

protected:
    void format();

    std::string m_where;
    std::string m_message;
    std::string m_file;
    int m_line = 0;
    int m_errno = -1;
    std::string m_formatted;
};
