// One gateway session: an accepted connection from the passphrase check to its end.

#include <memory>
#include <string>

#include "BufferReader.h"
#include "Connection.h"
#include "Device.h"
#include "Gateway.h"
#include "GatewayContext.h"
#include "InStream.h"
#include "OutStream.h"
#include "Variable.h"

namespace karvo {

namespace {

// The text of whatever a step threw, for the log.
std::wstring failureText() {
    try {
        throw;
    } catch (CoreException const& e) {
        return e.wwhat();
    } catch (std::exception const& e) {
        return widenBytes(e.what());
    } catch (...) {
        return L"an exception that is no standard exception";
    }
}

} // namespace

void Gateway::serveNewClient() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    // Runs one step of the session's end; a failure is logged and the next step still runs.
    auto step = [this](auto&& work) {
        try {
            work();
        } catch (...) {
            log(L" >> Exception: " + failureText());
        }
    };

    if (m_passphrase != nullptr) {
        bool accepted = false;
        step([&] { accepted = m_inStream->checkSHeader(m_passphrase); });
        if (!accepted) {
            log(" >> Bad Passphrase used!");
            step([&] { m_connection->close(); });
            reportThreadEnd();
            return;
        }
    }
    // A peer that opens a connection and says nothing does not keep a session: the first
    // request must come within the time-out. Between requests a session may stay idle.
    if (m_device != nullptr) m_device->setTimeout(firstRequestTimeout.load());

    Variable* threadValue = nullptr;
    try {
        threadValue = callExtensionCallback(CALLBACK_INIT_THREAD);
    } catch (...) {
        log(L" >> Exception: " + failureText());
        releaseConnection();
        reportThreadEnd();
        return;
    }
    if (Connection* previous = GatewayContext::set_connection(m_connection)) previous->decrement_reference_count();

    bool stop = false;
    bool first = true;
    for (;;) {
        Connection* c = m_connection;
        if (c == nullptr) break;  // let go of after a disconnect that a host callback waited for
        GatewayCode code = GW_MESSAGE_NONE;
        try {
            std::lock_guard<std::recursive_mutex> lock(c->requestLock);
            if (m_replyPending) {
                m_replyPending = false;
                m_outStream->send(m_replySequence);
            }
            if (stop) break;
            code = m_inStream->readMessageGateway(-1);
            if (first) {
                first = false;
                m_device->setTimeout(-1);
            }
        } catch (...) {
            log(L" >> Exception: " + failureText());
            break;
        }
        try {
            stop = process_message(code);
        } catch (...) {
            log(L" >> Exception: " + failureText());
            break;
        }
    }

    step([&] { unregisterOutputRedirect(); });
    releaseConnection();
    step([&] {
        if (Connection* previous = GatewayContext::set_connection(nullptr)) previous->decrement_reference_count();
    });
    Variable* exitValue = nullptr;
    step([&] { exitValue = callExtensionCallback(CALLBACK_THREAD_EXIT_HANDLERS); });
    step([&] { GatewayContext::cleanup(); });
    Variable* endValue = nullptr;
    step([&] { endValue = callExtensionCallback(CALLBACK_END_THREAD, threadValue, nullptr); });
    step([&] { deleteExtensionVariable(exitValue); });
    reportThreadEnd();
    step([&] { deleteExtensionVariable(endValue); });
    step([&] { deleteExtensionVariable(threadValue); });
}

} // namespace karvo
