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

void MessageChannel::send(unsigned char const* bytes, unsigned long length) {
    Device* device = getDevice();
    if (device == nullptr) throw CoreException(ERROR_LINK_SEND_FAILED, L"Connection closed.");
    device->send(bytes, length);
}

void MessageChannel::sendUntraced(unsigned char const* bytes, unsigned long length) {
    Device* device = getDevice();
    if (device == nullptr) throw CoreException(ERROR_LINK_SEND_FAILED, L"Connection closed.");
    device->sendUntraced(bytes, length);
}

unsigned long MessageChannel::receive(unsigned char* buffer, unsigned long length) {
    Device* device = getDevice();
    if (device == nullptr) throw CoreException(ERROR_LINK_RECEIVE_FAILED, L"Connection closed.");
    device->receive(buffer, length);
    return length;
}

void MessageChannel::checkOutstandingFetches() {
    Cursor* cursor = outstandingCursor;
    if (!fetchOutstanding || cursor == nullptr) return;
    if (cursor->fetchToReadFirst()) cursor->readOOBFetch();
}

} // namespace karvo
