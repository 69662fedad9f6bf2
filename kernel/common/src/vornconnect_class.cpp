// The class VORNconnect: one handle of the flat functions with its security
// level and service name; every operation forwards to those functions.

#include <cstdlib>
#include <cstring>
#include <new>

#include "vornconnect_internal.h"

using namespace vornconnect;

namespace {

// Wraps one connection or listener handle in an object that closes it on destruction or
// replacement. The connect methods open a handle through a flat function and pass it to
// connected(), which swaps it in, while Listen and Accept store theirs directly. The flag
// listener_ must match the kind of handle held, because release() picks the closing function by
// it. The level is kept in the object so that it can be chosen before a handle exists, and
// connected() and Listen read it back from the new handle.
constexpr const char* DEFAULT_SERVICE = "dravo";

// A length shorter than the text cuts it: "dravo" with length 3 gives "dra", while length 99 still
// gives "dravo". The caller must free the copy.
char* copyName(const char* name, size_t length) {
  if (name == nullptr) return nullptr;
  // Never past the text's end, whatever length the caller claims.
  const size_t n = strnlen(name, length);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, n);
  copy[n] = '\0';
  return copy;
}

// The class holds a name, never the record that level 11 needs.
bool refuseRecordLevel(int level) {
  if (level != SECURITY_LEVEL_TLS_CONFIG) return false;
  clearError();
  setError("Security level 11 needs a VORNconnectSSLconfig record, which the VORNconnect class does not hold.", 22);
  return true;
}

}  // namespace

VORNconnect::VORNconnect(int level, const char* serviceName, unsigned long length)
    : listener_(0), handle_(nullptr), securityLevel_(level), serviceName_(nullptr), constructionError_(0) {
  // A null name is no error and leaves serviceName_ null. With null ruled out here, a null copy
  // can only mean that malloc failed, which is kept as error 12.
  if (serviceName != nullptr) {
    serviceName_ = copyName(serviceName, length);
    if (serviceName_ == nullptr) constructionError_ = 12;
  }
}

VORNconnect::VORNconnect(int level) : VORNconnect(level, DEFAULT_SERVICE, std::strlen(DEFAULT_SERVICE)) {}

VORNconnect::~VORNconnect() {
  release();
  std::free(serviceName_);
}

void VORNconnect::release() {
  if (handle_ == nullptr) return;
  if (listener_)
    VORNconnectCloseListener(handle_);
  else
    VORNconnectClose(handle_);
  handle_ = nullptr;
}

// A null handle leaves the current one in place, so a failed connect does not cost the old
// connection. release() must run before listener_ is reset, or an old listener would be closed as
// a client connection.
bool VORNconnect::connected(VORNconnectHandle* handle) {
  if (handle == nullptr) return false;
  // A second connect replaces the first: the old handle is closed, not lost.
  release();
  listener_ = 0;
  handle_ = handle;
  securityLevel_ = VORNconnectGetSecurityLevel(handle);
  return true;
}

bool VORNconnect::LoginAndConnectToHostPort(const char* address, const char* port, struct timeval* timeout,
                                            const char* user, const char* password, const char* authority) {
  if (refuseRecordLevel(securityLevel_)) return false;
  return connected(VORNconnectLoginToHostPort(address, port, timeout, securityLevel_, user, password, authority,
                                              serviceName_));
}

bool VORNconnect::ConnectToHostPort(const char* address, const char* port, struct timeval* timeout) {
  if (refuseRecordLevel(securityLevel_)) return false;
  return connected(VORNconnectToHostPort(address, port, timeout, securityLevel_, serviceName_));
}

bool VORNconnect::LoginAndConnectToServer(const char* server, struct timeval* timeout, const char* user,
                                          const char* password, const char* authority) {
  return connected(VORNconnectLoginToServer(server, timeout, user, password, authority));
}

bool VORNconnect::ConnectToServer(const char* server, struct timeval* timeout) {
  return connected(VORNconnectToServer(server, timeout));
}

int VORNconnect::Receive(void* buffer, int length, struct timeval* timeout) {
  return VORNconnectRecv(handle_, buffer, length, timeout);
}

int VORNconnect::Send(const void* bytes, int length, struct timeval* timeout) {
  return VORNconnectSend(handle_, bytes, length, timeout);
}

int VORNconnect::SetSecurityLevel(int level) {
  // The flat function may decline a change on an open handle, so the level it returns is stored,
  // not the requested one.
  securityLevel_ = handle_ != nullptr ? VORNconnectSetSecurityLevel(handle_, level) : level;
  return securityLevel_;
}

int VORNconnect::GetSecurityLevel() { return securityLevel_; }

int VORNconnect::GetConnectionError() {
  // Nothing resets a construction error, so it hides the handle's own error for the object's whole
  // life.
  if (constructionError_ != 0) return constructionError_;
  return VORNconnectGetErrorCode(handle_);
}

bool VORNconnect::Listen(const char* address, const char* port, const void* last, int backlog) {
  VORNconnectHandle* listener = VORNconnectListen(address, port, securityLevel_, last, backlog);
  // The old handle goes even when the new listener failed, and it must go before listener_
  // changes.
  release();
  listener_ = 1;
  handle_ = listener;
  if (listener == nullptr) return false;
  securityLevel_ = VORNconnectGetSecurityLevel(listener);
  return true;
}

// The caller owns the returned object, which takes its level and name from the listener.
VORNconnect* VORNconnect::Accept(char* buffer, int size, int* length, struct timeval* timeout) {
  VORNconnectHandle* accepted = VORNconnectAccept(handle_, buffer, size, length, timeout);
  if (accepted == nullptr) return nullptr;
  const char* name = serviceName_ ? serviceName_ : DEFAULT_SERVICE;
  auto* connection = new (std::nothrow) VORNconnect(securityLevel_, name, std::strlen(name));
  if (connection == nullptr) {
    // No object took the accepted handle over, so it would leak without this close.
    VORNconnectClose(accepted);
    dwConnectionError = 12;
    return nullptr;
  }
  connection->handle_ = accepted;
  return connection;
}
