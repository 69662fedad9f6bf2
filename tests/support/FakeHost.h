#pragma once

// The host program as the core sees it: host objects and proxies are addresses of slots
// here, each with a reference count; every call is recorded. One host at a time.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CoreObject.h"
#include "Gateway.h"
#include "Variable.h"

namespace vorn_test {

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

    // The host callback, for the entry points that take it.
    static karvo::ExtensionCallbackFunction function() { return &callback; }

    // A new host object with one reference (its owner's).
    void* newObject() {
        std::lock_guard<std::mutex> g(lock);
        return newSlot();
    }
    int refsOf(void* p) {
        std::lock_guard<std::mutex> g(lock);
        return refs[p];
    }
    // The calls so far, in order; the asks for an error text are not among them.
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
    int count(karvo::ExtensionCallbackCode code) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const Call& call : log) n += call.code == code ? 1 : 0;
        return n;
    }
    // The OREF texts of the proxies made so far, in order.
    std::vector<std::wstring> proxies() {
        std::lock_guard<std::mutex> g(lock);
        return proxyOrefs;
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

    void* newSlot() {
        void* p = &slots[next++];
        refs[p] = 1;
        return p;
    }

    static karvo::Variable* callback(karvo::ExtensionCallbackCode code, karvo::Variable* a, karvo::Variable* b) {
        FakeHost* h = current();
        if (h == nullptr) return nullptr;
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
            void* p = h->newSlot();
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

} // namespace vorn_test
