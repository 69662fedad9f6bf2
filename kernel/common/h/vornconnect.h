#pragma once

// libvornconnect: byte-stream connections over TCP, TLS and Kerberos (through
// GSS-API), listeners, configuration files and the library's trace.
//
// Every function returns a handle (null on failure) or an integer; the reason of
// a failure is the error text and code of the calling thread, or, after a send
// or receive, the connection's own copy (VORNconnectGetErrorString(handle)).

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "vornconnect_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opaque to callers.
typedef struct VORNconnectHandle VORNconnectHandle;
typedef struct SSLcontext SSLcontext;
typedef struct VORNconnectToken VORNconnectToken;

// A TLS configuration: fifteen NUL-terminated texts, numbers in decimal. A null
// pointer and an empty text both mean "not set".
typedef struct _VORNCONNECTSSLCONFIG {
  char* Protocols;      // 4 TLS 1.0, 8 TLS 1.1, 16 TLS 1.2, 32 TLS 1.3
  char* KeyType;        // 1, 2, 3: the key file is PEM; default 2
  char* VerifyPeer;     // OpenSSL verification mode; default 1
  char* VerifyDepth;    // default 9
  char* CipherList;     // TLS 1.2 and below
  char* Password;       // of an encrypted private-key file
  char* CertFile;
  char* KeyFile;
  char* CAfile;         // or "%OSCertificateStore" for the system's roots
  char* CApath;
  char* VerifyHost;     // non-zero: the server certificate must match the host
  char* TLSMinVersion;  // used when Protocols sets none of the version bits
  char* TLSMaxVersion;
  char* Ciphersuites;   // TLS 1.3
  char* Role;           // 0 client, any other number server
} VORNconnectSSLconfig;

enum VORNconnectSecurityLevel {
  SECURITY_LEVEL_NONE = 0,
  SECURITY_LEVEL_KERBEROS = 1,
  SECURITY_LEVEL_KERBEROS_INTEGRITY = 2,
  SECURITY_LEVEL_KERBEROS_ENCRYPTION = 3,
  SECURITY_LEVEL_TLS_NAMED = 10,
  SECURITY_LEVEL_TLS_CONFIG = 11
};

enum VORNconnectSecurityType {
  SECURITY_TYPE_NONE = 0,
  SECURITY_TYPE_KERBEROS = 1,
  SECURITY_TYPE_TLS = 2
};

// Bits of VORNconnectSetMode.
enum VORNconnectModeBits {
  VORNCONNECT_MODE_PARTIAL = 1,  // a receive returns as soon as any bytes arrived
  VORNCONNECT_MODE_NO_DUMP = 2   // sends and receives are not hex-dumped to the trace
};

// ---- Process-wide and per-thread data --------------------------------------

// Per thread: the error text (always NUL-terminated), the pointer that
// VORNconnectGetErrorString hands out (set on the thread's first library call)
// and the error code.
extern VORNCONNECT_EXPORT VORNCONNECT_THREAD_LOCAL char VORNconnectErrorArray[2048];
extern VORNCONNECT_EXPORT VORNCONNECT_THREAD_LOCAL char* VORNconnectErrorString;
extern VORNCONNECT_EXPORT VORNCONNECT_THREAD_LOCAL int dwConnectionError;

extern VORNCONNECT_EXPORT int TQRTracefileLogLevel;
extern VORNCONNECT_EXPORT FILE* ApplicationTraceFp;
extern VORNCONNECT_EXPORT int ApplicationTraceLevel;
extern VORNCONNECT_EXPORT char* VORNconnectTraceFile;
extern VORNCONNECT_EXPORT int VORNconnectTraceFileChecked;
extern VORNCONNECT_EXPORT int VORNconnectRcvBuf;
extern VORNCONNECT_EXPORT int VORNconnectSndBuf;
extern VORNCONNECT_EXPORT char* LocalBindingAddress;
extern VORNCONNECT_EXPORT char* LocalBindingPort;
extern VORNCONNECT_EXPORT char* VORNconnectLibPath;
extern VORNCONNECT_EXPORT char* VORNconnectLibExtension;
extern VORNCONNECT_EXPORT int VORNconnectLibVersion;

// GSS-API entry points and name types, filled when Kerberos is first needed.
struct VORNconnectGssTable;
extern VORNCONNECT_EXPORT struct VORNconnectGssTable gss;

extern VORNCONNECT_EXPORT void* dh_512;
extern VORNCONNECT_EXPORT void* dh_1024;
extern VORNCONNECT_EXPORT void* dh_2048;
extern VORNCONNECT_EXPORT void* dh_4096;
extern VORNCONNECT_EXPORT int64_t dlopen_flagmod;
extern VORNCONNECT_EXPORT int64_t membar_data;

// ---- Errors, trace and settings -------------------------------------------

VORNCONNECT_EXPORT int VORNconnectGetErrorCode(VORNconnectHandle* handle);
VORNCONNECT_EXPORT const char* VORNconnectGetErrorString(VORNconnectHandle* handle);
VORNCONNECT_EXPORT int VORNconnectGetVersion(char* buffer);
VORNCONNECT_EXPORT void VORNconnectSetTraceFile(const char* path, int level);
VORNCONNECT_EXPORT void VORNconnectSetTraceFilePtr(FILE* stream, int level);
VORNCONNECT_EXPORT void VORNconnectSetTQRTracefileLogLevel(int level);
VORNCONNECT_EXPORT int VORNconnectSetRcvBufSize(int size);
VORNCONNECT_EXPORT int VORNconnectSetSndBufSize(int size);
VORNCONNECT_EXPORT int VORNconnectSetLocalBindings(const char* address, const char* port);
VORNCONNECT_EXPORT int VORNconnectSetLibPath(const char* path);
VORNCONNECT_EXPORT int VORNconnectSetLibExtension(const char* extension);
VORNCONNECT_EXPORT int VORNconnectSetLibVersion(int version);

VORNCONNECT_EXPORT void AppendError(const char* text, int error, VORNconnectHandle* handle);
VORNCONNECT_EXPORT void append(const char* first, const char* second);
VORNCONNECT_EXPORT void vornconnect_tracelog(int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
VORNCONNECT_EXPORT void vornconnect_tracelog2(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
VORNCONNECT_EXPORT void opcom(const char* format, int level, ...);
VORNCONNECT_EXPORT void LOG_opcom(long ignored, const char* format, int level, ...);
VORNCONNECT_EXPORT void opcomprintf(long ignored1, long ignored2, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Client connection -----------------------------------------------------

// `last`: the Kerberos service name (levels 0 to 9), a configuration name
// (level 10) or a VORNconnectSSLconfig record (level 11).
VORNCONNECT_EXPORT VORNconnectHandle* VORNconnectLoginToHostPort(
    const char* address, const char* port, struct timeval* timeout, int level,
    const char* user, const char* password, const char* authority, const void* last);
VORNCONNECT_EXPORT VORNconnectHandle* VORNconnectToHostPort(
    const char* address, const char* port, struct timeval* timeout, int level, const void* last);

// 1 when every byte was sent, 0 otherwise.
VORNCONNECT_EXPORT int VORNconnectSend(VORNconnectHandle* handle, const void* bytes, int length,
                                       struct timeval* timeout);
// 0 on success (count in VORNconnectGetRdlen); -1 not connected or negative
// length; -2 a failure without code (a time-out); otherwise the error code.
VORNCONNECT_EXPORT int VORNconnectRecv(VORNconnectHandle* handle, void* buffer, int length,
                                       struct timeval* timeout);
VORNCONNECT_EXPORT int VORNconnectClose(VORNconnectHandle* handle);

VORNCONNECT_EXPORT int VORNconnectGetSecurityLevel(VORNconnectHandle* handle);
VORNCONNECT_EXPORT int VORNconnectGetSecurityType(VORNconnectHandle* handle);
VORNCONNECT_EXPORT int VORNconnectGetMode(VORNconnectHandle* handle);
VORNCONNECT_EXPORT int VORNconnectGetRdlen(VORNconnectHandle* handle);
VORNCONNECT_EXPORT int VORNconnectGetSocketDescriptor(VORNconnectHandle* handle);
VORNCONNECT_EXPORT int VORNconnectSetMode(VORNconnectHandle* handle, int mode);
VORNCONNECT_EXPORT int VORNconnectSetSecurityLevel(VORNconnectHandle* handle, int level);

// ---- TLS layer -------------------------------------------------------------

VORNCONNECT_EXPORT int SSLVORNconnectInit(VORNconnectHandle* handle, const char* name, int nameLength);
VORNCONNECT_EXPORT void VORNconnectInitSSLcb(VORNconnectHandle* handle, VORNconnectHandle** connection,
                                             int** error, VORNconnectSSLconfig** config,
                                             char** host, char* errorText, SSLcontext* context);
VORNCONNECT_EXPORT int SSLVerifyHost(SSLcontext* context);
VORNCONNECT_EXPORT int SSLconnect(SSLcontext* context, long ignored, int extraHundredths);
VORNCONNECT_EXPORT int SSLaccept(SSLcontext* context, int seconds, int hundredths);
VORNCONNECT_EXPORT void SSLclose(SSLcontext* context);
VORNCONNECT_EXPORT void SSLcloseVORNconnect(SSLcontext* context);
VORNCONNECT_EXPORT int SSLsendVORNconnect(SSLcontext* context, const void* bytes, int length);
VORNCONNECT_EXPORT int SSLrecvVORNconnect(SSLcontext* context, void* buffer, int length, int seconds,
                                          int full, int hundredths);
// Forms for host records that embed an SSLcontext 152 (RVQ: 1216) bytes in.
VORNCONNECT_EXPORT int SSLsend(void* hostRecord, const void* bytes, int length);
VORNCONNECT_EXPORT int SSLsendRVQ(void* hostRecord, const void* bytes, int length);
VORNCONNECT_EXPORT int SSLrecv(void* hostRecord, void* buffer, int length, int seconds, int full,
                               int hundredths);
VORNCONNECT_EXPORT int SSLrecvRVQ(void* hostRecord, void* buffer, int length, int seconds, int full,
                                  int hundredths);
VORNCONNECT_EXPORT int vorn_clock_gettime_monotonic(struct timespec* now);
VORNCONNECT_EXPORT long vorn_clock_gettime_monotonic_100(struct timespec* now);

// ---- Configuration files ---------------------------------------------------

VORNCONNECT_EXPORT char* GetLine(FILE* stream, char* buffer, int size);
VORNCONNECT_EXPORT int FindSection(FILE* stream, const char* name);
// -1 file not opened, 0 section missing, 1 section read. Fields it sets are
// allocated with malloc; a field set before is released when a key replaces it.
VORNCONNECT_EXPORT int GetSSLConfig(const char* path, const char* name, VORNconnectSSLconfig* record);
VORNCONNECT_EXPORT VORNconnectHandle* VORNconnectLoginToServer(const char* server, struct timeval* timeout,
                                                               const char* user, const char* password,
                                                               const char* authority);
VORNCONNECT_EXPORT VORNconnectHandle* VORNconnectToServer(const char* server, struct timeval* timeout);

// ---- Listener and accept ---------------------------------------------------

VORNCONNECT_EXPORT VORNconnectHandle* VORNconnectListen(const char* address, const char* port, int level,
                                                        const void* last, int backlog);
VORNCONNECT_EXPORT VORNconnectHandle* VORNconnectAccept(VORNconnectHandle* listener, char* buffer, int size,
                                                        int* length, struct timeval* timeout);
VORNCONNECT_EXPORT int VORNconnectCloseListener(VORNconnectHandle* listener);

// ---- Kerberos ----------------------------------------------------------------

// Loads GSS-API (libgssapi_krb5.so.2) into `gss` once per process: 1, or 0
// with the reason in `text` (at most `size` bytes).
VORNCONNECT_EXPORT int load_gssapi(char* text, int size);
// The library-wide text becomes "where, maj_stat = .., min_stat = .." and the
// display texts of both statuses; the code the status (minor when present).
VORNCONNECT_EXPORT void record_gsserror(const char* where, uint32_t major, uint32_t minor);
// Appends the display texts of one status (kind 1 GSS, 2 Kerberos).
VORNCONNECT_EXPORT void record_1gsserror(uint32_t status, int kind);
// One length-framed token from the handle's socket into `record`: 0 or -1.
VORNCONNECT_EXPORT int recv_token(VORNconnectHandle* handle, VORNconnectToken* record);
// Sends the preamble and runs the context exchange: 1 or 0.
VORNCONNECT_EXPORT int s_establish_context(VORNconnectHandle* handle);
// Secures a socket the caller connected (levels 0 to 3). The handle takes the
// socket: closing the handle closes it, and so does a failure once the
// socket was taken (a failure before that, an invalid level or socket, leaves
// it alone).
VORNCONNECT_EXPORT VORNconnectHandle* VORNconnectInitContext(int socket, struct timeval* timeout, int level,
                                                             const char* user, const char* password,
                                                             const char* authority, const char* principal);
// A service principal name for a server: server type "1" or "2" gives
// service/fqdn in lower case, "0" the service and the short host name in upper
// case. 1, or 0 with the library-wide text set.
VORNCONNECT_EXPORT int VORNconnectGeneratePrincipalName(char* out, const char* address, const char* serverType,
                                                        const char* service, int size);
// The default realm of the Kerberos configuration (KRB5_CONFIG, else
// /etc/krb5.conf), allocated with malloc; null when none is named.
VORNCONNECT_EXPORT char* k5_get_default_realm(void);

#ifdef __cplusplus
}

// One connection or listener of the functions above, with the security level
// and the Kerberos service (or TLS configuration) name they are given; the
// destructor closes what it holds. Not copyable: it owns its handle.
class VORNCONNECT_EXPORT VORNconnect {
 public:
  // A service name of `length` bytes (shorter when it ends earlier); null: none.
  VORNconnect(int level, const char* serviceName, unsigned long length);
  // Service name "dravo".
  explicit VORNconnect(int level);
  ~VORNconnect();
  VORNconnect(const VORNconnect&) = delete;
  VORNconnect& operator=(const VORNconnect&) = delete;

  // True when a handle was made; the level then comes from the handle.
  // Level 11 needs a VORNconnectSSLconfig record, which the class does not
  // hold: these connects refuse it.
  bool LoginAndConnectToHostPort(const char* address, const char* port, struct timeval* timeout,
                                 const char* user, const char* password, const char* authority);
  bool ConnectToHostPort(const char* address, const char* port, struct timeval* timeout);
  bool LoginAndConnectToServer(const char* server, struct timeval* timeout, const char* user,
                               const char* password, const char* authority);
  bool ConnectToServer(const char* server, struct timeval* timeout);

  int Receive(void* buffer, int length, struct timeval* timeout);
  int Send(const void* bytes, int length, struct timeval* timeout);
  int SetSecurityLevel(int level);
  int GetSecurityLevel();
  int GetConnectionError();

  // `last` as VORNconnectListen takes it (a record at level 11).
  bool Listen(const char* address, const char* port, const void* last, int backlog);
  // A new object holding the accepted connection (the caller deletes it), or null.
  VORNconnect* Accept(char* buffer, int size, int* length, struct timeval* timeout);

 private:
  // Closes the handle held, with the function that fits it.
  __attribute__((visibility("hidden"))) void release();
  __attribute__((visibility("hidden"))) bool connected(VORNconnectHandle* handle);

  int32_t listener_;
  VORNconnectHandle* handle_;
  int32_t securityLevel_;
  char* serviceName_;
  int32_t constructionError_;
};
#endif
