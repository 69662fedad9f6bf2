/*
 * Passes bytes between the streams and the device, and holds replies parked per statement until
 * they are taken. Transfers go through transferOrClose, so that a device that closed on failure
 * takes the channel with it. OutStream runs checkOutstandingFetches before sending, so that a
 * pending fetch reply can be read off the wire first.
 */
#include "MessageChannel.h"

#include "BufferReader.h"
#include "CoreException.h"
#include "Cursor.h"
#include "Device.h"

namespace karvo {

MessageChannel::~MessageChannel() {
    for (auto& parked : parkedReplies) delete parked.second;
    parkedReplies.clear();
}

namespace {

// A transfer that failed has closed the device: the connection ends with it, so that the
// next request is refused at once as on any closed connection (1012) instead of going to
// a dead device.
template <typename Transfer>
void transferOrClose(MessageChannel& channel, Device* device, Transfer&& transfer) {
    try {
        transfer(device);
    } catch (CoreException const&) {
        // A failure that leaves the device open leaves the channel open too, and a channel that
        // has changed to another device is not closed for the old one.
        if (device->isClosed() && channel.getDevice() == device) channel.close();
        throw;
    }
}

} // namespace

void MessageChannel::send(unsigned char const* bytes, unsigned long length) {
    Device* device = getDevice();
    if (device == nullptr) throw CoreException(ERROR_LINK_SEND_FAILED, L"Connection closed.");
    transferOrClose(*this, device, [&](Device* d) { d->send(bytes, length); });
}

void MessageChannel::sendUntraced(unsigned char const* bytes, unsigned long length) {
    Device* device = getDevice();
    if (device == nullptr) throw CoreException(ERROR_LINK_SEND_FAILED, L"Connection closed.");
    transferOrClose(*this, device, [&](Device* d) { d->sendUntraced(bytes, length); });
}

unsigned long MessageChannel::receive(unsigned char* buffer, unsigned long length) {
    Device* device = getDevice();
    if (device == nullptr) throw CoreException(ERROR_LINK_RECEIVE_FAILED, L"Connection closed.");
    transferOrClose(*this, device, [&](Device* d) { d->receive(buffer, length); });
    // Reports the requested length once the device returns without throwing; receiveBody in
    // InStream advances by the full piece on that basis.
    return length;
}

// Takes ownership of reply either way: if the statement already has one parked, the earlier one
// stays and the new one is deleted.
void MessageChannel::parkReply(int statementId, BufferReader* reply) {
    if (!parkedReplies.emplace(statementId, reply).second) delete reply;
}

// Ownership passes to the caller. A second call for the same statement gives nullptr, which
// discardParkedReply may delete without effect.
BufferReader* MessageChannel::takeParkedReply(int statementId) {
    auto it = parkedReplies.find(statementId);
    if (it == parkedReplies.end()) return nullptr;
    BufferReader* reply = it->second;
    parkedReplies.erase(it);
    return reply;
}

void MessageChannel::discardParkedReply(int statementId) { delete takeParkedReply(statementId); }

void MessageChannel::checkOutstandingFetches() {
    Cursor* cursor = outstandingCursor;
    if (!fetchOutstanding || cursor == nullptr) return;
    if (cursor->fetchToReadFirst()) cursor->readOOBFetch();
}

} // namespace karvo
