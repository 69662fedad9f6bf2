// The registries of host objects known to the server ("%Net.Remote.Object" proxies) and
// of host proxies of server objects, the batched release of server references, the
// per-thread gateways and the dump of the registries.
//
// proxyLock is the innermost lock: no host callback is made and the request lock is not
// taken while it is held.

#include <cstddef>
#include <cstdio>
#include <exception>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <stdexcept>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "CoreException.h"
#include "Gateway.h"
#include "InStream.h"
#include "MessageTypes.h"
#include "OutStream.h"
#include "Variable.h"
#include "karvocore.h"

namespace karvo {

namespace {

constexpr char NET_REMOTE_OBJECT[] = "%Net.Remote.Object";
constexpr char NET_REMOTE_GATEWAY[] = "%Net.Remote.Gateway";
constexpr char RELEASE_OBJECTS[] = "%ReleaseObjects";

// The OREF at the start of a text such as "12" or "12@Sample.Person": 64 bits, unsigned.
unsigned long long orefOf(std::wstring const& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    if (i < text.size() && text[i] == L'+') ++i;
    size_t first = i;
    unsigned long long n = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - L'0');
        if (n > (~0ULL - digit) / 10) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Object reference out of range");
        n = n * 10 + digit;
    }
    if (i == first) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Object reference without a number");
    return n;
}

// One call of the host about one object: the argument is made here and deleted after.
void callAbout(ExtensionCallbackCode code, void* object) {
    std::unique_ptr<Variable> argument(Variable::new_extension_object(object));
    Gateway::deleteExtensionVariable(Gateway::callExtensionCallback(code, argument.get()));
}

// Gives back the registry's reference of a host object and says it left the registry; both
// calls are made even when the first fails.
void releaseHostObject(void* object) {
    try {
        callAbout(CALLBACK_DECREF, object);
    } catch (...) {
        try {
            callAbout(CALLBACK_UNREGISTER_OBJECT, object);
        } catch (...) {
        }
        throw;
    }
    callAbout(CALLBACK_UNREGISTER_OBJECT, object);
}

std::wstring pointerText(void* p) {
    wchar_t buffer[30];
    std::swprintf(buffer, 30, L"0x%p", p);
    return buffer;
}

} // namespace

unsigned long long Connection::registry_NetRemoteObject_VORNObject_get_oref_from_object(Variable* hostObject,
                                                                                       Variable const* castType) {
    if (hostObject == nullptr) throw CoreException(ERROR_INTERNAL, "null pointer exception");
    void* p = hostObject->value.pointer;
    {
        std::lock_guard<std::recursive_mutex> guard(proxyLock);
        for (auto const& entry : netRemoteObjects) {
            if (entry.second != p) continue;
            auto type = netRemoteObjectTypes.find(entry.first);
            Variable const* t = type == netRemoteObjectTypes.end() ? nullptr : type->second;
            if (t == nullptr) continue;
            bool same = castType == nullptr ? t->type == Variable::NONE : t->equals(castType);
            if (same) return entry.first;
        }
        for (auto const& entry : vornObjects)
            if (entry.second == p) return entry.first;
    }

    unsigned long long oref = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(requestLock);
        if (isClosed() || outStream == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
        BufferWriter* writer = outStream->getWriter();
        writer->writeHeaderGateway(GW_MESSAGE_CREATE_OBJECT);
        writer->writeStatementID(0);
        writer->set(1LL);
        writer->set(std::string(NET_REMOTE_OBJECT));
        int sequence = getNewSequenceNumber();
        outStream->send(sequence);
        readGatewayReply(sequence);
        BufferReader* reader = inStream->getReader();
        std::wstring text = reader->getWideString();
        if (text == L"error") throw CoreException(reader->getWideString());
        oref = orefOf(text);
    }
    try {
        registry_NetRemoteObject_insert(oref, hostObject, castType);
    } catch (...) {
        // The server's new proxy is not kept: its reference goes back with the next release.
        close_unused_OREF(oref);
        throw;
    }
    std::lock_guard<std::recursive_mutex> guard(proxyLock);
    pendingReleases.push_back(oref);
    return oref;
}

void Connection::registry_NetRemoteObject_insert(unsigned long long oref, Variable* hostObject, Variable const* castType) {
    if (hostObject == nullptr) throw CoreException(ERROR_INTERNAL, "null pointer exception");
    {
        // An OREF registered already keeps its object: no second reference is taken for it,
        // which nothing would give back.
        std::lock_guard<std::recursive_mutex> guard(proxyLock);
        if (netRemoteObjects.count(oref) != 0) {
            if (netRemoteObjectTypes.count(oref) == 0)
                netRemoteObjectTypes[oref] = castType != nullptr ? castType->make_clone_COPY() : Variable::new_none();
            return;
        }
    }
    Gateway::deleteExtensionVariable(Gateway::callExtensionCallback(CALLBACK_INCREF, hostObject));
    try {
        Gateway::deleteExtensionVariable(Gateway::callExtensionCallback(CALLBACK_REGISTER_OBJECT, hostObject));
    } catch (...) {
        try {
            callAbout(CALLBACK_DECREF, hostObject->value.pointer);
        } catch (...) {
        }
        throw;
    }
    std::unique_ptr<Variable> type(castType != nullptr ? castType->make_clone_COPY() : Variable::new_none());
    bool raced = false;
    {
        std::lock_guard<std::recursive_mutex> guard(proxyLock);
        raced = !netRemoteObjects.emplace(oref, hostObject->value.pointer).second;
        if (netRemoteObjectTypes.count(oref) == 0) netRemoteObjectTypes[oref] = type.release();
    }
    // Another thread registered the OREF meanwhile: its entry stays, this reference goes back.
    if (raced) releaseHostObject(hostObject->value.pointer);
}

void* Connection::registry_map_oref_to_object(unsigned long long oref) {
    void* p = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(proxyLock);
        auto remote = netRemoteObjects.find(oref);
        if (remote != netRemoteObjects.end()) p = remote->second;
        if (p == nullptr) {
            auto proxy = vornObjects.find(oref);
            if (proxy != vornObjects.end()) p = proxy->second;
        }
    }
    // The server's reference that came with the OREF is given back in the next release
    // unless a new proxy keeps it; a proxy that cannot be made keeps nothing either.
    auto giveBack = [&] {
        std::lock_guard<std::recursive_mutex> guard(proxyLock);
        pendingReleases.push_back(oref);
    };
    if (p != nullptr) {
        // The caller hands out a new reference.
        try {
            callAbout(CALLBACK_INCREF, p);
        } catch (...) {
            giveBack();
            throw;
        }
        giveBack();
        return p;
    }

    Variable* made = nullptr;
    try {
        std::unique_ptr<Variable> self(Variable::new_core_object(this));
        std::unique_ptr<Variable> number(Variable::new_string(std::to_wstring(oref)));
        made = Gateway::callExtensionCallback(CALLBACK_NEW_SERVER_PROXY, self.get(), number.get());
    } catch (...) {
        giveBack();
        throw;
    }
    if (made->type != Variable::EXTENSION_OBJECT || made->value.pointer == nullptr) {
        delete made;
        giveBack();
        throw CoreException(L"Invalid object returned by NEW_SERVER_PROXY");
    }
    void* proxy = made->value.pointer;
    try {
        callAbout(CALLBACK_INCREF, proxy);
    } catch (...) {
        giveBack();
        Gateway::deleteExtensionVariable(made);
        throw;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(proxyLock);
        vornObjects.emplace(oref, proxy);
    }
    Gateway::deleteExtensionVariable(made);
    return proxy;
}

void* Connection::registry_NetRemoteObject_get_object_from_oref(unsigned long long oref) {
    std::lock_guard<std::recursive_mutex> guard(proxyLock);
    auto entry = netRemoteObjects.find(oref);
    return entry == netRemoteObjects.end() ? nullptr : entry->second;
}

Variable* Connection::registry_NetRemoteObject_get_type_from_oref(unsigned long long oref) {
    std::lock_guard<std::recursive_mutex> guard(proxyLock);
    auto entry = netRemoteObjectTypes.find(oref);
    return entry == netRemoteObjectTypes.end() ? nullptr : entry->second->make_clone_BORROW();
}

unsigned long long Connection::registry_VORNObject_get_oref_from_object(void const* object) {
    std::lock_guard<std::recursive_mutex> guard(proxyLock);
    for (auto const& entry : vornObjects)
        if (entry.second == object) return entry.first;
    return 0;
}

void Connection::registry_NetRemoteObject_remove_by_oref(unsigned long long oref) {
    void* p = nullptr;
    bool registered = false;
    {
        // Erased before the host is told, so that a failing callback cannot leave an entry
        // whose reference would be given back twice.
        std::lock_guard<std::recursive_mutex> guard(proxyLock);
        auto entry = netRemoteObjects.find(oref);
        if (entry != netRemoteObjects.end()) {
            registered = true;
            p = entry->second;
            netRemoteObjects.erase(entry);
        }
        auto type = netRemoteObjectTypes.find(oref);
        if (type != netRemoteObjectTypes.end()) {
            delete type->second;
            netRemoteObjectTypes.erase(type);
        }
    }
    if (registered) releaseHostObject(p);
}

void Connection::registry_VORNObject_remove_by_oref(unsigned long long oref) {
    std::lock_guard<std::recursive_mutex> guard(proxyLock);
    vornObjects.erase(oref);
    pendingReleases.push_back(oref);
}

void Connection::close_unused_OREF(unsigned long long oref) {
    if (oref == 0) return;
    std::lock_guard<std::recursive_mutex> guard(proxyLock);
    pendingReleases.push_back(oref);
}

void Connection::close_unused_OREF(std::wstring const& text) { close_unused_OREF(orefOf(text)); }

size_t Connection::pendingReleaseCount() {
    std::lock_guard<std::recursive_mutex> guard(proxyLock);
    return pendingReleases.size();
}

void Connection::release_closed_OREFs(bool force) {
    std::wstring reply;
    {
        // The request lock first: two threads must not both send the same pending OREFs,
        // which would give back the server's references twice.
        std::lock_guard<std::recursive_mutex> lock(requestLock);
        std::wstring list;
        size_t taken = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(proxyLock);
            if (pendingReleases.empty()) return;
            if (pendingReleases.size() < closed_proxy_update_threshold.load(std::memory_order_relaxed) && !force) return;
            taken = pendingReleases.size();
            for (size_t i = 0; i < taken; ++i) list += L"," + std::to_wstring(pendingReleases[i]);
        }
        if (isClosed() || outStream == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
        BufferWriter* writer = outStream->getWriter();
        writer->writeHeaderSysio(NATIVE_CLASS_METHOD_VALUE);
        writer->writeStatementID(0);
        writer->set(std::string(NET_REMOTE_GATEWAY));
        writer->set(std::string(RELEASE_OBJECTS));
        writer->set(1LL);
        writer->set(list);
        send_and_receive_sysio(outStream, inStream, 0);
        {
            // The reply's status says the server has given the references back: they go
            // from the list even when its answer then cannot be read, or a second release
            // would free objects that live proxies still use.
            std::lock_guard<std::recursive_mutex> guard(proxyLock);
            pendingReleases.erase(pendingReleases.begin(), pendingReleases.begin() + static_cast<std::ptrdiff_t>(taken));
        }
        reply = inStream->getReader()->getWideString();
    }
    // One bad piece in the server's list must not keep the host objects after it.
    std::exception_ptr first;
    for (std::wstring const& piece : split(reply, L",")) {
        if (piece.empty()) continue;
        try {
            registry_NetRemoteObject_remove_by_oref(orefOf(piece));
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void Connection::registry_remove_all() {
    std::map<unsigned long long, void*> remote;
    std::map<unsigned long long, Variable*> types;
    {
        std::lock_guard<std::recursive_mutex> guard(proxyLock);
        remote.swap(netRemoteObjects);
        types.swap(netRemoteObjectTypes);
        vornObjects.clear();
        pendingReleases.clear();
    }
    for (auto& entry : types) delete entry.second;
    std::exception_ptr first;
    for (auto const& entry : remote) {
        try {
            releaseHostObject(entry.second);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

Gateway* Connection::get_gateway() {
    std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(gatewayLock);
        auto entry = gateways.find(me);
        if (entry != gateways.end() && entry->second != nullptr) return entry->second;
    }
    std::unique_ptr<Gateway> made(new Gateway(this, nullptr, nullptr, nullptr));
    Gateway* gateway = made.get();
    {
        std::lock_guard<std::mutex> guard(gatewayLock);
        gateways[me] = made.release();
    }
    Gateway::deleteExtensionVariable(Gateway::callExtensionCallback(CALLBACK_INIT_THREAD_DATA));
    return gateway;
}

std::wstring Connection::dump_proxy_maps() {
    std::lock_guard<std::recursive_mutex> guard(proxyLock);
    std::wstring text = L"NetRemoteObjectMap:";
    bool first = true;
    for (auto const& entry : netRemoteObjects) {
        if (!first) text += L",";
        first = false;
        text += std::to_wstring(entry.first) + L" = " + pointerText(entry.second);
        auto type = netRemoteObjectTypes.find(entry.first);
        if (type != netRemoteObjectTypes.end() && type->second->type != Variable::NONE) {
            std::unique_ptr<Variable> borrowed(type->second->make_clone_BORROW());
            std::unique_ptr<Variable> wide(borrowed->convert_to_wstring_variable());
            if (wide != nullptr && wide->value.pointer != nullptr)
                text += L" as " + std::wstring(wide->as<wchar_t>(), static_cast<size_t>(wide->size));
        }
    }
    text += L"\nVORNObjectMap:";
    first = true;
    for (auto const& entry : vornObjects) {
        if (!first) text += L",";
        first = false;
        text += std::to_wstring(entry.first) + L" = " + pointerText(entry.second);
    }
    text += L"\nPendingReleaseList:";
    first = true;
    for (unsigned long long oref : pendingReleases) {
        if (!first) text += L",";
        first = false;
        text += std::to_wstring(oref);
    }
    return text;
}

} // namespace karvo
