#pragma once

// Records and functions shared by the parts of libvornconnect; not installed.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <netdb.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "vornconnect.h"

// The GSS-API entries the Kerberos levels use; slot 13 non-null means filled.
struct VORNconnectGssTable {
  decltype(&gss_init_sec_context) init_sec_context;             // 0
  decltype(&gss_acquire_cred_with_password) acquire_cred;       // 1
  decltype(&gss_display_name) display_name;                     // 2
  decltype(&gss_display_status) display_status;                 // 3
  decltype(&gss_unwrap) unwrap;                                 // 4
  decltype(&gss_delete_sec_context) delete_sec_context;         // 5
  decltype(&gss_release_buffer) release_buffer;                 // 6
  decltype(&gss_import_name) import_name;                       // 7
  decltype(&gss_wrap) wrap;                                     // 8
  decltype(&gss_release_name) release_name;                     // 9
  decltype(&gss_release_cred) release_cred;                     // 10
  decltype(&gss_accept_sec_context) accept_sec_context;         // 11
  gss_OID host_based_service_name_type;                         // 12
  gss_OID user_name_type;                                       // 13
};

struct VORNconnectToken {
  uint32_t capacity;
  uint32_t length;
  unsigned char* buffer;
};

struct VORNconnectHandle {
  int sockfd[2];
  gss_ctx_id_t context;
  gss_cred_id_t credential;
  OM_uint32 retFlags;
  int32_t securityLevel;
  int32_t securityType;
  bool hasTimeLimit;
  struct timeval timeLimit;
  int32_t error;
  VORNconnectToken token;
  gss_buffer_desc unwrapped;
  unsigned char* surplus;
  int32_t surplusLength;
  char* principal;
  uint32_t mode;
  int32_t rdlen;
  SSLcontext* ssl;
  char* errorText;
  char* sslErrorText;
  char verifyHost[256];
  VORNconnectSSLconfig* sslConfig;
  // The host name a TLS client announces (SNI); empty for numeric addresses.
  char serverName[256];
  // The library opened the socket (connect or accept), so a receive may set its mode and
  // time-out; a socket handed in by the caller keeps the non-blocking mode it was given.
  bool ownSocket;
  // What is set on such a plain socket, so that a receive changes it only when its time-out
  // differs from the previous one: O_NONBLOCK cleared (a new handle's socket has it set),
  // and the SO_RCVTIMEO in force (zero: none, wait without limit).
  bool blocking;
  struct timeval receiveLimit;
};

struct SSLcontext {
  int nameLength;
  char* name;  // stored behind the record
  SSL_CTX* sslCtx;
  SSL* sslConn;
  VORNconnectHandle* connection;
  int32_t role;
  bool established;
  int* error;
  VORNconnectSSLconfig* config;
  char* verifyHost;
  int errorTextLength;
  char errorText[256];
};

namespace vornconnect {

constexpr const char* VERSION_TEXT = "2026.3.0L.147.0";
constexpr const char* PRODUCT_TEXT = "Pellomar VORN";

// TLS codes kept in a handle's `error`.
constexpr int TLS_TIMEOUT = -1;
constexpr int TLS_FAILURE = -6;
constexpr int TLS_HANDSHAKE_TIMEOUT = -7;

// Pointers in trace entries are shown by their low 32 bits.
inline unsigned ptrBits(const void* pointer) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer)); }

// ---- error state (vornconnect_error.cpp)
// Concatenates the parts into out, cut to fit (always terminated).
void joinText(char* out, size_t size, std::initializer_list<const char*> parts);
void clearError();
// "%s\nReason: (%d) %s" (or the text alone for 0) into the thread's text;
// the code becomes `error` when setCode is true.
void setError(const char* text, int error, bool setCode = true);
const char* errorDescription(int error);
// Composes text and reason into `out` (512 bytes in the library's uses).
void composeReason(char* out, size_t size, const char* text, int error);

// ---- trace (vornconnect_trace.cpp)
// Whether any trace entry can be written (false: every trace call returns at once, without
// the trace lock); callers test it before composing costly entry arguments.
bool traceActive();
// Keeps entries whole and the path stable while another thread replaces it.
std::mutex& traceMutex();
void vornconnect_trace_data(int length, const unsigned char* bytes);
// One dump line of bytes[offset..] (at most 16 of `length`); returns offset + 16.
int hexout(int offset, const unsigned char* bytes, int length, FILE* out);
// The dump of a send or receive, unless the handle is marked not to be dumped.
void traceData(const VORNconnectHandle* handle, int length, const unsigned char* bytes);

// ---- sockets (vornconnect_client.cpp)
void closeSocket(int& fd);
// Waits for `events` on one descriptor; -1 error, 0 time-out, else revents.
int pollOne(int fd, short events, const struct timeval* timeout);
int pollMs(const struct timeval* timeout);
// Non-blocking, TCP_NODELAY and SO_KEEPALIVE; setTcpOptions only the last two.
void setSocketOptions(int fd);
void setTcpOptions(int fd);
int s_TCPconnect(const char* address, const char* port, const struct timeval* timeout);
int read_all(VORNconnectHandle* handle, void* buffer, int n, bool partial);
int write_all(VORNconnectHandle* handle, const void* bytes, int n);
VORNconnectHandle* newHandle();
bool isNumericHost(const char* host);
// getaddrinfo for a stream socket; on failure retried without AI_NUMERICHOST, then
// (from AF_UNSPEC) as AF_INET6.
int resolve(const char* address, const char* port, int flags, int family, struct addrinfo** found);
// Sets the buffer sizes of the process-wide settings (0: left alone); false with the
// text (rcvText or sndText, given the size) and code set: the socket is unusable.
bool applyBufferSizes(int fd, const char* rcvText, const char* sndText);
// Closes and frees a handle or listener and all it holds.
void releaseHandle(VORNconnectHandle* handle);

// ---- local binding (vornconnect_bind.cpp)
int s_bindto(int fd, int family);
// Binds fd to address/port as the one-shot binding would, without touching it.
int bindByText(int fd, int family, const char* address, const char* port);
void dropLocalBinding();

// ---- TLS (vornconnect_tls.cpp)
// Packed copy: one block, every field pointing into it.
VORNconnectSSLconfig* packConfig(const VORNconnectSSLconfig* source);
void releasePacked(VORNconnectSSLconfig* packed);
// Trace text of the fields after "{", as the connect and listen entries show them.
void describeConfig(char* out, size_t size, const VORNconnectSSLconfig* config, bool roleFirst);
// The entry "<lead><fields>" at `level`; nothing is composed while no trace is active.
void traceConfig(int level, const char* lead, const VORNconnectSSLconfig* config, bool roleFirst);
// 0 not set, 1 a number in *value, -1 text that is no number.
int parseNumber(const char* text, int* value);
// The file and number checks of a new TLS handle or listener; false: the
// configuration is refused (text and code set).
bool checkConfig(const VORNconnectSSLconfig* config);
int SSLconfig(SSLcontext* context);
void SSLerror(int kind, const char* operation, SSLcontext* context);
int SSLsendInternal(SSLcontext* context, const void* bytes, int n);
int SSLrecvInternal(SSLcontext* context, void* buffer, int n, int seconds, int full, int hundredths);
int verify_cb(int ok, X509_STORE_CTX* store);
int pem_passwd_cb(char* buffer, int size, int writing, void* password);
// Sets up a new handle or listener for TLS with a packed copy of `config`:
// checks, role (a client needs 0, a listener any other number), level and type,
// the SSLcontext under `name`, and verifyHost = `host` when VerifyHost is set.
// False: text and code are set; the caller closes the handle.
bool attachTls(VORNconnectHandle* handle, const VORNconnectSSLconfig* config, const char* name,
               const char* host, bool server);

// ---- configuration files (vornconnect_config.cpp)
void freeVORNconnectSSLconfig(VORNconnectSSLconfig* record);
// How the entry traces show `last`: the record at level 11, else the principal.
const char* describeLast(int level, const void* last);
// The fields of the record `last` given at level 11, traced.
void traceGivenConfig(int level, const void* last);
// The configuration of a new handle or listener at level 10 or 11 and the name of its TLS
// context: level 10 reads the one `last` names into fileRecord (the caller frees it),
// level 11 takes `last` itself. Null: text and code are set.
const VORNconnectSSLconfig* chooseTlsConfig(int level, const void* last, bool listener, const char*& name,
                                            VORNconnectSSLconfig*& fileRecord);

// ---- Kerberos (vornconnect_kerberos.cpp): levels 1 to 9
// Token lengths come from the peer: a context token (before the peer is
// authenticated) may hold 1 MiB, a wrapped message 64 MiB; a longer length is
// refused before anything is allocated.
constexpr uint32_t KERBEROS_CONTEXT_TOKEN_LIMIT = 1u << 20;
constexpr uint32_t KERBEROS_MESSAGE_TOKEN_LIMIT = 64u << 20;
// Fills `gss` when needed; false with a text in `text`.
bool kerberosLoad(char* text, int size);
bool kerberosAcquire(VORNconnectHandle* handle, const char* user, const char* password,
                     const char* authority);
bool kerberosEstablish(VORNconnectHandle* handle);
// The wrapped send (1 or 0) and unwrapped receive (VORNconnectRecv's results)
// of levels 2 and above.
int kerberosSend(VORNconnectHandle* handle, const void* bytes, int length);
int kerberosRecv(VORNconnectHandle* handle, void* buffer, int length);
// Releases credential, context and unwrapped data of a handle being closed.
void kerberosRelease(VORNconnectHandle* handle);
// 1, or 0 with the library-wide text and code 1. The authority is not used.
int s_AcquireCredentials(VORNconnectHandle* handle, const char* user, const char* password,
                         const char* authority);
// One length-framed token (big-endian length): 0, or -1 with the reason in the
// handle's text. `limit` caps the length the peer may announce.
int receiveToken(VORNconnectHandle* handle, VORNconnectToken* record, uint32_t limit);
int send_token(VORNconnectHandle* handle, const void* bytes, size_t length);

}  // namespace vornconnect
