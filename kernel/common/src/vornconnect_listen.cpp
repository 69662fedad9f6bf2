// Listeners of up to two sockets (one per address family) and accept with a time-out.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vornconnect_internal.h"

namespace vornconnect {

namespace {

// Opening a listener validates the security level, attaches the TLS set-up or a principal, and
// then binds sockets into the sockfd slots from 0 upwards. Accepting waits on the filled slots,
// tunes the new socket and wraps it in a fresh handle that takes its TLS configuration from the
// listener. A listener must therefore have slot 0 open before a connection can be accepted, and it
// stays usable for further accepts until it is closed. Failures are reported through
// dwConnectionError and the error text, which are shared outside the handles, so later calls
// overwrite them. A null port and "0" both leave the choice to the system.
bool anyPort(const char* port) { return port == nullptr || std::strcmp(port, "0") == 0; }

// Either slot can still be -1 here, because a listener may have opened one socket or none.
void closeListening(VORNconnectHandle* listener) {
  closeSocket(listener->sockfd[0]);
  closeSocket(listener->sockfd[1]);
}

// Succeeds as soon as one socket listens, so a host with a single working address family is still
// served. Both slots start at -1, which the accept code reads as "not open".
bool s_TCPlisten(VORNconnectHandle* listener, const char* address, const char* port, int backlog) {
  vornconnect_tracelog(1, "s_TCPlisten(address=%s,port=%s,max_connections=%x)\n", address ? address : "",
                       port ? port : "", static_cast<unsigned>(backlog));
  dwConnectionError = 0;
  listener->sockfd[0] = listener->sockfd[1] = -1;
  // No address listens on the loopback address of each family, never on every interface.
  const char* host = (address != nullptr && address[0] != '\0') ? address : nullptr;
  const int family = host == nullptr                  ? AF_UNSPEC
                     : std::strchr(host, ':') != nullptr ? AF_INET6
                     : std::strchr(host, '.') != nullptr ? AF_INET
                                                         : AF_UNSPEC;
  struct addrinfo* found = nullptr;
  // AI_NUMERICHOST restricts the host to a literal address, so a name such as "localhost" is
  // refused instead of being looked up.
  const int rc = resolve(host, port, AI_PASSIVE | AI_NUMERICHOST, family, &found);
  if (rc != 0) {
    char text[512];
    std::snprintf(text, sizeof text, "getaddrinfo(%s, %s, %d, %d) failed in s_TCPlisten, reason = %s.\n",
                  address ? address : "", port ? port : "", family, 1, gai_strerror(rc));
    setError(text, 0, false);
    // This is a getaddrinfo code, not an errno value. It is stored after setError so that it is
    // the code the caller finds.
    dwConnectionError = rc;
    vornconnect_tracelog(5, "%s", text);
    return false;
  }
  int count = 0;
  bool failed = false;
  bool abandon = false;
  // Holds the port the system chose for the first socket, so that both families share one number.
  // With port "0", if the first bind yields 49731, the second socket asks for 49731 as well; if
  // that is taken there, the listener carries on with the first socket alone.
  char knownPort[NI_MAXSERV] = "";
  for (const struct addrinfo* entry = found; entry != nullptr && !abandon; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      dwConnectionError = errno;
      vornconnect_tracelog(5, "s_TCPlisten() :  socket(%d,%d,%d) returned error = %d)\n", entry->ai_family,
                           entry->ai_socktype, entry->ai_protocol, dwConnectionError);
      // A failure that finds the flag already set ends the loop; otherwise it is just remembered
      // and the next address gets its turn. The bind and listen failures below follow the same
      // pattern.
      abandon = failed;
      failed = true;
      continue;
    }
    vornconnect_tracelog(1, "s_TCPlisten() :  socket(%d,%d,%d) returned sockfd = %d)\n", entry->ai_family,
                         entry->ai_socktype, entry->ai_protocol, fd);
    const int one = 1;
    // Keeps the IPv6 socket from also claiming IPv4 traffic, which could make it collide with the
    // IPv4 socket on the same port.
    if (entry->ai_family == AF_INET6)
      failed = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0;
    setSocketOptions(fd);
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const char* bindPort = (anyPort(port) && knownPort[0] != '\0') ? knownPort : port;

    // The listener's own address replaces any one-shot binding of the caller.
    dropLocalBinding();
    const int bound = bindByText(fd, entry->ai_family, host, bindPort ? bindPort : "0");
    if (bound != 0) {
      // A positive result is passed on as the error code; a negative one carries no code and is
      // reported as 0.
      const int error = bound > 0 ? bound : 0;
      setError("Unable to create socket during TCP listen.", error);
      closeSocket(fd);
      abandon = failed;
      failed = true;
      continue;
    }
    const int listened = ::listen(fd, backlog);
    // Saved at once, since the trace call below may change errno.
    const int listenError = errno;
    vornconnect_tracelog(1, "listen(%d,%d) returned %d in s_TCPlisten().\n", fd, backlog, listened);
    if (listened != 0) {
      setError("TCP listen() failed.", listenError);
      vornconnect_tracelog(3, "Initial listen() failed, errno = %d,:  %s\n", listenError,
                           errorDescription(listenError));
      closeSocket(fd);
      abandon = failed;
      failed = true;
      continue;
    }
    // Asks the socket for its real address, because with port 0 the number is not known until
    // after the bind. If the query fails, both texts stay empty and knownPort remains unset.
    struct sockaddr_storage local;
    socklen_t localLength = sizeof local;
    char numericHost[NI_MAXHOST] = "";
    char numericPort[NI_MAXSERV] = "";
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLength) == 0)
      getnameinfo(reinterpret_cast<struct sockaddr*>(&local), localLength, numericHost, sizeof numericHost,
                  numericPort, sizeof numericPort, NI_NUMERICHOST | NI_NUMERICSERV);
    vornconnect_tracelog(1, "\nListening on address %s:%s\n", numericHost, numericPort);
    // Slots fill without gaps, so a valid slot 0 means that something is listening and a -1 in
    // slot 1 means there is a single socket.
    listener->sockfd[count++] = fd;
    if (anyPort(port) && knownPort[0] == '\0') std::snprintf(knownPort, sizeof knownPort, "%s", numericPort);
    // An explicit family needs one socket. Otherwise the loop goes on until both slots are used,
    // and must stop there because sockfd is filled no further.
    if ((family != AF_UNSPEC && entry->ai_family == family) || count == 2) break;
  }
  if (abandon) {
    vornconnect_tracelog(5, "TCPlisten() failed to listen");
    closeListening(listener);
    freeaddrinfo(found);
    return false;
  }
  // Wipes the code left by a family that failed when another one succeeded.
  if (count > 0) dwConnectionError = 0;
  vornconnect_tracelog(1, "TCPlisten() returning %d socket descriptors", count);
  freeaddrinfo(found);
  return listener->sockfd[0] >= 0;
}

// Reading SO_ERROR also clears it, so the pending error is gone from the socket once it has been
// traced.
void traceErrorSet(int server) {
  int pending = 0;
  socklen_t length = sizeof pending;
  getsockopt(server, SOL_SOCKET, SO_ERROR, &pending, &length);
  vornconnect_tracelog(3,
                       "FD_ISSET(server,&errfds) returned true in s_TCPaccept(), socket error = %d.\n", pending);
}

// The flags are set within the accept itself, since on Linux an accepted socket does not inherit
// non-blocking mode from its listener, and a separate close-on-exec call would leave a gap in
// which a fork and exec could leak the descriptor.
int acceptOne(int server) { return ::accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

// -1 with the text and code set.
int s_TCPaccept(VORNconnectHandle* listener, const struct timeval* timeout) {
  // With one socket, accept is tried before waiting, so a connection that is already queued is
  // returned without a poll.
  if (listener->sockfd[1] < 0) {
    const int server = listener->sockfd[0];
    for (;;) {
      const int fd = acceptOne(server);
      if (fd >= 0) {
        dwConnectionError = 0;
        vornconnect_tracelog(1, "TCPconnect() returning socket descriptor: %d\n", fd);
        return fd;
      }
      const int error = errno;
      setError("Direct accept attempt failed", error);
      // These errors mean that nothing is queued, a signal arrived or the client gave up before
      // being accepted. The listener itself is still good, so the code goes on to wait; other
      // errors end the call.
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINPROGRESS && error != EINTR &&
          error != ECONNABORTED) {
        vornconnect_tracelog(3, "select() error (%d) in s_TCPaccept():  %s\n", error, errorDescription(error));
        setError("Unknown error during accept", error);
        return -1;
      }
      vornconnect_tracelog(1, "calling select()\n");
      // Yields 0 on time-out, a negative value on error and otherwise the ready events. Each wait
      // is given the whole time-out, so after an interruption or a vanished client the call can
      // last longer than that.
      const int ready = pollOne(server, POLLIN, timeout);
      const int pollError = errno;
      if (ready == 0) {
        // The code says what happened: nobody came within the time-out.
        setError("select() timed out in s_TCPaccept()", ETIMEDOUT);
        vornconnect_tracelog(3, "select() timed out in s_TCPaccept()\n");
        return -1;
      }
      if (ready < 0) {
        if (pollError == EINTR) continue;
        vornconnect_tracelog(5, "select() error (%d) in s_TCPaccept():  %s\n", pollError,
                             errorDescription(pollError));
        setError("Select during accept returned an error", pollError);
        return -1;
      }
      // When POLLIN is set, nothing is returned here and the loop goes round to accept again.
      // Without it, the call fails with the text and code stored after the accept attempt above.
      if (!(ready & POLLIN)) {
        if (ready & POLLERR)
          traceErrorSet(server);
        else
          vornconnect_tracelog(3,
                               "s_TCPaccept():  Neither FD_ISSET(sockfd,&writefds) nor FD_ISSET(sockfd,&errfds) "
                               "returned true.\n");
        return -1;
      }
    }
  }
  vornconnect_tracelog(1, "calling select()\n");
  struct pollfd entries[2] = {{listener->sockfd[0], POLLIN, 0}, {listener->sockfd[1], POLLIN, 0}};
  int ready;
  // The empty body is intended: the condition repeats the poll after a signal, with the full
  // time-out again.
  while ((ready = ::poll(entries, 2, pollMs(timeout))) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    setError("select() timed out in s_TCPaccept()", ETIMEDOUT);
    vornconnect_tracelog(3, "select() timed out in s_TCPaccept()\n");
    return -1;
  }
  if (ready < 0) {
    const int error = errno;
    vornconnect_tracelog(5, "select() error (%d) in s_TCPaccept():  %s\n", error, errorDescription(error));
    setError("Select during accept returned an error", error);
    return -1;
  }
  for (const auto& entry : entries)
    if (entry.revents & POLLERR) traceErrorSet(entry.fd);
  // When both sockets are ready, slot 0 wins and the other connection stays queued for a later
  // call. This path makes a single attempt, so a client that vanishes after the poll gives -1
  // instead of a new wait.
  const int server = (entries[0].revents & POLLIN) ? entries[0].fd : entries[1].fd;
  const int fd = acceptOne(server);
  if (fd < 0)
    setError("Direct accept attempt failed", errno);
  else
    dwConnectionError = 0;
  vornconnect_tracelog(1, "TCPaccept() returning socket descriptor: %d\n", fd);
  return fd;
}

// Returns a null handle so that callers can trace the stored error and leave in one statement.
VORNconnectHandle* acceptFailed() {
  if (VORNconnectErrorArray[0] != '\0') vornconnect_tracelog(5, "Error accepting:  %s\n", VORNconnectErrorArray);
  return nullptr;
}

}  // namespace

}  // namespace vornconnect

using namespace vornconnect;

// Returns a listener that the caller must release with VORNconnectCloseListener, or null with the
// error state set. The meaning of last depends on level: TLS levels pass it to chooseTlsConfig,
// the others read it as a principal string.
VORNconnectHandle* VORNconnectListen(const char* address, const char* port, int level, const void* last,
                                     int backlog) {
  vornconnect_tracelog(3, "VORNconnectListen(%s,%s,%d,%s)\n", address ? address : "no address",
                       port ? port : "no port", level, describeLast(level, last));
  traceGivenConfig(level, last);
  // Old text must go first, because the failure path below logs whatever text it finds.
  clearError();
  if (level < 0 || level > SECURITY_LEVEL_TLS_CONFIG) {
    vornconnect_tracelog(5, "VORNconnectLoginToHostPort() SecurityLevel (%d) invalid.\n", level);
    setError("Invalid Security Level", 0, false);
    dwConnectionError = -1;
    return nullptr;
  }
  VORNconnectHandle* listener = newHandle();
  if (listener == nullptr) {
    vornconnect_tracelog(3, "Cannot allocate memory for connection object.");
    dwConnectionError = 12;
    return nullptr;
  }
  // May be filled by chooseTlsConfig and is freed on success and failure alike. It is still null
  // for levels without TLS, so the free function has to accept null.
  VORNconnectSSLconfig* fileRecord = nullptr;
  auto fail = [&]() -> VORNconnectHandle* {
    if (VORNconnectErrorArray[0] != '\0') vornconnect_tracelog(5, "Error listening:  %s\n", VORNconnectErrorArray);
    VORNconnectCloseListener(listener);
    freeVORNconnectSSLconfig(fileRecord);
    return nullptr;
  };
  if (level == SECURITY_LEVEL_TLS_NAMED || level == SECURITY_LEVEL_TLS_CONFIG) {
    const char* name = nullptr;
    const VORNconnectSSLconfig* config = chooseTlsConfig(level, last, true, name, fileRecord);
    if (config == nullptr || !attachTls(listener, config, name, address, true)) return fail();
  } else {
    // The listener keeps its own copy, so the caller's string need not outlive this call. A null
    // principal is allowed and skips the copy.
    if (last != nullptr && (listener->principal = strdup(static_cast<const char*>(last))) == nullptr) {
      dwConnectionError = 12;
      return fail();
    }
    if (level != SECURITY_LEVEL_NONE) return fail();  // listeners serve no Kerberos levels
  }
  // Sockets are opened last, so a bad TLS set-up fails before a port is taken.
  if (!s_TCPlisten(listener, address, port, backlog)) return fail();
  freeVORNconnectSSLconfig(fileRecord);
  return listener;
}

// The returned handle is separate from the listener and must be closed on its own. Null means a
// time-out or an error, and dwConnectionError is ETIMEDOUT for the former.
VORNconnectHandle* VORNconnectAccept(VORNconnectHandle* listener, char* buffer, int size, int* length,
                                     struct timeval* timeout) {
  vornconnect_tracelog(3, "VORNconnectAccept(%x,%x,%d,%x,%x)\n", ptrBits(listener), ptrBits(buffer), size,
                       ptrBits(length), ptrBits(timeout));
  dwConnectionError = 0;
  if (listener == nullptr || listener->sockfd[0] < 0) {
    vornconnect_tracelog(5, "Cannot accept connections -- server not listening on any socket ");
    setError("Cannot accept connections -- server not listening on any socketr", -1);
    return acceptFailed();
  }
  int fd = s_TCPaccept(listener, timeout);
  if (fd < 0) return acceptFailed();
  setTcpOptions(fd);  // accepted non-blocking
  // Until the descriptor is stored in a handle, each failure has to close it here or it would
  // leak.
  if (!applyBufferSizes(fd, "setsockopt(socket_client,SOL_SOCKET,SO_RCVBUF,%d) failed.",
                        "setsockopt(socket_client,SOL_SOCKET,SO_SNDBUF,%d) failed.")) {
    closeSocket(fd);
    return acceptFailed();
  }
  VORNconnectHandle* handle = newHandle();
  if (handle == nullptr) {
    dwConnectionError = 12;
    vornconnect_tracelog(3, "Cannot allocate memory for incoming connection object.");
    closeSocket(fd);
    return acceptFailed();
  }
  // From here on the handle holds the descriptor, which is why the TLS failure below closes the
  // handle and not the bare socket.
  handle->sockfd[0] = fd;
  handle->ownSocket = true;
  handle->context = GSS_C_NO_CONTEXT;
  handle->credential = GSS_C_NO_CREDENTIAL;
  if (listener->sslConfig != nullptr) {
    handle->sslConfig = packConfig(listener->sslConfig);
    // A listener can have a configuration without an ssl object; the fixed name then stands in, so
    // that strlen never sees a null pointer.
    const char* name = listener->ssl ? listener->ssl->name : "External";
    if (handle->sslConfig == nullptr || !SSLVORNconnectInit(handle, name, static_cast<int>(std::strlen(name)))) {
      dwConnectionError = 12;
      VORNconnectClose(handle);
      return acceptFailed();
    }
    handle->securityLevel = 0;
    handle->securityType = SECURITY_TYPE_TLS;
    // The listener's address says nothing about the client: a client
    // certificate is checked by its chain (VerifyPeer), not by a host name.
    handle->verifyHost[0] = '\0';
  }
  return handle;
}

// Gives 0 for a null listener and 1 after releasing one. The pointer must not be used afterwards.
int VORNconnectCloseListener(VORNconnectHandle* listener) {
  vornconnect_tracelog(3, "VORNconnectCloseListener(%x)\n", ptrBits(listener));
  if (listener == nullptr) return 0;
  releaseHandle(listener);
  return 1;
}
