#pragma once

// Helpers of the connection tests: calls of server class methods through a connection's own
// streams, the login facts, and connecting with the common arguments.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "CoreException.h"
#include "FakeHost.h"
#include "InStream.h"
#include "OutStream.h"
#include "TestSupport.h"
#include "Variable.h"
#include "VornTestServer.h"

namespace connection_test {

using vorn_test::details;
using vorn_test::FakeHost;
using vorn_test::freePort;
using vorn_test::narrow;
using vorn_test::TempFolder;
using vorn_test::thrown;
using vorn_test::VornTestServer;
using vorn_test::widen;

// A server class method called through the connection's own streams (operation 11); the
// reader is left at the result item.
inline karvo::BufferReader* callServer(karvo::Connection& c, const std::string& cls, const std::string& method,
                                       const std::vector<std::wstring>& args = {}) {
    std::lock_guard<std::recursive_mutex> lock(c.requestLock);
    karvo::BufferWriter* w = c.outStream->getWriter();
    w->writeHeaderSysio(11);
    w->writeStatementID(0);
    w->set(cls);
    w->set(method);
    w->set(static_cast<long long>(args.size()));
    for (const std::wstring& a : args) w->set(a);
    c.send_and_receive_sysio(c.outStream, c.inStream, 0);
    return c.inStream->getReader();
}

inline std::wstring callText(karvo::Connection& c, const std::string& cls, const std::string& method,
                             const std::vector<std::wstring>& args = {}) {
    return callServer(c, cls, method, args)->getWideString();
}

inline long long callInt(karvo::Connection& c, const std::string& cls, const std::string& method,
                         const std::vector<std::wstring>& args = {}) {
    return callServer(c, cls, method, args)->getInt();
}

// A native operation without target or arguments (transaction codes); its status.
inline int nativeCall(karvo::Connection& c, int code, int allowed = 0) {
    std::lock_guard<std::recursive_mutex> lock(c.requestLock);
    karvo::BufferWriter* w = c.outStream->getWriter();
    w->writeHeaderSysio(code);
    w->writeStatementID(0);
    return c.send_and_receive_sysio(c.outStream, c.inStream, allowed);
}

// Sets ^name = value (native SET) and reads it back (native GET; undefined gives none).
inline void setGlobal(karvo::Connection& c, const std::string& name, long long value) {
    std::lock_guard<std::recursive_mutex> lock(c.requestLock);
    karvo::BufferWriter* w = c.outStream->getWriter();
    w->writeHeaderSysio(2);
    w->writeStatementID(0);
    w->set(name);
    w->set(0LL);
    w->set(value);
    c.send_and_receive_sysio(c.outStream, c.inStream, 0);
}

inline bool globalDefined(karvo::Connection& c, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(c.requestLock);
    karvo::BufferWriter* w = c.outStream->getWriter();
    w->writeHeaderSysio(1);
    w->writeStatementID(0);
    w->set(name);
    w->set(0LL);
    return c.send_and_receive_sysio(c.outStream, c.inStream, 1009) == 0;
}

// The "name=value" lines that %Test.Server.Login reports about the login.
inline std::map<std::string, std::string> loginFacts(karvo::Connection& c) {
    std::string text = narrow(callText(c, "%Test.Server", "Login"));
    std::map<std::string, std::string> facts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return facts;
}

// A connection released through its reference count when the test ends.
struct ConnectionRef {
    karvo::Connection* c = karvo::Connection::createConnection();
    ~ConnectionRef() {
        if (c != nullptr) c->decrement_reference_count();
    }
    karvo::Connection* operator->() const { return c; }
    karvo::Connection& operator*() const { return *c; }
};

// connect with the common arguments; the rest default to a plain login as _SYSTEM.
struct Login {
    std::wstring host;
    int port = 0;
    std::wstring ns = L"USER";
    std::wstring user = L"_SYSTEM";
    std::wstring password = L"SYS";
    int timeout = 10;
    bool sharedMemory = false;
    std::wstring logFile;
    const wchar_t* ssl = nullptr;
    bool autoCommit = true;
    int isolation = 0;
    std::wstring features;

    void into(karvo::Connection& c) const {
        c.connect(host, port, ns, user, password, timeout, sharedMemory, logFile, ssl, autoCommit, isolation, features);
    }
};

inline Login loginTo(const VornTestServer& s) {
    Login l;
    l.host = s.whost();
    l.port = s.port();
    return l;
}

} // namespace connection_test
