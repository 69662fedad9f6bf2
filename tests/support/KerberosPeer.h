/*
 * A test builds the peer, which binds its port and starts its thread in the constructor, then
 * points a client at that port and joins before reading the results. The thread takes the
 * preamble, optionally completes the GSS handshake, and hands itself to the script, whose helpers
 * exchange tokens framed by a 4-byte big-endian length. Reads and writes go through one wait on
 * the current descriptor, bounded by a single deadline that starts at construction. A failing
 * helper returns false or an empty string and leaves its reason in the error field, where the
 * first reason stays. The result fields have no lock, so they are settled only once the thread has
 * ended.
 */
#pragma once

// The server side of a Kerberos connection for tests: listens on a free
// loopback port, takes one client on a thread, reads the 5-byte preamble,
// accepts the security context with gss_accept_sec_context (the service keys
// come from KRB5_KTNAME) and then runs the test's script, which wraps, unwraps
// or misbehaves on purpose. Every wait ends at the peer's deadline.

#include <gssapi/gssapi.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

// The display texts of a GSS status pair, for failure messages.
inline std::string gssStatusText(OM_uint32 major, OM_uint32 minor) {
  std::string text;
  // The major code is looked up as a GSS status and the minor as a mechanism status; a zero code
  // has no text worth showing and is skipped.
  for (int kind : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
    const OM_uint32 status = kind == GSS_C_GSS_CODE ? major : minor;
    if (status == 0) continue;
    OM_uint32 context = 0;
    // One status can carry several messages: gss_display_status sets the context to nonzero while
    // more remain, and each one is appended with "; " after it.
    do {
      OM_uint32 ignored = 0;
      gss_buffer_desc part = GSS_C_EMPTY_BUFFER;
      if (GSS_ERROR(gss_display_status(&ignored, status, kind, GSS_C_NO_OID, &context, &part))) break;
      text += std::string(static_cast<const char*>(part.value), part.length) + "; ";
      gss_release_buffer(&ignored, &part);
    } while (context != 0);
  }
  return text;
}

// One unwrapped message from the client, with whether it was encrypted or only integrity
// protected.
struct PeerMessage {
  std::string text;
  bool confidential = false;
};

class KerberosPeer {
 public:
  using Script = std::function<void(KerberosPeer&)>;

  // establish false: the script runs right after the preamble, with no context.
  explicit KerberosPeer(Script script, bool establish = true, double limitSeconds = 15)
      : script_(std::move(script)),
        establish_(establish),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limitSeconds))) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 from the zeroed address lets the kernel pick a free port; getsockname then writes the
    // chosen number back into the same structure.
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port text is set only when bind, listen and getsockname all succeed, so an empty port()
    // means the peer is not reachable.
    if (bind(listen_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 && ::listen(listen_, 4) == 0 &&
        getsockname(listen_, reinterpret_cast<struct sockaddr*>(&address), &length) == 0)
      port_ = std::to_string(ntohs(address.sin_port));
    // Started last, because run() uses the listening socket and the deadline set up above.
    thread_ = std::thread([this] { run(); });
  }
  ~KerberosPeer() {
    // The thread must be over before the listening socket closes, since it may still be polling
    // it; destroying a joinable std::thread would also end the program.
    stop();
    if (listen_ >= 0) close(listen_);
  }
  KerberosPeer(const KerberosPeer&) = delete;
  KerberosPeer& operator=(const KerberosPeer&) = delete;

  const std::string& port() const { return port_; }
  // Waits for the script to end.
  void join() {
    // The joinable check lets a test call join() and the destructor join again without harm.
    if (thread_.joinable()) thread_.join();
  }
  // Ends the peer's waits at once: the test is done with it.
  void stop() {
    // The flag is seen within about 50 ms, the longest single poll in wait(). A script that does
    // not wait on the socket is not interrupted, and the join lasts until it returns.
    stopping_ = true;
    join();
  }

  // ---- What the peer saw (read after join) ----
  bool accepted = false;
  bool established = false;
  std::string preamble;  // the first 5 bytes from the client
  std::string client;    // the authenticated client principal
  std::string error;     // the first failure of the peer
  // Length headers are included: a 10-byte token adds 14 bytes here. Handshake tokens are not, and
  // without a context this stays empty.
  std::string wire;      // every byte read after the context
  std::vector<PeerMessage> messages;

  // ---- Tools of the script ----
  bool readExact(void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    // TCP may deliver a message in pieces, so the loop goes on until n bytes are there; a close in
    // between counts as a failure even when some bytes arrived.
    while (got < n) {
      if (!wait(POLLIN)) return failed("read timed out");
      const ssize_t rc = recv(fd_, p + got, n - got, 0);
      if (rc == 0) return failed("client closed");
      if (rc < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return failed("read failed");
      }
      got += static_cast<size_t>(rc);
    }
    // Appended only after a complete read, and only once acceptContext() has set the flag at its
    // very end.
    if (established) wire.append(p, n);
    return true;
  }
  bool writeAll(const void* bytes, size_t n) {
    const auto* p = static_cast<const char*>(bytes);
    size_t sent = 0;
    while (sent < n) {
      if (!wait(POLLOUT)) return failed("write timed out");
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would kill the test program.
      const ssize_t rc = send(fd_, p + sent, n - sent, MSG_NOSIGNAL);
      if (rc < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return failed("write failed");
      }
      sent += static_cast<size_t>(rc);
    }
    return true;
  }
  // Big-endian length, so 258 goes out as 00 00 01 02. A script can call this alone to announce a
  // length that its bytes do not match.
  bool writeLength(uint32_t n) {
    const unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    return writeAll(header, 4);
  }
  bool readToken(std::string& token) {
    unsigned char header[4];
    if (!readExact(header, 4)) return false;
    const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
    // Caps the buffer that a client's header can make the peer allocate: 16777216 bytes pass, one
    // more is refused before anything is allocated.
    if (n > (1u << 24)) return failed("token too long");
    token.assign(n, '\0');
    // A zero length is a valid, empty token and needs no further read.
    return n == 0 || readExact(token.data(), n);
  }
  bool writeToken(const std::string& token) {
    return writeLength(static_cast<uint32_t>(token.size())) && writeAll(token.data(), token.size());
  }
  // An empty result means failure, except when zero bytes were asked for.
  std::string readRaw(size_t n) {
    std::string text(n, '\0');
    return readExact(text.data(), n) ? text : std::string();
  }
  // A wrapped message as the peer would send it (empty on failure).
  std::string wrap(const std::string& text, bool confidential) {
    OM_uint32 minor = 0;
    // The GSS buffer type has no const pointer, hence the cast; gss_wrap only reads its input.
    gss_buffer_desc input = {text.size(), const_cast<char*>(text.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    int state = 0;
    const OM_uint32 major = gss_wrap(&minor, context_, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &input, &state, &output);
    if (GSS_ERROR(major)) {
      failed("gss_wrap: " + gssStatusText(major, minor));
      return "";
    }
    std::string token(static_cast<const char*>(output.value), output.length);
    // The output buffer belongs to the GSS library, so it is copied into the string and then given
    // back.
    gss_release_buffer(&minor, &output);
    return token;
  }
  bool sendMessage(const std::string& text, bool confidential) {
    const std::string token = wrap(text, confidential);
    // wrap() reports its failure as an empty token, which must not go out as a zero-length frame.
    return !token.empty() && writeToken(token);
  }
  // The next wrapped message from the client, unwrapped and kept in `messages`.
  bool receiveMessage(PeerMessage* out = nullptr) {
    std::string token;
    if (!readToken(token)) return false;
    OM_uint32 minor = 0;
    gss_buffer_desc input = {token.size(), token.data()};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    int state = 0;
    const OM_uint32 major = gss_unwrap(&minor, context_, &input, &output, &state, nullptr);
    // Stricter than GSS_ERROR: informational results such as a duplicate, old or out-of-sequence
    // token also fail here.
    if (major != GSS_S_COMPLETE) return failed("gss_unwrap: " + gssStatusText(major, minor));
    PeerMessage message{std::string(static_cast<const char*>(output.value), output.length), state != 0};
    gss_release_buffer(&minor, &output);
    messages.push_back(message);
    if (out) *out = message;
    return true;
  }
  // Waits for the client to close (or the deadline).
  void waitForClose() {
    char byte;
    // Bytes that still arrive are thrown away and are not added to the wire record; the loop ends
    // on close, error, deadline or stop().
    while (wait(POLLIN) && recv(fd_, &byte, 1, 0) > 0) {
    }
  }

 private:
  // Keeps the first reason only, as later failures usually follow from it. Returning false lets
  // callers report and leave in one statement.
  bool failed(const std::string& what) {
    if (error.empty()) error = what;
    return false;
  }
  bool wait(short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      // The deadline is shared by the whole conversation, so time spent waiting for the client
      // shortens what the script has left.
      if (left.count() <= 0 || stopping_) return false;
      struct pollfd entry = {fd_, events, 0};
      // Polls in slices of at most 50 ms so that stopping_ is looked at often; with 20 ms left,
      // the slice is 20 ms.
      const int rc = poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      // A hang-up or socket error also wakes poll with a positive count; the recv or send that
      // follows reports it.
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  void run() {
    // wait() polls fd_, so the listening socket stands in for it until a client connects.
    fd_ = listen_;
    if (!wait(POLLIN)) {
      // Cleared so that fd_ does not keep naming the listening socket, which the destructor
      // closes.
      fd_ = -1;
      failed("no client");
      return;
    }
    fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) {
      failed("accept failed");
      return;
    }
    accepted = true;
    char head[5];
    if (readExact(head, sizeof head)) {
      preamble.assign(head, sizeof head);
      // With establish false the script runs without a context, so only the raw and token helpers
      // are of use to it.
      if (!establish_ || acceptContext()) script_(*this);
    }
    // A handshake that failed halfway can leave a partial context, so this depends on the handle
    // and not on the established flag.
    if (context_ != GSS_C_NO_CONTEXT) {
      OM_uint32 minor = 0;
      gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }
    close(fd_);
    fd_ = -1;
  }

  bool acceptContext() {
    OM_uint32 major = GSS_S_CONTINUE_NEEDED;
    // One round per client token; the mechanism decides how many rounds are needed.
    while (major == GSS_S_CONTINUE_NEEDED) {
      std::string token;
      if (!readToken(token)) return false;
      OM_uint32 minor = 0;
      gss_buffer_desc input = {token.size(), token.data()};
      gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
      gss_name_t source = GSS_C_NO_NAME;
      OM_uint32 flags = 0;
      major = gss_accept_sec_context(&minor, &context_, GSS_C_NO_CREDENTIAL, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                     &source, nullptr, &output, &flags, nullptr, nullptr);
      const std::string reply(static_cast<const char*>(output.value), output.length);
      OM_uint32 ignored = 0;
      gss_release_buffer(&ignored, &output);
      // Sent before the error check, so the client receives the mechanism's error token instead of
      // just a closed connection.
      if (!reply.empty() && !writeToken(reply)) return false;
      if (GSS_ERROR(major)) {
        if (source != GSS_C_NO_NAME) gss_release_name(&ignored, &source);
        return failed("gss_accept_sec_context: " + gssStatusText(major, minor));
      }
      if (major == GSS_S_COMPLETE && source != GSS_C_NO_NAME) {
        gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
        if (!GSS_ERROR(gss_display_name(&ignored, source, &name, nullptr))) {
          client.assign(static_cast<const char*>(name.value), name.length);
          gss_release_buffer(&ignored, &name);
        }
      }
      // The name is a new library object from the accept call, released in each round once its
      // text has been copied.
      if (source != GSS_C_NO_NAME) gss_release_name(&ignored, &source);
    }
    // Set after the last handshake token, which keeps the handshake out of the wire record.
    established = true;
    return true;
  }

  Script script_;
  bool establish_;
  std::chrono::steady_clock::time_point deadline_;
  std::string port_;
  int listen_ = -1;
  int fd_ = -1;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  // Atomic because the test's thread sets it while the peer's thread reads it in wait().
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorn_test
