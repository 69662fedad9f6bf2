// The one-shot local binding: an address and port for the next socket bound.

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vornconnect_internal.h"

// Holds a pending local address and port that the next bind consumes, with one mutex guarding the
// pair. VORNconnectSetLocalBindings replaces it with its own copies, s_bindto takes it and passes
// it to bindByText, and dropLocalBinding discards it unused. Either half may be null; both null
// means nothing is pending.
char* LocalBindingAddress = nullptr;
char* LocalBindingPort = nullptr;

namespace vornconnect {

namespace {

// Sockets may be bound on several threads; each binding goes to one socket only.
std::mutex& bindingMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void dropLocalBinding() {
  std::lock_guard<std::mutex> lock(bindingMutex());
  std::free(LocalBindingAddress);
  std::free(LocalBindingPort);
  LocalBindingAddress = nullptr;
  LocalBindingPort = nullptr;
}

// Returns 0 on success, otherwise either the resolver's code or bind's errno, so a caller cannot
// read a nonzero result as errno alone.
int bindByText(int fd, int family, const char* address, const char* port) {
  vornconnect_tracelog(1, "s_bindto(family=%d):  LocalBinding: address = %s, port=%s\n", family,
                       address ? address : "", port ? port : "");
  struct addrinfo* found = nullptr;
  const int rc = resolve(address, port, AI_NUMERICHOST, family, &found);
  if (rc != 0) {
    char text[512];
    std::snprintf(text, sizeof text, "Unable to translate local binding address:  %s.", gai_strerror(rc));
    setError(text, 0, false);
    dwConnectionError = 0;
    vornconnect_tracelog(5, "s_bindto(family=%d):  LocalBinding: address = %s, port=%s, %s\n", family,
                         address ? address : "", port ? port : "", gai_strerror(rc));
    return rc;
  }
  int result = 0;
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    // errno is saved at once because the later calls may overwrite it.
    result = errno;
    setError("Unable to bind to local binding address or port.", result);
    vornconnect_tracelog(5,
                         "s_bindto(family=%d):  Unable to bind to local binding address = %s, port=%s "
                         "failed, error = %d\n",
                         family, address ? address : "", port ? port : "", result);
  }
  freeaddrinfo(found);
  return result;
}

int s_bindto(int fd, int family) {
  char* address;
  char* port;
  {
    std::lock_guard<std::mutex> lock(bindingMutex());
    // Taking the pointers and clearing the globals under one lock makes this call their sole
    // owner. A second thread arriving next finds both null and returns 0 without binding. The lock
    // ends before the resolve and bind, so these do not hold up other threads.
    address = LocalBindingAddress;
    port = LocalBindingPort;
    LocalBindingAddress = nullptr;
    LocalBindingPort = nullptr;
  }
  if (address == nullptr && port == nullptr) return 0;
  const int result = bindByText(fd, family, address, port);
  std::free(address);
  std::free(port);
  return result;
}

}  // namespace vornconnect

using namespace vornconnect;

int VORNconnectSetLocalBindings(const char* address, const char* port) {
  std::lock_guard<std::mutex> lock(bindingMutex());
  std::free(LocalBindingAddress);
  std::free(LocalBindingPort);
  // Cleared before copying, so a null argument or failed strdup cannot leave a pointer to freed
  // memory.
  LocalBindingAddress = nullptr;
  LocalBindingPort = nullptr;
  if (address != nullptr && (LocalBindingAddress = strdup(address)) == nullptr) {
    setError("Could not allocate memory to save address", 12);
    return 0;
  }
  if (port != nullptr && (LocalBindingPort = strdup(port)) == nullptr) {
    setError("Could not allocate memory to save port", 12);
    return 0;
  }
  return 1;
}
