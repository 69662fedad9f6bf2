#pragma once

// Helpers of the connection tests: a recording host callback with reference counts, calls
// of server class methods through a connection's own streams, and error texts.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "CoreException.h"
#include "Gateway.h"
#include "InStream.h"
#include "OutStream.h"
#include "Variable.h"
#include "VornTestServer.h"

namespace connection_test {

using vorn_test::TempFolder;
using vorn_test::VornTestServer;
using vorn_test::widen;

inline std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// The part of an error message after "; Details: ".
inline std::wstring details(const karvo::CoreException& e) {
    std::wstring m = e.wwhat();
    size_t at = m.find(L"; Details: ");
    return at == std::wstring::npos ? m : m.substr(at + 11);
}

template <typename F>
karvo::CoreException thrown(F&& f) {
    try {
        f();
    } catch (const karvo::CoreException& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreException thrown";
    return karvo::CoreException(karvo::ERROR_NONE);
}

// The host program as the core sees it: objects are addresses of slots here, each with a
// reference count; every call is recorded.
class FakeHost {
public:
    struct Call {
        karvo::ExtensionCallbackCode code;
        void* object;
        bool operator==(const Call& o) const { return code == o.code && object == o.object; }
    };

    FakeHost() {
        current() = this;
        karvo::Gateway::functionPointer_extensionCallback = &callback;
    }
    ~FakeHost() {
        karvo::Gateway::functionPointer_extensionCallback = nullptr;
        current() = nullptr;
    }
    FakeHost(FakeHost const&) = delete;
    FakeHost& operator=(FakeHost const&) = delete;

    // A new host object with one reference (its owner's).
    void* newObject() {
        std::lock_guard<std::mutex> g(lock);
        void* p = &slots[next++];
        refs[p] = 1;
        return p;
    }
    int refsOf(void* p) {
        std::lock_guard<std::mutex> g(lock);
        return refs[p];
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }
    std::vector<karvo::ExtensionCallbackCode> codes() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<karvo::ExtensionCallbackCode> c;
        for (const Call& call : log) c.push_back(call.code);
        return c;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        log.clear();
    }
    // The next call with this code fails with the text.
    void failNext(karvo::ExtensionCallbackCode code, const std::wstring& text) {
        std::lock_guard<std::mutex> g(lock);
        failCode = code;
        failText = text;
        failing = true;
    }

    std::set<void*> registered;
    std::vector<std::wstring> proxyOrefs;  // the OREF texts NEW_SERVER_PROXY was asked for
    karvo::CoreObject* proxyConnection = nullptr;

private:
    static FakeHost*& current() {
        static FakeHost* host = nullptr;
        return host;
    }

    static karvo::Variable* callback(karvo::ExtensionCallbackCode code, karvo::Variable* a, karvo::Variable* b) {
        FakeHost* h = current();
        std::lock_guard<std::mutex> g(h->lock);
        void* object = a != nullptr && a->type == karvo::Variable::EXTENSION_OBJECT ? a->value.pointer : nullptr;
        if (code == karvo::CALLBACK_GET_ERROR_TEXT) {
            if (h->pendingError.empty()) return nullptr;
            std::wstring text;
            text.swap(h->pendingError);
            return karvo::Variable::new_string(text);
        }
        h->log.push_back({code, object});
        if (h->failing && h->failCode == code) {
            h->failing = false;
            h->pendingError = h->failText;
            return nullptr;
        }
        switch (code) {
        case karvo::CALLBACK_INCREF: ++h->refs[object]; break;
        case karvo::CALLBACK_DECREF: --h->refs[object]; break;
        case karvo::CALLBACK_REGISTER_OBJECT: h->registered.insert(object); break;
        case karvo::CALLBACK_UNREGISTER_OBJECT: h->registered.erase(object); break;
        case karvo::CALLBACK_NEW_SERVER_PROXY: {
            void* p = &h->slots[h->next++];
            h->refs[p] = 1;
            h->log.back().object = p;
            if (a != nullptr && a->type == karvo::Variable::CORE_OBJECT) h->proxyConnection = a->core_object();
            if (b != nullptr && b->type == karvo::Variable::WCHARS)
                h->proxyOrefs.emplace_back(b->as<wchar_t>(), static_cast<size_t>(b->size));
            return karvo::Variable::new_extension_object(p);
        }
        default: break;
        }
        return karvo::Variable::new_none();
    }

    std::mutex lock;
    std::vector<Call> log;
    std::map<void*, int> refs;
    char slots[256] = {};
    int next = 0;
    bool failing = false;
    karvo::ExtensionCallbackCode failCode = karvo::CALLBACK_INIT_THREAD;
    std::wstring failText;
    std::wstring pendingError;
};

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
