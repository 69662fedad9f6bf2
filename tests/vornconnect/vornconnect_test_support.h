#pragma once

// Helpers of the libvornconnect tests: time-outs, ports, temporary files, a
// trace capture, configuration records, a server thread on the library's own
// listener and a Python TLS peer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "vornconnect.h"
#include "vornconnect_internal.h"

namespace vc_test {

inline struct timeval seconds(double value) {
  struct timeval t;
  t.tv_sec = static_cast<time_t>(value);
  t.tv_usec = static_cast<suseconds_t>((value - static_cast<double>(t.tv_sec)) * 1e6);
  return t;
}

inline double elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline int localPort(int fd) {
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
}

inline std::string listenerPort(VORNconnectHandle* listener) {
  return std::to_string(localPort(VORNconnectGetSocketDescriptor(listener)));
}

// A port on 127.0.0.1 where nothing listens (taken from the system, then released).
inline std::string closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  const int port = localPort(fd);
  close(fd);
  return std::to_string(port);
}

inline bool hasIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in6 address {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string errorText(VORNconnectHandle* handle = nullptr) {
  const char* text = VORNconnectGetErrorString(handle);
  return text ? text : "";
}

// Starts every case from a clean thread error state.
inline void clearLibraryError() { vornconnect::clearError(); }

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vornconnect-test-XXXXXX";
    dir_ = mkdtemp(pattern) ? pattern : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

 private:
  std::string dir_;
};

// The library's trace goes to a fresh file for the life of the object.
class TraceCapture {
 public:
  explicit TraceCapture(int level) : file_(dir_.path("trace.log")) {
    VORNconnectTraceFileChecked = 1;  // the environment is not consulted here
    VORNconnectSetTraceFile(file_.c_str(), level);
  }
  ~TraceCapture() {
    std::free(VORNconnectTraceFile);
    VORNconnectTraceFile = nullptr;
    VORNconnectSetTQRTracefileLogLevel(2);
  }
  std::string text() const { return readFile(file_); }
  const std::string& file() const { return file_; }

 private:
  TempDir dir_;
  std::string file_;
};

// A TLS configuration record; an empty field is not set.
struct TlsConfig {
  std::string Protocols, KeyType, VerifyPeer, VerifyDepth, CipherList, Password, CertFile, KeyFile, CAfile, CApath,
      VerifyHost, TLSMinVersion, TLSMaxVersion, Ciphersuites, Role;

  // The record points into this object: never take it from a temporary.
  VORNconnectSSLconfig record() const&& = delete;
  VORNconnectSSLconfig record() const& {
    auto p = [](const std::string& s) { return s.empty() ? nullptr : const_cast<char*>(s.c_str()); };
    return VORNconnectSSLconfig{p(Protocols),  p(KeyType),    p(VerifyPeer),    p(VerifyDepth),   p(CipherList),
                                p(Password),   p(CertFile),   p(KeyFile),       p(CAfile),        p(CApath),
                                p(VerifyHost), p(TLSMinVersion), p(TLSMaxVersion), p(Ciphersuites), p(Role)};
  }
};

// Accepts one connection on `listener` in a thread and hands it to `serve`.
class ServerThread {
 public:
  ServerThread(VORNconnectHandle* listener, std::function<void(VORNconnectHandle*)> serve, double acceptSeconds = 10)
      : thread_([this, listener, serve = std::move(serve), acceptSeconds] {
          struct timeval wait = seconds(acceptSeconds);
          VORNconnectHandle* connection = VORNconnectAccept(listener, nullptr, 0, nullptr, &wait);
          if (connection == nullptr) {
            acceptError_ = errorText();
            return;
          }
          accepted_ = true;
          serve(connection);
          VORNconnectClose(connection);
        }) {}
  ~ServerThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool accepted() {
    join();
    return accepted_;
  }
  std::string acceptError() {
    join();
    return acceptError_;
  }

 private:
  bool accepted_ = false;
  std::string acceptError_;
  std::thread thread_;
};

// What the echo server saw: its receive result and error text.
struct EchoRecord {
  int recv = 99;
  std::string error;
  std::string received;
};

// Receives what arrives first (up to 64 bytes) and answers "echo:" + those bytes.
inline std::function<void(VORNconnectHandle*)> echoOnce(EchoRecord& record, double wait = 10) {
  return [&record, wait](VORNconnectHandle* connection) {
    char buffer[64];
    struct timeval limit = seconds(wait);
    VORNconnectSetMode(connection, VORNCONNECT_MODE_PARTIAL);
    record.recv = VORNconnectRecv(connection, buffer, sizeof buffer, &limit);
    if (record.recv != 0) {
      record.error = errorText(connection);
      return;
    }
    record.received.assign(buffer, static_cast<size_t>(VORNconnectGetRdlen(connection)));
    const std::string reply = "echo:" + record.received;
    VORNconnectSend(connection, reply.data(), static_cast<int>(reply.size()), &limit);
  };
}

// A client's exchange of "ping" for "echo:ping".
struct Exchange {
  bool connected = false;
  int sent = 0;
  int recv = 99;
  std::string reply;
  std::string error;
  int code = 0;

  bool ok() const { return connected && sent == 1 && recv == 0 && reply == "echo:ping"; }
};

inline Exchange exchangePing(VORNconnectHandle* handle) {
  Exchange result;
  result.connected = handle != nullptr;
  if (!handle) {
    result.error = errorText();
    result.code = VORNconnectGetErrorCode(nullptr);
    return result;
  }
  struct timeval limit = seconds(5);
  result.sent = VORNconnectSend(handle, "ping", 4, &limit);
  if (result.sent == 1) {
    char buffer[9];
    result.recv = VORNconnectRecv(handle, buffer, sizeof buffer, &limit);
    if (result.recv == 0) result.reply.assign(buffer, sizeof buffer);
  }
  result.error = errorText(handle);
  result.code = VORNconnectGetErrorCode(handle);
  return result;
}

// tests/support/tls_peer.py run by Debian's Python: one TLS connection.
class PythonPeer {
 public:
  explicit PythonPeer(const std::string& arguments) {
    const std::string command = std::string(VORN_PYTHON) + " " + VORN_SOURCE_DIR + "/tests/support/tls_peer.py " +
                                arguments + " --timeout 5";
    pipe_ = popen(command.c_str(), "r");
    char line[128] = "";
    if (pipe_ && std::fgets(line, sizeof line, pipe_) && std::strncmp(line, "PORT ", 5) == 0)
      port_ = std::string(line + 5, std::strcspn(line + 5, "\r\n"));
  }
  ~PythonPeer() { finish(); }
  const std::string& port() const { return port_; }

  // The peer's JSON line (read once it has served its client).
  const std::string& report() {
    finish();
    return report_;
  }
  // One value of the report: a JSON string's text (escapes kept), "null",
  // or "" when the key is absent.
  std::string value(const std::string& key) {
    const std::string& text = report();
    const std::string tag = "\"" + key + "\": ";
    const size_t at = text.find(tag);
    if (at == std::string::npos) return "";
    size_t p = at + tag.size();
    if (text.compare(p, 4, "null") == 0) return "null";
    if (p >= text.size() || text[p] != '"') return "";
    std::string out;
    for (++p; p < text.size() && text[p] != '"'; ++p) {
      if (text[p] == '\\' && p + 1 < text.size()) out += text[p++];
      out += text[p];
    }
    return out;
  }

 private:
  void finish() {
    if (!pipe_) return;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe_)) > 0) report_.append(buffer, n);
    pclose(pipe_);
    pipe_ = nullptr;
  }

  FILE* pipe_ = nullptr;
  std::string port_;
  std::string report_;
};

}  // namespace vc_test
