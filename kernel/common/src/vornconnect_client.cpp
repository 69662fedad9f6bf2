// Client connections: connect over every resolved address, byte-exact reads
// and writes with time-outs, send, receive and close.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vornconnect_internal.h"

namespace vornconnect {

// Opens TCP connections and moves byte counts over them under a time-out.
// VORNconnectLoginToHostPort builds a handle, prepares TLS or Kerberos for the levels that need
// it, and calls s_TCPconnect, which tries the resolved addresses in turn. VORNconnectSend and
// VORNconnectRecv store the caller's time-out in the handle, from where write_all and read_all
// take it, so copyTimeout must run before them. Failures show as a return value, mostly with a
// text through setError or AppendError. A handle holds its sockets, texts and security state until
// VORNconnectClose releases them.
void closeSocket(int& fd) {
  // Linux releases the descriptor even when close is interrupted: never retry.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Gives the wait in the form poll expects: a null time-out becomes -1, which waits without limit,
// and a negative part becomes 0, which does not wait.
int pollMs(const struct timeval* timeout) {
  if (timeout == nullptr) return -1;
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return 0;
  // Microseconds are rounded up, so that a short positive wait does not turn into no wait: 1 us
  // gives 1 ms, and 2 s with 1500 us give 2000 + 2499 / 1000 = 2002 ms.
  const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  // The sum is formed in long long and capped, because a value wrapped to a negative int would
  // make poll wait without limit.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Gives -1 with errno set, 0 on a time-out, or else the returned event bits. Those can be POLLERR
// or POLLHUP without the requested event, so a positive result alone does not prove that the
// socket is ready for it.
int pollOne(int fd, short events, const struct timeval* timeout) {
  struct pollfd entry = {fd, events, 0};
  const int rc = ::poll(&entry, 1, pollMs(timeout));
  if (rc <= 0) return rc;
  return entry.revents;
}

// For sockets that may still be blocking; connectEntry creates its own with SOCK_NONBLOCK and
// calls only setTcpOptions. The flags are read first so that F_SETFL adds O_NONBLOCK and keeps the
// others.
void setSocketOptions(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  setTcpOptions(fd);
}

// TCP_NODELAY sends small writes without holding them back for an outstanding acknowledgement, and
// SO_KEEPALIVE lets the kernel notice a vanished peer on an idle connection. The results are not
// checked, so a refused option does not fail the connection.
void setTcpOptions(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

bool isNumericHost(const char* host) {
  if (host == nullptr) return false;
  // Only the verdict is wanted, but inet_pton needs room to write; the 16 bytes of an IPv6 address
  // also hold the 4 of IPv4.
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

VORNconnectHandle* newHandle() {
  auto* handle = static_cast<VORNconnectHandle*>(std::calloc(1, sizeof(VORNconnectHandle)));
  // calloc leaves 0, which is a valid descriptor. Without -1 here, a login that fails before it
  // has a socket would close descriptor 0 in releaseHandle.
  if (handle != nullptr) handle->sockfd[0] = handle->sockfd[1] = -1;
  return handle;
}

// The handle must not be null; VORNconnectClose checks that. A half-built handle is fine for the
// steps below, since closeSocket skips -1 and free accepts null. Kerberos and TLS state go first,
// while the sockets are still open.
void releaseHandle(VORNconnectHandle* handle) {
  kerberosRelease(handle);
  // TLS says goodbye on the socket before it is closed (and its number reused).
  if (handle->ssl != nullptr) SSLcloseVORNconnect(handle->ssl);
  handle->ssl = nullptr;
  closeSocket(handle->sockfd[0]);
  closeSocket(handle->sockfd[1]);
  std::free(handle->token.buffer);
  std::free(handle->principal);
  releasePacked(handle->sslConfig);
  std::free(handle->errorText);
  std::free(handle);
}

// A size of 0 leaves the system's default in place. Each text serves as a printf format and must
// hold exactly one %d for the size.
bool applyBufferSizes(int fd, const char* rcvText, const char* sndText) {
  struct {
    int size;
    int option;
    const char* text;
  } const sizes[] = {{VORNconnectRcvBuf, SO_RCVBUF, rcvText}, {VORNconnectSndBuf, SO_SNDBUF, sndText}};
  for (const auto& entry : sizes) {
    if (entry.size == 0) continue;
    if (setsockopt(fd, SOL_SOCKET, entry.option, &entry.size, sizeof entry.size) != 0) {
      // Saved at once, because snprintf may change errno before setError gets it.
      const int error = errno;
      char text[128];
      std::snprintf(text, sizeof text, entry.text, entry.size);
      setError(text, error);
      return false;
    }
  }
  return true;
}

// Starting from AI_NUMERICHOST and AF_UNSPEC, up to three lookups are made: as a numeric address,
// then as a name, then as a name for IPv6 only. Each failure changes one hint that is not changed
// back, so the loop ends. After a result of 0 the caller must free the list with freeaddrinfo.
int resolve(const char* address, const char* port, int flags, int family, struct addrinfo** found) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = flags;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  int rc;
  while ((rc = getaddrinfo(address, port, &hints, found)) != 0) {
    if (hints.ai_flags & AI_NUMERICHOST)
      hints.ai_flags &= ~AI_NUMERICHOST;
    else if (hints.ai_family == AF_UNSPEC)
      hints.ai_family = AF_INET6;
    else
      break;
  }
  return rc;
}

namespace {

// The text is used for the trace only. An address that cannot be rendered yields a message in its
// place, so the output is always filled.
void renderAddress(char* out, size_t size, const struct addrinfo* entry) {
  char host[INET6_ADDRSTRLEN] = "";
  if (entry->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr)
      std::snprintf(out, size, "inet_ntop error:  %d", errno);
    else
      std::snprintf(out, size, "{ sin_family = %d ; sin_port = %d ; sin_addr = %s ; sin_zero=%8s }",
                    in->sin_family, ntohs(in->sin_port), host, "");
  } else if (entry->ai_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(entry->ai_addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host) == nullptr)
      std::snprintf(out, size, "inet_ntop error:  %d", errno);
    else
      std::snprintf(out, size,
                    "{ sin6_family = %d ; sin6_port = %d ; sin6_flowinfo = %u, sin6_addr = %s ; "
                    "sin6_scope_id = %u }",
                    in6->sin6_family, ntohs(in6->sin6_port), in6->sin6_flowinfo, host, in6->sin6_scope_id);
  } else {
    std::snprintf(out, size, "Unsupported address family %d", entry->ai_family);
  }
}

// A numeric address with a numeric port, as the one entry the resolver would give for it
// (the resolver's code is large and cold at every connect). Anything else goes to it.
struct NumericAddress {
  // After read() the entry's ai_addr points into the storage of this same object, so a copy would
  // still refer to the original, and the object must outlive each use of the entry. ai_next stays
  // null, which makes it a list of one.
  struct addrinfo entry {};
  struct sockaddr_storage storage {};

  // False is not an error but means that the resolver must be asked.
  bool read(const char* address, const char* port) {
    // Five digits are enough for the largest port and keep the number at 99999 or below, so it
    // cannot overflow. "443" gives 443, "70000" passes the digit loop but fails the range check,
    // and "https" is refused at its first letter.
    if (address == nullptr || port == nullptr || port[0] == '\0' || std::strlen(port) > 5) return false;
    unsigned long number = 0;
    for (const char* p = port; *p; ++p) {
      if (*p < '0' || *p > '9') return false;
      number = number * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (number > 65535) return false;
    auto* in = reinterpret_cast<struct sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
    // Text that inet_pton accepts for neither family, such as a host name or an IPv6 address with
    // a %scope suffix, leaves through the last branch.
    if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(number));
      entry.ai_addrlen = sizeof(struct sockaddr_in);
    } else if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(number));
      entry.ai_addrlen = sizeof(struct sockaddr_in6);
    } else {
      return false;
    }
    entry.ai_family = storage.ss_family;
    entry.ai_socktype = SOCK_STREAM;
    entry.ai_protocol = IPPROTO_TCP;
    entry.ai_addr = reinterpret_cast<struct sockaddr*>(&storage);
    return true;
  }
};

// NextEntry means that this address failed and another may still work. Abort means that preparing
// the local socket failed, which ends the whole search. Only Connected leaves the descriptor open.
enum class Attempt { Connected, NextEntry, Abort };

// One resolved entry; `lastError` keeps the reason when every entry fails.
Attempt connectEntry(const struct addrinfo* entry, const char* address, const char* port,
                     const struct timeval* timeout, int& fd, int& lastError) {
  // Non-blocking from the start: the connect waits in poll, with the time-out.
  fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    dwConnectionError = errno;
    vornconnect_tracelog(5, "s_TCPconnect() :  socket(%d,%d,%d) returned error = %d)\n", entry->ai_family,
                         SOCK_STREAM, IPPROTO_TCP, dwConnectionError);
    lastError = dwConnectionError;
    return Attempt::Abort;
  }
  vornconnect_tracelog(1, "s_TCPconnect() :  socket(%d,%d,%d) returned sockfd = %d)\n", entry->ai_family,
                       SOCK_STREAM, IPPROTO_TCP, fd);
  // The sizes are set before connect, because TCP settles its window scaling during the handshake.
  if (!applyBufferSizes(fd, "setsockopt(sockfd,SOL_SOCKET,SO_RCVBUF,%d) failed.",
                        "setsockopt(sockfd,SOL_SOCKET,SO_SNDBUF,%d) failed.")) {
    closeSocket(fd);
    // Zero tells s_TCPconnect not to compose a message, since applyBufferSizes has already set a
    // more exact one.
    lastError = 0;
    return Attempt::Abort;
  }
  setTcpOptions(fd);
  if (s_bindto(fd, entry->ai_family) != 0) {
    closeSocket(fd);
    lastError = 0;
    return Attempt::Abort;
  }
  int rc = ::connect(fd, entry->ai_addr, entry->ai_addrlen);
  // Saved before the trace calls, which could overwrite errno; it has meaning only when rc is not
  // 0.
  const int connectError = errno;
  // Rendering the address is work that only a trace needs, so it is skipped otherwise.
  if (traceActive()) {
    char rendered[256];
    renderAddress(rendered, sizeof rendered, entry);
    vornconnect_tracelog(1, "connect(%d,%s,%d) returned %d in s_TCPconnect().\n", fd, rendered,
                         static_cast<int>(entry->ai_addrlen), rc);
  }
  if (rc == 0) {
    dwConnectionError = 0;
    return Attempt::Connected;
  }
  vornconnect_tracelog(3, "Initial connect() failed, errno = %d,:  %s\n", connectError,
                       errorDescription(connectError));
  // EINPROGRESS is the normal answer of a non-blocking connect and leads on to the wait. Other
  // errors, such as an immediate ECONNREFUSED, settle this address at once.
  if (connectError != EINPROGRESS && connectError != EAGAIN) {
    vornconnect_tracelog(5, "s_TCPconnect(address=%s,port=%s) FAILED\n", address ? address : "",
                         port ? port : "");
    dwConnectionError = lastError = connectError;
    closeSocket(fd);
    return Attempt::NextEntry;
  }
  vornconnect_tracelog(1, "calling select()\n");
  int ready;
  // The time-out applies to each entry, not to the whole search: three silent addresses with 5 s
  // can take 15 s. A wait interrupted by a signal starts again with the full time.
  while ((ready = pollOne(fd, POLLOUT, timeout)) < 0 && errno == EINTR) {
  }
  if (ready < 0) {
    const int error = errno;
    dwConnectionError = lastError = error;
    vornconnect_tracelog(5, "select() error (%d) in s_TCPconnect():  %s\n", error, errorDescription(error));
    closeSocket(fd);
    return Attempt::NextEntry;
  }
  if (ready == 0) {
    closeSocket(fd);
    lastError = ETIMEDOUT;
    vornconnect_tracelog(3, "select() timed out in s_TCPconnect()\n");
    return Attempt::NextEntry;
  }
  vornconnect_tracelog(1, "select() succeeded in s_TCPconnect().\n");
  // A refused connect shows as writable together with an error condition.
  int pending = 0;
  socklen_t length = sizeof pending;
  // SO_ERROR holds the outcome of the finished connect, for example ECONNREFUSED. If it cannot be
  // read, the errno of getsockopt takes its place, so the connection is not mistaken for a good
  // one.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
  if (pending == 0 && (ready & POLLOUT)) {
    dwConnectionError = 0;
    return Attempt::Connected;
  }
  closeSocket(fd);
  if (pending == 0) {
    vornconnect_tracelog(3,
                         "s_TCPconnect():  Neither FD_ISSET(sockfd,&writefds) nor FD_ISSET(sockfd,&errfds) "
                         "returned true.\n");
    return Attempt::NextEntry;
  }
  lastError = pending;
  vornconnect_tracelog(5, "select() ended in s_TCPconnect() with error (%d):  %s\n", pending,
                       errorDescription(pending));
  return Attempt::NextEntry;
}

}  // namespace

// Gives a connected, non-blocking descriptor that the caller must close, or -1.
int s_TCPconnect(const char* address, const char* port, const struct timeval* timeout) {
  vornconnect_tracelog(1, "s_TCPconnect(address=%s,port=%s,&timeout=%x)\n", address ? address : "",
                       port ? port : "", ptrBits(timeout));
  dwConnectionError = 0;
  struct addrinfo* found = nullptr;
  NumericAddress numeric;
  const bool literal = numeric.read(address, port);
  const int rc = literal ? 0 : resolve(address, port, AI_NUMERICHOST, AF_UNSPEC, &found);
  if (literal) found = &numeric.entry;
  if (rc != 0) {
    char text[512];
    std::snprintf(text, sizeof text, "getaddrinfo(%s, %s, %d, %d) failed in s_TCPConnect, reason = %s.\n",
                  address ? address : "", port ? port : "", 0, 0, gai_strerror(rc));
    setError(text, 0, false);
    // This is a getaddrinfo code, not an errno, unlike the values that connectEntry stores here.
    dwConnectionError = rc;
    vornconnect_tracelog(5, "%s", text);
    return -1;
  }
  int fd = -1;
  int lastError = 0;
  bool done = false;
  // Two passes put IPv4 before IPv6, whatever order the resolver chose: a list of IPv6 A, IPv4 B
  // and IPv4 C is tried as B, C, A. Within a family the resolver's order stays.
  for (int family : {AF_INET, AF_INET6}) {
    for (const struct addrinfo* entry = found; entry != nullptr && !done; entry = entry->ai_next) {
      if (entry->ai_family != family) continue;
      switch (connectEntry(entry, address, port, timeout, fd, lastError)) {
        case Attempt::Connected:
        case Attempt::Abort:
          done = true;
          break;
        case Attempt::NextEntry:
          break;
      }
    }
    if (done) break;
  }
  // A literal's entry lies on this function's stack and must not reach freeaddrinfo.
  if (!literal) freeaddrinfo(found);
  // Every entry failed without a text of its own: say why the last one did.
  if (fd < 0 && lastError != 0 && VORNconnectErrorArray[0] == '\0') {
    char text[512];
    std::snprintf(text, sizeof text, "Unable to connect to %s, port %s.", address ? address : "",
                  port ? port : "");
    setError(text, lastError);
  }
  vornconnect_tracelog(1, "TCPconnect() returning socket descriptor:  %d\n", fd);
  return fd;
}

namespace {

// A plain socket is read blocking, with the handle's time-out set on it (SO_RCVTIMEO):
// a receive is then one recv call, without a poll in front of it, and the kernel gives
// every recv the whole time-out again, as the poll before each recv did. The socket is
// changed only when the time-out differs from the one already set. A time-out of zero (or
// less) is a recv that does not wait. Sends never block (MSG_DONTWAIT) and wait in poll
// only while the socket's buffer is full, so a blocking socket serves them unchanged.
bool noWait(const struct timeval* timeout) { return timeout != nullptr && pollMs(timeout) == 0; }

// False when the socket is the caller's (its mode stays as it was taken) or refused a
// change: the caller then waits in poll.
bool receiveWaitsInCall(VORNconnectHandle* handle, const struct timeval* timeout) {
  if (!handle->ownSocket) return false;
  const int fd = handle->sockfd[0];
  struct timeval wanted = {0, 0};
  if (timeout != nullptr) {
    // Whole seconds are moved out of tv_usec, because SO_RCVTIMEO takes less than a second there:
    // 1 s with 2500000 us becomes 3 s with 500000 us. A null time-out stays 0/0, which the option
    // reads as no limit; a real zero time-out does not get here, since read_all sorts it out
    // through noWait.
    wanted.tv_sec = timeout->tv_sec + timeout->tv_usec / 1000000;
    wanted.tv_usec = timeout->tv_usec % 1000000;
  }
  // The mode is remembered in the handle, so the ioctl is made once and not before every read.
  if (!handle->blocking) {
    int off = 0;
    if (ioctl(fd, FIONBIO, &off) != 0) return false;
    handle->blocking = true;
  }
  // receiveLimit starts as 0/0 from calloc, which matches a new socket without a limit. It is
  // updated only after setsockopt succeeds, so it keeps describing what the socket really has.
  if (wanted.tv_sec != handle->receiveLimit.tv_sec || wanted.tv_usec != handle->receiveLimit.tv_usec) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wanted, sizeof wanted) != 0) return false;
    handle->receiveLimit = wanted;
  }
  return true;
}

// recv found nothing on a socket thought blocking: the time-out ran out, unless the socket
// was made non-blocking behind the handle's back (then it is waited for in poll).
bool receiveTimedOut(VORNconnectHandle* handle) {
  const int flags = fcntl(handle->sockfd[0], F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK)) {
    handle->blocking = false;
    return false;
  }
  // Without a limit a blocking recv cannot time out, so the result is false and read_all goes on
  // waiting in poll.
  return handle->receiveLimit.tv_sec != 0 || handle->receiveLimit.tv_usec != 0;
}

}  // namespace

// On a plain socket the result is n when the buffer is full, the bytes so far when the peer
// closed, 0 on a time-out and -1 on an error. With partial set, the first bytes to arrive end the
// call. A close and a time-out can both give 0, so callers tell them apart by handle->error. On a
// TLS handle the result of SSLrecvVORNconnect is passed on as it is.
int read_all(VORNconnectHandle* handle, void* buffer, int n, bool partial) {
  vornconnect_tracelog(1, "read_all(%d)\n", n);
  const struct timeval* timeout = handle->hasTimeLimit ? &handle->timeLimit : nullptr;
  if (timeout) vornconnect_tracelog(3, "timeout = %d\n", static_cast<int>(timeout->tv_sec));
  if (handle->securityType == SECURITY_TYPE_TLS && handle->ssl != nullptr) {
    int seconds = -64;  // no limit
    // The TLS reader takes the time-out as whole seconds plus hundredths: 2 s with 250000 us give
    // 2 and 25. Anything below 10000 us is dropped.
    if (timeout) seconds = timeout->tv_sec < 0 ? 0 : timeout->tv_sec > INT_MAX ? INT_MAX : static_cast<int>(timeout->tv_sec);
    const int hundredths = timeout ? static_cast<int>(timeout->tv_usec / 10000) : 0;
    return SSLrecvVORNconnect(handle->ssl, buffer, n, seconds, partial ? 0 : 1, hundredths);
  }
  if (n == 0) {
    vornconnect_tracelog(1, "recv_all returning %d characters\n", 0);
    return 0;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  int got = 0;
  // There are three ways to wait: a zero time-out makes recv return at once, a socket the handle
  // owns blocks inside recv, and any other waits in poll first.
  const bool immediate = noWait(timeout);
  bool inCall = !immediate && receiveWaitsInCall(handle, timeout);
  // No error code is stored in handle->error here; VORNconnectRecv turns an error of 0 into its
  // time-out result, -2.
  auto timedOut = [&] {
    vornconnect_tracelog(4, "select timed out in read_all().\n");
    AppendError("read_all:  select() timed out.  ", 0, handle);
    return 0;
  };
  while (got < n) {
    ssize_t rc;
    int recvError;
    if (inCall || immediate) {
      rc = ::recv(handle->sockfd[0], bytes + got, static_cast<size_t>(n - got), immediate ? MSG_DONTWAIT : 0);
      // Kept before the trace calls, which could change errno.
      recvError = errno;
      // The trace tells what the wait gave, as it did when a poll came first.
      if (rc < 0 && recvError == EINTR && inCall) {
        vornconnect_tracelog(1, "select returned %d in read_all().\n", -1);
        vornconnect_tracelog(4, "EINTR following select in read_all().\n");
        continue;
      }
      if (rc < 0 && (recvError == EAGAIN || recvError == EWOULDBLOCK)) {
        if (immediate || receiveTimedOut(handle)) {
          vornconnect_tracelog(1, "select returned %d in read_all().\n", 0);
          return timedOut();
        }
        // The rest of this read waits in poll. Staying with recv on a non-blocking socket would
        // make the loop spin.
        inCall = false;
        continue;
      }
      vornconnect_tracelog(1, "select returned %d in read_all().\n", POLLIN);
    } else {
      const int ready = pollOne(handle->sockfd[0], POLLIN, timeout);
      const int pollError = errno;
      vornconnect_tracelog(1, "select returned %d in read_all().\n", ready);
      if (ready < 0) {
        if (pollError == EINTR) {
          vornconnect_tracelog(4, "EINTR following select in read_all().\n");
          continue;
        }
        handle->error = pollError;
        vornconnect_tracelog(5, "errno = %d (%s) following select in read_all()\n", pollError,
                             errorDescription(pollError));
        AppendError("read_all:  error following select().  ", pollError, handle);
        return -1;
      }
      if (ready == 0) return timedOut();
      rc = ::recv(handle->sockfd[0], bytes + got, static_cast<size_t>(n - got), 0);
      recvError = errno;
    }
    if (rc > 0) {
      got += static_cast<int>(rc);
      // Partial mode is satisfied by whatever one recv gave, even a single byte.
      if (partial) return got;
      continue;
    }
    if (rc == 0) {
      // The peer closed: an error of its own, never mistaken for a time-out.
      vornconnect_tracelog(3, "recv() in recv_all() returned 0, %d characters received.\n", got);
      handle->error = ECONNRESET;
      AppendError("read_all:  peer disconnect.  ", handle->error, handle);
      return got;
    }
    if (recvError == EINTR) {
      vornconnect_tracelog(3, "Retrying recv() in read_all() following EINTR.\n");
      continue;
    }
    // Poll may report a socket as readable and recv still find nothing, so this goes back to
    // waiting and is no error.
    if (recvError == EAGAIN || recvError == EWOULDBLOCK) continue;
    handle->error = recvError;
    vornconnect_tracelog(5, "errno = %d (%s) following recv < 0 in read_all().\n", recvError,
                         errorDescription(recvError));
    AppendError("read_all:  recv() returned error.  ", recvError, handle);
    return -1;
  }
  vornconnect_tracelog(1, "recv_all returning %d characters\n", n);
  return n;
}

namespace {

// Null means that the error is not one of these broken-link cases, and write_all then handles it
// by its number.
const char* brokenLinkName(int error) {
  switch (error) {
    case EPIPE: return "EPIPE";
    case ENETDOWN: return "ENETDOWN";
    case ENETUNREACH: return "ENETUNREACH";
    case ENETRESET: return "ENETRESET";
    case ECONNRESET: return "ECONNRESET";
    default: return nullptr;
  }
}

}  // namespace

// Success is a result of exactly n. A time-out or a disconnect gives the smaller count sent so
// far, and an error gives -1; VORNconnectSend treats both as failure.
int write_all(VORNconnectHandle* handle, const void* bytes, int n) {
  if (handle->securityType == SECURITY_TYPE_TLS && handle->ssl != nullptr) {
    if (SSLsendVORNconnect(handle->ssl, bytes, n) == 1) return n;
    vornconnect_tracelog(3, "write_all:  SSLsendVORNconnect() returned error.\n");
    if (handle->ssl->errorText[0] != '\0') {
      // A negative handle->error is not passed on as an error number; 0 is given in its place.
      AppendError(handle->ssl->errorText, handle->error < 0 ? 0 : handle->error, handle);
      vornconnect_tracelog(3, "write_all:  sslerrortext = %s.\n", handle->ssl->errorText);
    }
    return -1;
  }
  if (n == 0) return 0;
  const auto* data = static_cast<const unsigned char*>(bytes);
  const struct timeval* timeout = handle->hasTimeLimit ? &handle->timeLimit : nullptr;
  int sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL: a closed peer must not raise SIGPIPE in the host process. MSG_DONTWAIT:
    // a full buffer is waited for in poll, with the time-out, also on a blocking socket.
    const ssize_t rc =
        ::send(handle->sockfd[0], data + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    const int error = errno;
    if (rc > 0) {
      // send may take only part of the data. With n = 1000 and a first result of 600, the next
      // round sends the remaining 400 from offset 600.
      sent += static_cast<int>(rc);
      continue;
    }
    if (rc == 0) {
      vornconnect_tracelog(5, "peer disconnect in write_all().\n");
      handle->error = ECONNRESET;
      AppendError("write_all:  peer disconnect.  ", handle->error, handle);
      return sent;
    }
    if (const char* name = brokenLinkName(error)) {
      handle->error = error;
      vornconnect_tracelog(5, "send() returned %d in write_all(): errno=%d, %s.\n", static_cast<int>(rc), error,
                           name);
      char text[80];
      std::snprintf(text, sizeof text, "write_all:  send() returned error %s.  ", name);
      AppendError(text, error, handle);
      return -1;
    }
    if (error == EINTR) {
      vornconnect_tracelog(4, "Retrying interrupted send() in write_all().\n");
      continue;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
      handle->error = error;
      vornconnect_tracelog(5, "errno = %d (%s) following recv < 0 in write_all().\n", error,
                           errorDescription(error));
      AppendError("write_all:  send() returned error.  ", error, handle);
      return -1;
    }
    // Reached only when the socket's buffer is full. The time-out limits each wait, not the whole
    // transfer: with a limit of 5 s, three waits of 4 s all pass.
    const int ready = pollOne(handle->sockfd[0], POLLOUT, timeout);
    const int pollError = errno;
    vornconnect_tracelog(1, "select returned %d in write_all()\n", ready);
    if (ready < 0) {
      if (pollError == EINTR) {
        vornconnect_tracelog(4, "EINTR following select in write_all().\n");
        continue;
      }
      handle->error = pollError;
      vornconnect_tracelog(5, "errno = %d (%s) following select in write_all().\n", pollError,
                           errorDescription(pollError));
      AppendError("write_all:  select() returned error.  ", pollError, handle);
      return -1;
    }
    if (ready == 0) {
      AppendError("write_all:  select() timed out.  ", 0, handle);
      return sent;
    }
  }
  return n;
}

}  // namespace vornconnect

using namespace vornconnect;

namespace {

// The value is copied, so the handle keeps no pointer to the caller's structure. A null time-out
// also wipes the limit of the previous call.
void copyTimeout(VORNconnectHandle* handle, const struct timeval* timeout) {
  handle->hasTimeLimit = timeout != nullptr;
  if (timeout) handle->timeLimit = *timeout;
  else std::memset(&handle->timeLimit, 0, sizeof handle->timeLimit);
}

}  // namespace

VORNconnectHandle* VORNconnectLoginToHostPort(const char* address, const char* port, struct timeval* timeout,
                                              int level, const char* user, const char* password,
                                              const char* authority, const void* last) {
  vornconnect_tracelog(3, "VORNconnectLoginToHostPort(%s,%s,%x,%d,%s,%s,%s,%s)\n",
                       address ? address : "no address", port ? port : "no port", ptrBits(timeout), level,
                       user ? user : "no username", password ? "present" : "no password",
                       authority ? authority : "no authority", describeLast(level, last));
  traceGivenConfig(level, last);
  // These levels need the Kerberos library, which is loaded before a handle exists, so a failure
  // has nothing to release.
  const bool kerberos = level >= 1 && level <= 9;
  if (kerberos) {
    char text[512] = "";
    if (!kerberosLoad(text, sizeof text)) {
      setError(text, 0);
      return nullptr;
    }
  }
  clearError();
  if (level < 0 || level > SECURITY_LEVEL_TLS_CONFIG) {
    vornconnect_tracelog(5, "VORNconnectLoginToHostPort() SecurityLevel (%d) invalid.\n", level);
    return nullptr;
  }
  VORNconnectHandle* handle = newHandle();
  if (handle == nullptr) {
    dwConnectionError = 12;
    return nullptr;
  }
  VORNconnectSSLconfig* fileRecord = nullptr;
  // The common way out for each failure once the handle exists. It closes the half-built handle
  // and frees the record that chooseTlsConfig may have filled in.
  auto fail = [&]() -> VORNconnectHandle* {
    VORNconnectClose(handle);
    freeVORNconnectSSLconfig(fileRecord);
    return nullptr;
  };
  if (level == SECURITY_LEVEL_TLS_NAMED || level == SECURITY_LEVEL_TLS_CONFIG) {
    const char* name = nullptr;
    const VORNconnectSSLconfig* config = chooseTlsConfig(level, last, false, name, fileRecord);
    if (config == nullptr || !attachTls(handle, config, name, address, false)) return fail();
    // serverName stays empty for a numeric address or a null one. A name longer than the array is
    // cut by snprintf.
    if (address != nullptr && !isNumericHost(address))
      std::snprintf(handle->serverName, sizeof handle->serverName, "%s", address);
  } else {
    // On these levels last is read as a C string. It is duplicated because releaseHandle frees
    // principal, which must not be the caller's memory.
    if (last != nullptr && (handle->principal = strdup(static_cast<const char*>(last))) == nullptr) {
      dwConnectionError = 12;
      return fail();
    }
    handle->securityLevel = level;
    if (kerberos) handle->securityType = SECURITY_TYPE_KERBEROS;
  }
  handle->context = GSS_C_NO_CONTEXT;
  handle->credential = GSS_C_NO_CREDENTIAL;
  handle->sockfd[0] = -1;
  copyTimeout(handle, timeout);
  // Credentials come before the connect, so a failure here opens no connection. kerberosEstablish
  // comes after it, once the handle has its socket.
  if (kerberos && !kerberosAcquire(handle, user, password, authority)) return fail();
  handle->sockfd[0] = s_TCPconnect(address, port, timeout);
  if (handle->sockfd[0] < 0) return fail();
  // This lets receiveWaitsInCall switch the socket to blocking; without it, reads would wait in
  // poll.
  handle->ownSocket = true;
  if (kerberos && !kerberosEstablish(handle)) return fail();
  freeVORNconnectSSLconfig(fileRecord);
  return handle;
}

VORNconnectHandle* VORNconnectToHostPort(const char* address, const char* port, struct timeval* timeout,
                                         int level, const void* last) {
  vornconnect_tracelog(3, "VORNconnectToHostPort(%s,%s,%x,%d,%s)\n", address ? address : "no address",
                       port ? port : "no port", ptrBits(timeout), level, describeLast(level, last));
  return VORNconnectLoginToHostPort(address, port, timeout, level, nullptr, nullptr, nullptr, last);
}

// Gives 1 when everything was sent and 0 for each failure.
int VORNconnectSend(VORNconnectHandle* handle, const void* bytes, int length, struct timeval* timeout) {
  if (handle == nullptr || handle->sockfd[0] < 0) return 0;
  // The text of the previous call is dropped first, and the pointer cleared, so that neither old
  // text nor a second free can follow.
  std::free(handle->errorText);
  handle->errorText = nullptr;
  clearError();
  copyTimeout(handle, timeout);
  vornconnect_tracelog(3, "VORNconnectSend(%X,%X,%d,%X)\n", ptrBits(handle), ptrBits(bytes), length,
                       ptrBits(timeout));
  // Null bytes are allowed together with length 0, which sends nothing on a plain socket.
  if (length < 0 || (bytes == nullptr && length > 0)) {
    AppendError("Invalid buffer or negative length given to VORNconnectSend().", 0, handle);
    return 0;
  }
  traceData(handle, length, static_cast<const unsigned char*>(bytes));
  // Levels from this one up are passed to kerberosSend whole, and write_all is not called here for
  // them.
  if (handle->securityLevel >= SECURITY_LEVEL_KERBEROS_INTEGRITY) return kerberosSend(handle, bytes, length);
  if (write_all(handle, bytes, length) != length) {
    vornconnect_tracelog(5, "Send failed\n");
    if (VORNconnectErrorArray[0] != '\0')
      vornconnect_tracelog(5, "VORNconnectErrorString=%s\n", VORNconnectErrorArray);
    return 0;
  }
  return 1;
}

// For handles read through read_all, 0 means success, with the byte count in rdlen. A result of -1
// is a missing connection or a bad argument, -2 a time-out, and other values are the error kept in
// the handle.
int VORNconnectRecv(VORNconnectHandle* handle, void* buffer, int length, struct timeval* timeout) {
  vornconnect_tracelog(3, "VORNconnectRecv(%x, %x, %d, %x)\n", ptrBits(handle), ptrBits(buffer), length,
                       ptrBits(timeout));
  if (handle == nullptr || handle->sockfd[0] < 0) {
    vornconnect_tracelog(5, "VORNconnectRecv() called while not connected.\n");
    return -1;
  }
  std::free(handle->errorText);
  handle->errorText = nullptr;
  clearError();
  // Must be reset before reading, because an error of 0 after a failed read is reported as a
  // time-out.
  handle->error = 0;
  if (length == 0) {
    handle->rdlen = 0;
    return 0;
  }
  if (length < 0) {
    setError("Negative read length requested of VORNconnectRecv():  ", 0);
    return -1;
  }
  if (buffer == nullptr) {
    setError("No buffer given to VORNconnectRecv().", 0);
    return -1;
  }
  copyTimeout(handle, timeout);
  if (handle->securityLevel >= SECURITY_LEVEL_KERBEROS_INTEGRITY) return kerberosRecv(handle, buffer, length);
  const bool partial = (handle->mode & VORNCONNECT_MODE_PARTIAL) != 0;
  const int got = read_all(handle, buffer, length, partial);
  if (partial) {
    if (got > 0) {
      handle->rdlen = got;
      traceData(handle, got, static_cast<const unsigned char*>(buffer));
      return 0;
    }
    handle->rdlen = 0;
    vornconnect_tracelog(3, "VORNconnectRecv() VREAD got pc->error=%d.\n", handle->error);
  } else {
    // A short read still reports its bytes: if 100 are wanted and the peer of a plain socket
    // closes after 40, rdlen is 40 and the result is ECONNRESET.
    handle->rdlen = got > 0 ? got : 0;
    if (got == length) {
      traceData(handle, length, static_cast<const unsigned char*>(buffer));
      return 0;
    }
    vornconnect_tracelog(4, "VORNconnectRecv(len=%d) FREAD received %d with pc->error=%d.\n", length, got,
                         handle->error);
  }
  if (handle->error == 0) return -2;
  if (handle->securityType != SECURITY_TYPE_TLS) return handle->error;
  // TLS reports a time-out as an error value, unlike a plain socket. It is cleared and returned as
  // -2, so that callers see the same result for both.
  if (handle->error == TLS_TIMEOUT) {
    handle->error = 0;
    return -2;
  }
  if (handle->ssl != nullptr && handle->ssl->errorText[0] != '\0')
    AppendError(handle->ssl->errorText, handle->error < 0 ? 0 : handle->error, handle);
  return handle->error != 0 ? handle->error : -2;
}

// Gives 1 after releasing the handle and 0 for null. The pointer must not be used afterwards, as
// the memory itself is freed.
int VORNconnectClose(VORNconnectHandle* handle) {
  vornconnect_tracelog(3, "VORNconnectClose(%x)\n", ptrBits(handle));
  if (handle == nullptr) return 0;
  releaseHandle(handle);
  return 1;
}

int VORNconnectGetSecurityLevel(VORNconnectHandle* handle) { return handle ? handle->securityLevel : 0; }
int VORNconnectGetSecurityType(VORNconnectHandle* handle) { return handle ? handle->securityType : 0; }
int VORNconnectGetMode(VORNconnectHandle* handle) { return handle ? static_cast<int>(handle->mode) : 0; }
int VORNconnectGetRdlen(VORNconnectHandle* handle) { return handle ? handle->rdlen : 0; }
// A null handle gives -1 here and not 0, because 0 would be a valid descriptor.
int VORNconnectGetSocketDescriptor(VORNconnectHandle* handle) { return handle ? handle->sockfd[0] : -1; }

// Returns the earlier mode so that a caller can restore it later. VORNconnectRecv looks at the
// partial bit on every call, so a change takes effect with the next read.
int VORNconnectSetMode(VORNconnectHandle* handle, int mode) {
  if (handle == nullptr) return 0;
  const int previous = static_cast<int>(handle->mode);
  handle->mode = static_cast<uint32_t>(mode);
  return previous;
}

int VORNconnectSetSecurityLevel(VORNconnectHandle* handle, int level) {
  if (handle == nullptr) return 0;
  // Only a switch between integrity and encryption is possible, and only on a handle already at
  // integrity or above. Any other request is ignored without an error, so the caller must compare
  // the returned level with the one it asked for.
  if (handle->securityLevel >= SECURITY_LEVEL_KERBEROS_INTEGRITY &&
      (level == SECURITY_LEVEL_KERBEROS_INTEGRITY || level == SECURITY_LEVEL_KERBEROS_ENCRYPTION))
    handle->securityLevel = level;
  return handle->securityLevel;
}
