// TLS over OpenSSL 3: configuration records, the lazy set-up on first use,
// handshakes with deadlines, the host check, send and receive, shutdown.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "vornconnect_internal.h"

namespace vornconnect {

namespace {

using Field = char* VORNconnectSSLconfig::*;

// This table drives both packConfig and configurationDigest. A new text member of the record has
// to be added here and the array size raised; otherwise packed copies hold an unset pointer for
// it, and two configurations that differ only in that member share one client context.
constexpr Field FIELDS[15] = {
    &VORNconnectSSLconfig::Protocols,     &VORNconnectSSLconfig::KeyType,     &VORNconnectSSLconfig::VerifyPeer,
    &VORNconnectSSLconfig::VerifyDepth,   &VORNconnectSSLconfig::CipherList,  &VORNconnectSSLconfig::Password,
    &VORNconnectSSLconfig::CertFile,      &VORNconnectSSLconfig::KeyFile,     &VORNconnectSSLconfig::CAfile,
    &VORNconnectSSLconfig::CApath,        &VORNconnectSSLconfig::VerifyHost,  &VORNconnectSSLconfig::TLSMinVersion,
    &VORNconnectSSLconfig::TLSMaxVersion, &VORNconnectSSLconfig::Ciphersuites, &VORNconnectSSLconfig::Role};

constexpr const char* DEFAULT_CIPHER_LIST = "ALL:!aNULL:!eNULL:!EXP:!SSLv2";
constexpr const char* DEFAULT_CIPHERSUITES =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// Compared over its 19 characters, so a CAfile value that merely begins with this text also
// selects the system store.
constexpr const char* OS_CERTIFICATE_STORE = "%OSCertificateStore";
constexpr const char* EXTERNAL_DEFINITION = "_External Definition_";

// Null and empty mean the same, "not configured". This matters because packConfig turns each null
// field into an empty string.
bool isSet(const char* text) { return text != nullptr && text[0] != '\0'; }

std::mutex init_mutex;
std::atomic<int> SSL_init{0};

// The unit is hundredths of a second on the monotonic clock, so setting the system time moves no
// deadline.
long nowHundredths() { return vorn_clock_gettime_monotonic_100(nullptr); }

// Waits for the socket while OpenSSL wants to read or write, at most `ms`.
void waitForSocket(SSLcontext* context, int kind, int ms) {
  // The kind decides the direction, not the caller's operation: SSL_read may need the socket
  // writable and SSL_write may need it readable. The result of poll is ignored because the callers
  // try the TLS operation again in either case and check their own deadline.
  struct pollfd entry = {context->connection->sockfd[0],
                         static_cast<short>(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
  ::poll(&entry, 1, ms < 0 ? 0 : ms);
}

// Turns a deadline in hundredths into milliseconds for poll, at most 1000 a turn. With 25
// hundredths left it gives 250, with 300 left it gives 1000, and past the deadline 0. Without a
// deadline the loops wake once a second and wait again.
int waitMs(long deadline, bool hasDeadline) {
  if (!hasDeadline) return 1000;
  const long left = (deadline - nowHundredths()) * 10;
  return left > 1000 ? 1000 : left < 0 ? 0 : static_cast<int>(left);
}

// ---- A socket BIO that sends with MSG_NOSIGNAL and never closes the descriptor.

int bioWrite(BIO* bio, const char* data, int length) {
  // SSL_get_error reads these flags to tell "try again" from a real I/O error, so flags left from
  // an earlier call would make a hard failure look retryable.
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
  // by default ends the process; this way send reports an error.
  const ssize_t rc = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(rc);
}

int bioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  // The deadlines of the callers rest on this call returning at once with EAGAIN when nothing has
  // arrived. On a blocking descriptor the wait would happen here, out of reach of waitForSocket.
  const ssize_t rc = ::recv(fd, data, static_cast<size_t>(length), 0);
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  // Remembers the end of the stream so that bioCtrl can answer BIO_CTRL_EOF. OpenSSL 3 asks for it
  // when a read brings nothing, to recognise a peer that went away without a TLS close.
  if (rc == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(rc);
}

int bioPuts(BIO* bio, const char* text) { return bioWrite(bio, text, static_cast<int>(std::strlen(text))); }

long bioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    // Nothing is buffered in this BIO, so there is nothing to flush, but the answer must be
    // positive: OpenSSL flushes during the handshake and takes zero as a failure.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
  }
}

// OpenSSL refuses to read or write through a BIO whose init flag is not set. The descriptor itself
// comes later, from BIO_set_data in SSLconfig.
int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The descriptor belongs to the connection handle, so freeing the TLS connection leaves the socket
// open.
int bioDestroy(BIO*) { return 1; }

// The method table is made once, at the first call, and kept for the life of the process. The
// language makes concurrent first calls wait for the one initialisation. If that failed, null is
// kept as well and each later set-up fails at its BIO step.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vornconnect socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_puts(m, bioPuts);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
      BIO_meth_set_destroy(m, bioDestroy);
    }
    return m;
  }();
  return method;
}

// ---- The profile built from the packed configuration at each set-up.

struct SSLprofile {
  // Zero is a client, any other value a server. The initial values here match the fallbacks that
  // SSLconfig passes to numberOr, so change both together.
  int role = 0;
  int protocols = 0;
  int keyType = 2;
  int verifyMode = 1;
  int verifyDepth = 9;
  int minVersion = 0;
  int maxVersion = 0;
  char cipherList[256] = "";
  char password[256] = "";
  char ciphersuites[256] = "";
  char certFile[256] = "";
  char keyFile[256] = "";
  char caFile[256] = "";
  char caPath[256] = "";

  // Runs on each way out of SSLconfig, so this copy of the key password lasts no longer than the
  // set-up.
  ~SSLprofile() { OPENSSL_cleanse(password, sizeof password); }
};

void copyCut(char (&out)[256], const char* text) { joinText(out, sizeof out, {text}); }

// Unset and unreadable text both give the fallback. checkConfig refuses unreadable numbers when
// the configuration is attached, so after attachTls a fallback here means the field was left
// empty.
int numberOr(const char* text, int fallback) {
  int value = 0;
  return parseNumber(text, &value) == 1 ? value : fallback;
}

// Maps the bits of the configuration to OpenSSL's constants. A value between the bits, such as 5
// from TLSMinVersion, is passed on as it is and OpenSSL's version setter turns it down.
int protocolVersion(int bit) {
  switch (bit) {
    case 4: return TLS1_VERSION;
    case 8: return TLS1_1_VERSION;
    case 16: return TLS1_2_VERSION;
    case 32: return TLS1_3_VERSION;
    default: return bit;
  }
}

// Joins the queued OpenSSL errors into the context's text, as far as 255 characters go.
void collectOpenSSLErrors(SSLcontext* context) {
  context->errorText[0] = '\0';
  size_t used = 0;
  // The queue is emptied to the end even when the text is full, since errors left behind would be
  // blamed on a later call. A message that does not fit is skipped whole, and a shorter one after
  // it may still be added.
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    vornconnect_tracelog2("\r\n%s", text);
    const size_t length = std::strlen(text);
    const size_t needed = (used ? 2 : 0) + length;
    // The strict comparison keeps one byte for the terminator; `needed` counts the ", " only from
    // the second message on.
    if (used + needed < sizeof context->errorText) {
      joinText(context->errorText + used, sizeof context->errorText - used, {used ? ", " : "", text});
      used += needed;
    }
  }
  context->errorTextLength = static_cast<int>(used);
}

// Takes over the caller's reference to the context, null included, and returns -1 so that a set-up
// step can fail in one return statement. The errors are collected first, for the trace as well as
// for the context's text.
int configFailure(SSLcontext* context, SSL_CTX* sslCtx) {
  collectOpenSSLErrors(context);
  if (context->errorTextLength > 0)
    vornconnect_tracelog2("\r\nError in SSLconfig():  %s", context->errorText);
  else
    vornconnect_tracelog2("\r\nError in SSLconfig():  errorlen=%d", context->errorTextLength);
  SSL_CTX_free(sslCtx);
  return -1;
}

int notActivated(SSLcontext* context, const char* name, int nameLength) {
  vornconnect_tracelog2("\r\nSSL/TLS configuration %.*s is not activated.", nameLength, name);
  std::snprintf(context->errorText, sizeof context->errorText, "SSL/TLS configuration '%.*s' is not activated.",
                nameLength, name);
  // Measured anew because snprintf returns the length the full text would have had, which is too
  // large when the text was cut.
  context->errorTextLength = static_cast<int>(std::strlen(context->errorText));
  return -1;
}

void setContextText(SSLcontext* context, const char* text) {
  joinText(context->errorText, sizeof context->errorText, {text});
  context->errorTextLength = static_cast<int>(std::strlen(context->errorText));
}

// Finds the lowest and highest version to enable; false means no usable range. Bits in Protocols
// win over TLSMinVersion and TLSMaxVersion, which count only when none of the four bits is set.
bool versionsOf(const SSLprofile& profile, int& minimum, int& maximum) {
  const int bits = profile.protocols & (4 | 8 | 16 | 32);
  if (bits != 0) {
    // Isolates the lowest set bit; the loop below then climbs while the next bit is set too. 48
    // (16 and 32) gives 16 to 32. 20 (4 and 16) gives 4 to 4, because the gap at 8 ends the run:
    // OpenSSL takes a range, not a set.
    minimum = bits & -bits;
    maximum = minimum;
    while (maximum < 32 && (bits & (maximum << 1))) maximum <<= 1;
  } else {
    minimum = profile.minVersion;
    maximum = profile.maxVersion;
    if (minimum > maximum) return false;
  }
  // With Protocols, TLSMinVersion and TLSMaxVersion all unset both ends are 0 and this fails, so a
  // configuration has to name its versions in one of the two ways.
  return maximum <= 32 && minimum >= 4;
}

// Both directions of the time limit of a handle, for the TLS loops.
void limitOf(const VORNconnectHandle* handle, int& seconds, int& hundredths) {
  if (!handle->hasTimeLimit) {
    seconds = -1;
    hundredths = 0;
    return;
  }
  const time_t s = handle->timeLimit.tv_sec;
  // The upper bound keeps seconds * 100 within 32 bits: 21474835 * 100 + 99 is 2147483599, just
  // below INT_MAX.
  seconds = s < 0 ? 0 : s > 21474835 ? 21474835 : static_cast<int>(s);
  // Microseconds to hundredths, rounded down: 250000 gives 25, and anything under 10000 gives 0.
  hundredths = handle->timeLimit.tv_usec < 0 ? 0 : static_cast<int>(handle->timeLimit.tv_usec / 10000);
}

// Handshake and host check on first use; false with `error` set.
bool establish(SSLcontext* context, int seconds, int hundredths, bool sending) {
  // Both SSLsendInternal and SSLrecvInternal pass through here before they move data, so whichever
  // comes first does the handshake. The flag is set only after the host check has passed too.
  if (context->established) return true;
  // Every non-zero role is a server: it accepts the handshake.
  const int rc = context->role == 0 ? SSLconnect(context, 0, sending ? 0 : hundredths)
                                    : SSLaccept(context, seconds, hundredths);
  if (rc == 0) {
    *context->error = TLS_FAILURE;
    return false;
  }
  // A timeout keeps the half-done TLS connection, so the next send or receive goes on with the
  // same handshake. After a failure (0) SSLclose has dropped it, and the next call begins again
  // with SSLconfig.
  if (rc < 0) {
    *context->error = sending ? TLS_HANDSHAKE_TIMEOUT : TLS_TIMEOUT;
    return false;
  }
  // A failed check leaves `established` false. A later call finds the handshake complete, comes
  // back to this check and is refused again, so no application data passes.
  if (SSLVerifyHost(context) != 1) {
    *context->error = TLS_FAILURE;
    return false;
  }
  context->established = true;
  return true;
}

}  // namespace

// ---- Configuration records -------------------------------------------------

int parseNumber(const char* text, int* value) {
  // Three results: 0 for unset text, 1 for a number stored in `value`, -1 for text that is no int.
  // `value` is written only with 1. " -7 " gives 1 and -7, while "12a" and "99999999999" give -1.
  if (!isSet(text)) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // A digit must follow the optional sign directly. strtol would report "no digits" only through
  // its end pointer, and it would skip white space such as a newline that is not accepted here.
  const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
  if (*digits < '0' || *digits > '9') return -1;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(p, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  // The range is tested on the long before the cast. errno catches what does not fit a long, the
  // two comparisons what fits a long but not an int.
  if (*end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX) return -1;
  *value = static_cast<int>(number);
  return 1;
}

// Copies the record and its texts into one block, with the texts right behind the struct, so the
// copy does not depend on the caller's strings and one free releases it. Returns null when memory
// runs out.
VORNconnectSSLconfig* packConfig(const VORNconnectSSLconfig* source) {
  size_t size = sizeof(VORNconnectSSLconfig);
  // One extra byte per field for its terminator, null fields included. With Role "1" and the other
  // 14 fields null, the texts take 2 + 14 = 16 bytes.
  for (Field field : FIELDS) size += (source->*field ? std::strlen(source->*field) : 0) + 1;
  auto* packed = static_cast<VORNconnectSSLconfig*>(std::malloc(size));
  if (packed == nullptr) return nullptr;
  char* text = reinterpret_cast<char*>(packed + 1);
  // Must walk the fields just as the size loop did, or the texts overrun the block. A null source
  // field becomes "", so no field of a packed record is null.
  for (Field field : FIELDS) {
    const char* value = source->*field ? source->*field : "";
    const size_t length = std::strlen(value) + 1;
    std::memcpy(text, value, length);
    packed->*field = text;
    text += length;
  }
  return packed;
}

void releasePacked(VORNconnectSSLconfig* packed) {
  if (packed == nullptr) return;
  // The password is wiped before the block goes back to the heap, where its bytes could otherwise
  // linger. strlen is enough because packConfig stored the text with its terminator.
  if (packed->Password) OPENSSL_cleanse(packed->Password, std::strlen(packed->Password));
  std::free(packed);
}

// Returns before formatting when no trace is active. `lead` is expected to open the brace that
// describeConfig closes.
void traceConfig(int level, const char* lead, const VORNconnectSSLconfig* config, bool roleFirst) {
  if (!traceActive()) return;
  char fields[4096];
  describeConfig(fields, sizeof fields, config, roleFirst);
  vornconnect_tracelog(level, "%s%s", lead, fields);
}

void describeConfig(char* out, size_t size, const VORNconnectSSLconfig* c, bool roleFirst) {
  auto show = [](const char* text) { return text ? text : "\"(NULL)\""; };
  char role[300] = "";
  if (roleFirst) std::snprintf(role, sizeof role, "Role=%s, ", show(c->Role));
  // Only whether a password is present is printed, never its text. An empty password counts as
  // absent, while other empty fields of a packed record print as nothing.
  std::snprintf(out, size,
                "%sProtocols=%s, TLSMinVersion=%s, TLSMaxVersion=%s, KeyType=%s, VerifyPeer=%s ,VerifyDepth=%s, "
                "VerifyHost=%s, CipherList=%s, Ciphersuites=%s, Password=%s, CertFile=%s, KeyFile=%s, CAfile=%s, "
                "CSpath=%s}\n",
                role, show(c->Protocols), show(c->TLSMinVersion), show(c->TLSMaxVersion), show(c->KeyType),
                show(c->VerifyPeer), show(c->VerifyDepth), show(c->VerifyHost), show(c->CipherList),
                show(c->Ciphersuites), isSet(c->Password) ? "present" : "\"(NULL)\"", show(c->CertFile),
                show(c->KeyFile), show(c->CAfile), show(c->CApath));
}

// Only an unreadable number makes this return false. A file that cannot be opened is reported and
// traced, and the check goes on; the set-up deals with that file when it loads it.
bool checkConfig(const VORNconnectSSLconfig* config) {
  struct {
    const char* value;
    const char* name;
  } const files[] = {{config->CertFile, "CertFile"},
                     {config->KeyFile, "KeyFile"},
                     {config->CAfile, "CAfile"},
                     {config->CApath, "CApath"}};
  for (const auto& file : files) {
    // The pointer comparison picks out the CAfile entry of the table: in a packed record each
    // field has its own address, so the same text in CertFile is still treated as a path.
    if (!isSet(file.value)) continue;
    // The system store is no file.
    if (std::strncmp(file.value, OS_CERTIFICATE_STORE, 19) == 0 && file.value == config->CAfile) continue;
    const int fd = ::open(file.value, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // Saved at once, since building the message could change errno before setError gets it.
    const int error = errno;
    char text[512];
    if (std::strlen(file.value) > 3999)
      joinText(text, sizeof text, {"Cannot access ", file.name, "."});
    else
      joinText(text, sizeof text, {"Cannot access ", file.name, ":  ", file.value, "."});
    setError(text, error);
    vornconnect_tracelog(5, "%s\n", text);
  }
  // A number that does not read must not quietly become 0: that could turn
  // verification off.
  struct {
    const char* value;
    const char* name;
  } const numbers[] = {{config->Protocols, "Protocols"},         {config->KeyType, "KeyType"},
                       {config->VerifyPeer, "VerifyPeer"},       {config->VerifyDepth, "VerifyDepth"},
                       {config->VerifyHost, "VerifyHost"},       {config->TLSMinVersion, "TLSMinVersion"},
                       {config->TLSMaxVersion, "TLSMaxVersion"}, {config->Role, "Role"}};
  for (const auto& number : numbers) {
    int value = 0;
    // Unset numbers (0) pass as well; numberOr replaces them with defaults at set-up.
    if (parseNumber(number.value, &value) >= 0) continue;
    char text[512];
    std::snprintf(text, sizeof text, "SSL configuration value of %s is not a number: '%.64s'.", number.name,
                  number.value);
    setError(text, 22);
    vornconnect_tracelog(5, "%s\n", text);
    return false;
  }
  return true;
}

bool attachTls(VORNconnectHandle* handle, const VORNconnectSSLconfig* config, const char* name, const char* host,
               bool server) {
  // Has to come before SSLVORNconnectInit, which copies this pointer into the TLS context;
  // SSLconfig treats a null there as "not activated".
  handle->sslConfig = packConfig(config);
  if (handle->sslConfig == nullptr) {
    dwConnectionError = 12;
    return false;
  }
  traceConfig(2, "Converted VORNconnectSSLconfig = {", handle->sslConfig, server);
  if (!checkConfig(handle->sslConfig)) return false;
  const int role = numberOr(handle->sslConfig->Role, 0);
  // Any non-zero Role counts as a server. A mismatch is refused here, before a context exists,
  // because the role later decides between SSL_connect and SSL_accept, and two ends in the same
  // role cannot complete a handshake.
  if ((role != 0) != server) {
    const char* text =
        server ? "SSL configuration is not a server configuration." : "SSL configuration is not a client configuration.";
    setError(text, 22);
    vornconnect_tracelog(5, "%s\n", text);
    return false;
  }
  handle->securityLevel = 0;
  handle->securityType = SECURITY_TYPE_TLS;
  if (!SSLVORNconnectInit(handle, name, static_cast<int>(std::strlen(name)))) {
    dwConnectionError = 12;
    return false;
  }
  // Leaves the host check off unless the configuration asks for it and a host is given:
  // SSLVerifyHost passes when this text is empty. Writing it after the initialisation works
  // because the context points at this same buffer.
  if (numberOr(handle->sslConfig->VerifyHost, 0) != 0 && host != nullptr)
    std::snprintf(handle->verifyHost, sizeof handle->verifyHost, "%s", host);
  return true;
}

// ---- Set-up ----------------------------------------------------------------

namespace {

SSL_CTX* buildFailure(SSLcontext* context, SSL_CTX* sslCtx) {
  configFailure(context, sslCtx);
  return nullptr;
}

// Steps 4 to 9 of the set-up: the OpenSSL context of a profile, or null with the
// context's error text set.
SSL_CTX* buildContext(SSLcontext* context, SSLprofile& profile) {
  // Errors left on this thread by earlier calls would otherwise end up in the text of a failure
  // below.
  ERR_clear_error();
  SSL_CTX* sslCtx = SSL_CTX_new(profile.role == 0 ? TLS_client_method() : TLS_server_method());
  if (sslCtx == nullptr) {
    configFailure(context, nullptr);
    return nullptr;
  }

  int minimum = 0;
  int maximum = 0;
  if (!versionsOf(profile, minimum, maximum)) {
    vornconnect_tracelog2("\r\nNo valid TLS versions enabled");
    setContextText(context, "No valid TLS versions enabled.");
    SSL_CTX_free(sslCtx);
    return nullptr;
  }
  vornconnect_tracelog2("\r\nTLS enabled versions, minimum: %d, maximum: %d", minimum, maximum);
  if (!SSL_CTX_set_min_proto_version(sslCtx, protocolVersion(minimum)) ||
      !SSL_CTX_set_max_proto_version(sslCtx, protocolVersion(maximum)))
    return buildFailure(context, sslCtx);

  // OpenSSL keeps two separate lists, one up to TLS 1.2 and one for TLS 1.3. Each is set only if
  // the version range reaches it, so a bad list for a version that is not enabled does not fail
  // the set-up.
  if (minimum < 32 && profile.cipherList[0] != '\0') {
    vornconnect_tracelog2("\r\nCipher list for TLSv1.2 and below: %s", profile.cipherList);
    if (!SSL_CTX_set_cipher_list(sslCtx, profile.cipherList)) return buildFailure(context, sslCtx);
  }
  if (maximum == 32 && profile.ciphersuites[0] != '\0') {
    vornconnect_tracelog2("\r\nCiphersuites for TLSv1.3: %s", profile.ciphersuites);
    if (!SSL_CTX_set_ciphersuites(sslCtx, profile.ciphersuites)) return buildFailure(context, sslCtx);
  }

  if (profile.certFile[0] != '\0') {
    vornconnect_tracelog2("\r\nCertificate file: %s", profile.certFile);
    if (!SSL_CTX_use_certificate_chain_file(sslCtx, profile.certFile)) return buildFailure(context, sslCtx);
    SSL_CTX_set_num_tickets(sslCtx, 0);
  }
  // Installed even without a password. OpenSSL's own callback would ask on the terminal for an
  // encrypted key and stall the process; pem_passwd_cb returns 0 when there is no password, so the
  // load fails instead.
  SSL_CTX_set_default_passwd_cb(sslCtx, pem_passwd_cb);
  if (profile.password[0] != '\0') {
    vornconnect_tracelog2("\r\nSetting private key file encryption password");
    SSL_CTX_set_default_passwd_cb_userdata(sslCtx, profile.password);
  }
  if (profile.keyFile[0] != '\0') {
    vornconnect_tracelog2("\r\nPrivate key file: %s", profile.keyFile);
    if (profile.keyType >= 1 && profile.keyType <= 3 &&
        !SSL_CTX_use_PrivateKey_file(sslCtx, profile.keyFile, SSL_FILETYPE_PEM)) {
      // The pointer leads into the caller's profile and must not stay in a context on any path,
      // this one included.
      SSL_CTX_set_default_passwd_cb_userdata(sslCtx, nullptr);
      return buildFailure(context, sslCtx);
    }
    // Fails when the key does not belong to the certificate, and also when no certificate was
    // loaded, so a KeyFile needs a matching CertFile.
    if (!SSL_CTX_check_private_key(sslCtx)) {
      SSL_CTX_set_default_passwd_cb_userdata(sslCtx, nullptr);
      return buildFailure(context, sslCtx);
    }
  }
  // The profile's copy of the password is wiped when this call returns.
  SSL_CTX_set_default_passwd_cb_userdata(sslCtx, nullptr);

  if (std::strncmp(profile.caFile, OS_CERTIFICATE_STORE, 19) == 0) {
    vornconnect_tracelog2("\r\nTrusted certificates: the system's default store");
    if (!SSL_CTX_set_default_verify_paths(sslCtx)) return buildFailure(context, sslCtx);
  } else if (profile.caFile[0] != '\0' || profile.caPath[0] != '\0') {
    if (profile.caFile[0] != '\0') vornconnect_tracelog2("\r\nTrusted certificate file: %s", profile.caFile);
    if (profile.caPath[0] != '\0') vornconnect_tracelog2("\r\nTrusted certificate directory: %s", profile.caPath);
    SSL_CTX_load_verify_locations(sslCtx, profile.caFile[0] ? profile.caFile : nullptr,
                                  profile.caPath[0] ? profile.caPath : nullptr);
    // A server names these authorities when it asks the client for a certificate, so that the
    // client can choose a fitting one. The context takes ownership of the list.
    if (profile.role != 0 && profile.caFile[0] != '\0') {
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(profile.caFile))
        SSL_CTX_set_client_CA_list(sslCtx, names);
    }
    // An unreadable store fails the handshake; its errors belong to no later call.
    ERR_clear_error();
  }

  vornconnect_tracelog2("\n\rPeer verification option = %d, certificate depth = %d", profile.verifyMode,
                        profile.verifyDepth);
  // Mode 0 is SSL_VERIFY_NONE and needs no callback. With the default of 1, SSL_VERIFY_PEER, a
  // client ends the handshake when the server's chain does not verify.
  SSL_CTX_set_verify(sslCtx, profile.verifyMode, profile.verifyMode != 0 ? verify_cb : nullptr);
  SSL_CTX_set_verify_depth(sslCtx, profile.verifyDepth);
  // Lets OpenSSL choose Diffie-Hellman parameters itself; a server without any cannot offer the
  // DHE suites of TLS 1.2 and below.
  if (profile.role != 0) SSL_CTX_set_dh_auto(sslCtx, 1);
  return sslCtx;
}

// ---- Shared client contexts ---------------------------------------------------
//
// Building a context loads the CA file (and the certificate and key): about a millisecond
// of CPU for every connection. A client context is the same for every connection of one
// configuration, so it is built once and shared (OpenSSL counts its references) until the
// configuration or one of its files changes. Entries are found by a digest of the
// configuration's fields under a secret of the process (no copy of the key password stays
// behind); each keeps a digest of the files it was built from (device, inode, size and
// times), compared at every set-up.

using Digest = std::array<unsigned char, 32>;

// Wraps a SHA-256 run in which the first failure sticks: later additions do nothing and finish()
// returns false. Callers add everything and test once, at the end.
class DigestBuilder {
 public:
  DigestBuilder() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || !EVP_DigestInit_ex(md, EVP_sha256(), nullptr)) ok = false;
  }
  ~DigestBuilder() { EVP_MD_CTX_free(md); }
  DigestBuilder(const DigestBuilder&) = delete;
  DigestBuilder& operator=(const DigestBuilder&) = delete;

  void add(const void* bytes, size_t n) {
    if (ok && !EVP_DigestUpdate(md, bytes, n)) ok = false;
  }
  // Length first, so that field boundaries count.
  void addText(const char* text) {
    // With the lengths mixed in, "ab" then "c" differs from "a" then "bc". The largest value marks
    // null, so an unset environment variable differs from an empty one.
    const uint64_t n = text ? std::strlen(text) : UINT64_MAX;
    add(&n, sizeof n);
    if (text) add(text, n);
  }
  void addFile(const char* path) {
    addText(path);
    if (path == nullptr || path[0] == '\0') return;
    struct stat info;
    struct {
      int error;
      uint64_t device, inode, size;
      int64_t mtime, mtimeNs, ctime, ctimeNs;
    } stamp = {};
    if (::stat(path, &info) != 0) {
      // A file that cannot be read still yields a digest, with the reason in it. When the file
      // appears or its permissions change, the digest changes and the context is built again.
      stamp.error = errno;
    } else {
      stamp.device = info.st_dev;
      stamp.inode = info.st_ino;
      stamp.size = static_cast<uint64_t>(info.st_size);
      stamp.mtime = info.st_mtim.tv_sec;
      stamp.mtimeNs = info.st_mtim.tv_nsec;
      stamp.ctime = info.st_ctim.tv_sec;
      stamp.ctimeNs = info.st_ctim.tv_nsec;
    }
    add(&stamp, sizeof stamp);
  }
  bool finish(Digest& out) {
    unsigned int n = 0;
    if (ok && (!EVP_DigestFinal_ex(md, out.data(), &n) || n != out.size())) ok = false;
    return ok;
  }

 private:
  EVP_MD_CTX* md;
  bool ok = true;
};

// Each entry owns one reference to its context, apart from those held by connections. The first
// digest identifies the entry, the second tells whether it is still current.
struct SharedContext {
  Digest configuration;
  Digest files;
  SSL_CTX* sslCtx;
};

// When a ninth configuration arrives, the entry unused for longest is dropped.
constexpr size_t SHARED_CONTEXTS = 8;

std::mutex sharedMutex;
// Most recently used first. Never destroyed: contexts still in use at exit are left to
// OpenSSL's own clean-up.
std::vector<SharedContext>& sharedContexts() {
  static auto* contexts = new std::vector<SharedContext>();
  return *contexts;
}

// The configuration's fields and what the system store's location depends on.
bool configurationDigest(const VORNconnectSSLconfig* config, Digest& out) {
  static const std::array<unsigned char, 32> secret = [] {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) bytes.fill(0);
    return bytes;
  }();
  DigestBuilder digest;
  digest.add(secret.data(), secret.size());
  for (Field field : FIELDS) digest.addText(config->*field);
  // These variables move the system store, so a changed value must lead to a different entry even
  // though the configuration is the same.
  digest.addText(std::getenv(X509_get_default_cert_file_env()));
  digest.addText(std::getenv(X509_get_default_cert_dir_env()));
  return digest.finish(out);
}

const char* environmentOr(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : fallback;
}

// The files a profile's context is built from, as they are now.
bool filesDigest(const SSLprofile& profile, Digest& out) {
  // Works on the profile's paths, which are the ones buildContext hands to OpenSSL, including any
  // cut made by copyCut.
  DigestBuilder digest;
  digest.addFile(profile.certFile);
  digest.addFile(profile.keyFile);
  if (std::strncmp(profile.caFile, OS_CERTIFICATE_STORE, 19) == 0) {
    digest.addFile(environmentOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
    digest.addFile(environmentOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
  } else {
    digest.addFile(profile.caFile);
  }
  // For a directory, its times change when an entry is added or removed, which is how a new
  // certificate in it is noticed.
  digest.addFile(profile.caPath);
  return digest.finish(out);
}

// A reference to the shared context of the configuration (built when there is none or its
// files changed), or null with the context's error text set as by a failed build.
SSL_CTX* sharedClientContext(SSLcontext* context, SSLprofile& profile) {
  Digest configuration;
  Digest files;
  // Without both digests nothing can be matched, so the connection gets a context of its own that
  // is not shared. The files are stamped before the build: if one changes during it, the stored
  // digest is already old and the next set-up builds again.
  if (!configurationDigest(context->config, configuration) || !filesDigest(profile, files))
    return buildContext(context, profile);
  std::vector<SharedContext>& shared = sharedContexts();
  {
    std::lock_guard<std::mutex> lock(sharedMutex);
    for (auto entry = shared.begin(); entry != shared.end(); ++entry) {
      if (entry->configuration != configuration || entry->files != files) continue;
      SSL_CTX* sslCtx = entry->sslCtx;
      // The reference for the caller is taken under the lock, because another thread could
      // otherwise replace the entry and free the last reference in between.
      if (!SSL_CTX_up_ref(sslCtx)) break;
      // Moves the hit to the front and keeps the order of the rest: a hit on C in A, B, C gives C,
      // A, B.
      std::rotate(shared.begin(), entry, entry + 1);
      return sslCtx;
    }
  }
  // Built without the lock, so that loading files does not hold up other connections. Two threads
  // may therefore build the same context; the second then replaces the first one's entry below,
  // and both callers keep a valid context.
  SSL_CTX* sslCtx = buildContext(context, profile);
  // The build gives one reference, which goes to the caller; the extra one is for the list. If it
  // cannot be had, the context is returned unshared.
  if (sslCtx == nullptr || !SSL_CTX_up_ref(sslCtx)) return sslCtx;
  std::lock_guard<std::mutex> lock(sharedMutex);
  // An entry of the same configuration built from older files is replaced.
  for (auto entry = shared.begin(); entry != shared.end(); ++entry) {
    if (entry->configuration != configuration) continue;
    // Drops only the list's reference. Connections made with the old context keep it alive until
    // they close.
    SSL_CTX_free(entry->sslCtx);
    shared.erase(entry);
    break;
  }
  if (shared.size() == SHARED_CONTEXTS) {
    SSL_CTX_free(shared.back().sslCtx);
    shared.pop_back();
  }
  shared.insert(shared.begin(), SharedContext{configuration, files, sslCtx});
  return sslCtx;
}

}  // namespace

int SSLconfig(SSLcontext* context) {
  vornconnect_tracelog2("SSLconfig called - SSL_init = %d", SSL_init.load());
  if (!SSL_init.load()) {
    vornconnect_tracelog2("Locking thread access for SSL_Init.");
    std::lock_guard<std::mutex> lock(init_mutex);
    SSL_init = 1;
    vornconnect_tracelog2("Unlocking thread access for SSL_Init.");
  }
  const VORNconnectSSLconfig* config = context->config;
  if (config == nullptr) return notActivated(context, context->name, context->nameLength);

  SSLprofile profile;
  profile.role = numberOr(config->Role, 0);
  profile.protocols = numberOr(config->Protocols, 0);
  profile.minVersion = numberOr(config->TLSMinVersion, 0);
  profile.maxVersion = numberOr(config->TLSMaxVersion, 0);
  profile.keyType = numberOr(config->KeyType, 2);
  profile.verifyMode = numberOr(config->VerifyPeer, 1);
  profile.verifyDepth = numberOr(config->VerifyDepth, 9);
  copyCut(profile.cipherList, isSet(config->CipherList) ? config->CipherList : DEFAULT_CIPHER_LIST);
  copyCut(profile.ciphersuites, isSet(config->Ciphersuites) ? config->Ciphersuites : DEFAULT_CIPHERSUITES);
  copyCut(profile.password, config->Password);
  copyCut(profile.certFile, config->CertFile);
  copyCut(profile.keyFile, config->KeyFile);
  copyCut(profile.caFile, config->CAfile);
  copyCut(profile.caPath, config->CApath);
  vornconnect_tracelog2("\r\nSSL/TLS configuration: %.*s", static_cast<int>(std::strlen(EXTERNAL_DEFINITION)),
                        EXTERNAL_DEFINITION);

  // A client's context depends on its configuration and files alone: it is shared by the
  // connections made with them. While a trace is active each connection builds and traces
  // its own, as the set-up always did.
  SSL_CTX* sslCtx =
      profile.role == 0 && !traceActive() ? sharedClientContext(context, profile) : buildContext(context, profile);
  if (sslCtx == nullptr) return -1;

  SSL* sslConn = SSL_new(sslCtx);
  if (sslConn == nullptr) return configFailure(context, sslCtx);
  BIO* bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(sslConn);
    return configFailure(context, sslCtx);
  }
  // The descriptor travels in the BIO's data pointer, where bioWrite and bioRead cast it back. It
  // is read once here, so the handle's socket must be open before the first send or receive.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(context->connection->sockfd[0])));
  // One BIO serves both directions. From here the TLS connection owns it, so the error path below
  // frees the connection and not the BIO.
  SSL_set_bio(sslConn, bio, bio);
  if (profile.role == 0) {
    SSL_set_connect_state(sslConn);
    const char* serverName = context->connection->serverName;
    // Sends the name in the handshake so that a server with several hosts can pick its
    // certificate. This is separate from verifyHost, which decides whether that certificate is
    // accepted.
    if (serverName[0] != '\0' && !SSL_set_tlsext_host_name(sslConn, serverName)) {
      SSL_free(sslConn);
      return configFailure(context, sslCtx);
    }
  } else {
    SSL_set_accept_state(sslConn);
  }
  vornconnect_tracelog2("OCSP Disabled for this SSL profile");
  // Stored only once each step has worked. After a failure sslConn is still null, and the next
  // send or receive tries the set-up again.
  context->sslCtx = sslCtx;
  context->sslConn = sslConn;
  context->role = profile.role;
  return profile.role;
}

void SSLerror(int kind, const char* operation, SSLcontext* context) {
  // Taken before anything else, since tracing may change errno, and it is the only detail an
  // SSL_ERROR_SYSCALL brings.
  const int systemError = errno;
  vornconnect_tracelog2("\r\nSSL/TLS error return from %s.", operation);
  const char* description;
  switch (kind) {
    case SSL_ERROR_NONE: description = "SSL_ERROR_NONE: operation completed"; break;
    case SSL_ERROR_SSL: description = "SSL_ERROR_SSL: protocol error"; break;
    case SSL_ERROR_WANT_READ: description = "SSL_ERROR_WANT_READ: operation did not complete"; break;
    case SSL_ERROR_WANT_WRITE: description = "SSL_ERROR_WANT_WRITE: operation did not complete"; break;
    case SSL_ERROR_WANT_X509_LOOKUP:
      description = "SSL_ERROR_WANT_X509_LOOKUP: application callback wants retry";
      break;
    case SSL_ERROR_SYSCALL: description = "SSL_ERROR_SYSCALL: I/O error"; break;
    case SSL_ERROR_ZERO_RETURN: description = "SSL_ERROR_ZERO_RETURN: connection closed"; break;
    case SSL_ERROR_WANT_CONNECT: description = "SSL_ERROR_WANT_CONNECT: socket not connected"; break;
    case SSL_ERROR_WANT_ACCEPT: description = "SSL_ERROR_WANT_ACCEPT: socket not connected"; break;
    default: description = nullptr; break;
  }
  char text[256];
  if (description == nullptr) {
    char unknown[64];
    std::snprintf(unknown, sizeof unknown, "Unknown error code: %d", kind);
    vornconnect_tracelog2("\r\n%s", unknown);
    std::snprintf(text, sizeof text, "SSL/TLS error in %s, %s", operation, unknown);
  } else {
    vornconnect_tracelog2("\r\n%s", description);
    if (kind == SSL_ERROR_SYSCALL)
      std::snprintf(text, sizeof text, "SSL/TLS error in %s, SSL_ERROR_SYSCALL: I/O error (%d)", operation,
                    systemError);
    else
      std::snprintf(text, sizeof text, "SSL/TLS error in %s, %s", operation, description);
  }
  size_t used = std::strlen(text);
  // Appends the queued errors as far as whole messages fit and empties the queue, so the
  // operation's own failure always stands first in the text.
  while (const unsigned long code = ERR_get_error()) {
    char queued[256];
    ERR_error_string_n(code, queued, sizeof queued);
    vornconnect_tracelog2("\r\n%s", queued);
    const size_t length = std::strlen(queued);
    if (used + 2 + length < sizeof text) {
      joinText(text + used, sizeof text - used, {", ", queued});
      used += 2 + length;
    }
  }
  setContextText(context, text);
}

// ---- Send and receive ------------------------------------------------------

int SSLsendInternal(SSLcontext* context, const void* bytes, int n) {
  // Returns 1 when all bytes were handed over and 0 on failure. Without a context or connection
  // there is nowhere to record an error, so only the 0 tells.
  if (context == nullptr || context->connection == nullptr) return 0;
  if (context->sslConn == nullptr && SSLconfig(context) < 0) {
    *context->error = TLS_FAILURE;
    return 0;
  }
  int seconds;
  int hundredths;
  limitOf(context->connection, seconds, hundredths);
  if (!establish(context, seconds, hundredths, true)) return 0;
  // Tested after the handshake on purpose of order: a send of no bytes still sets up the
  // connection and checks the host, then reports success.
  if (n <= 0) return 1;
  // A peer that stops reading must not hold the sender for ever: the
  // handle's time-out applies to a send as it does to a plain one.
  const bool hasDeadline = seconds >= 0;
  // Starts after the handshake, so time spent there does not shorten the limit for the data.
  const long deadline = nowHundredths() + (hasDeadline ? seconds * 100L + hundredths : 0);
  for (;;) {
    ERR_clear_error();
    // By default OpenSSL reports success only when the whole buffer is written, so any positive
    // result means done. A retry must repeat the same buffer and length, which this loop does.
    const int rc = SSL_write(context->sslConn, bytes, n);
    if (rc > 0) return 1;
    const int kind = SSL_get_error(context->sslConn, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      SSLerror(kind, "SSL_write()", context);
      *context->error = TLS_FAILURE;
      return 0;
    }
    if (hasDeadline && nowHundredths() >= deadline) {
      setContextText(context, "SSL/TLS send timed out.");
      *context->error = TLS_TIMEOUT;
      return 0;
    }
    waitForSocket(context, kind, waitMs(deadline, hasDeadline));
  }
}

// Returns the number of bytes stored, which may be above zero even when an error is set: bytes
// that came before a timeout or a closed connection are still delivered. Negative seconds mean no
// limit, and zero for both times means one try without waiting.
int SSLrecvInternal(SSLcontext* context, void* buffer, int n, int seconds, int full, int hundredths) {
  if (context == nullptr || context->connection == nullptr) return 0;
  if (context->sslConn == nullptr && SSLconfig(context) < 0) {
    *context->error = TLS_FAILURE;
    return 0;
  }
  if (!establish(context, seconds, hundredths, false)) return 0;
  if (n <= 0) return 0;
  const bool noWait = seconds == 0 && hundredths == 0;
  const bool hasDeadline = seconds >= 0;
  const bool shortWait = seconds == 0 && hundredths != 0;
  bool shortWaitUsed = false;
  const long deadline = nowHundredths() + (hasDeadline ? seconds * 100L + hundredths : 0);
  auto* bytes = static_cast<unsigned char*>(buffer);
  int got = 0;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_read(context->sslConn, bytes + got, n - got);
    if (rc > 0) {
      got += rc;
      if (got == n) return n;
      // Without `full` the first bytes are enough; with it the loop goes on until the buffer is
      // filled, the time is up or the connection fails.
      if (!full || noWait) return got;
      if (hasDeadline && nowHundredths() >= deadline) {
        *context->error = TLS_TIMEOUT;
        return got;
      }
      // Reads again before waiting, because OpenSSL may already hold further decrypted bytes that
      // poll on the socket would not show.
      continue;
    }
    const int kind = SSL_get_error(context->sslConn, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      SSLerror(kind, "SSL_read()", context);
      *context->error = TLS_FAILURE;
      return got;
    }
    if (noWait || (hasDeadline && nowHundredths() >= deadline) || shortWaitUsed) {
      *context->error = TLS_TIMEOUT;
      return got;
    }
    // A limit below one second is spent in a single wait: 0 seconds and 25 hundredths poll once
    // for up to 250 ms, then comes one more try. If that needs the socket again, the call times
    // out even if poll returned early.
    if (shortWait) {
      shortWaitUsed = true;
      waitForSocket(context, kind, hundredths * 10);
    } else {
      waitForSocket(context, kind, waitMs(deadline, hasDeadline));
    }
  }
}

// ---- Callbacks -------------------------------------------------------------

int verify_cb(int ok, X509_STORE_CTX* store) {
  // Returns OpenSSL's verdict unchanged in both cases; the callback only traces why a certificate
  // failed. Returning 1 after a failure would accept the certificate.
  if (ok) return ok;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const int error = X509_STORE_CTX_get_error(store);
  char subject[256] = "";
  char issuer[256] = "";
  // Some errors concern no particular certificate, so the current one can be null and the names
  // then stay empty.
  if (certificate != nullptr) {
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof issuer);
  }
  vornconnect_tracelog2("\r\nVerify error with X.509 certificate at depth %d", depth);
  vornconnect_tracelog2("\r\nSubject: %s", subject);
  vornconnect_tracelog2("\r\nIssuer: %s", issuer);
  vornconnect_tracelog2("\r\nError: %d, %s", error, X509_verify_cert_error_string(error));
  return ok;
}

// Returns the password's length, with 0 meaning none. A password longer than the buffer is cut to
// size - 1 characters, leaving room for the terminator.
int pem_passwd_cb(char* buffer, int size, int writing, void* password) {
  if (writing || password == nullptr || buffer == nullptr || size <= 0) return 0;
  const char* text = static_cast<const char*>(password);
  int length = static_cast<int>(std::strlen(text));
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = '\0';
  return length;
}

}  // namespace vornconnect

using namespace vornconnect;

// ---- Exported TLS layer ----------------------------------------------------

int SSLVORNconnectInit(VORNconnectHandle* handle, const char* name, int nameLength) {
  if (handle == nullptr) return 0;
  if (name == nullptr || nameLength < 0) nameLength = 0;
  // One block holds the context and the name behind it, so a single free releases both. calloc
  // matters: the null sslConn is what triggers the set-up at the first send or receive, and
  // `established` starts as false.
  auto* context = static_cast<SSLcontext*>(std::calloc(1, sizeof(SSLcontext) + static_cast<size_t>(nameLength) + 1));
  if (context == nullptr) return 0;
  context->nameLength = nameLength;
  context->name = reinterpret_cast<char*>(context + 1);
  if (nameLength > 0) std::memcpy(context->name, name, static_cast<size_t>(nameLength));
  context->name[nameLength] = '\0';
  VORNconnectInitSSLcb(handle, &context->connection, &context->error, &context->config, &context->verifyHost,
                       context->errorText, context);
  return 1;
}

// Links the two objects in both directions: the context points at the handle's error,
// configuration and host text, the handle at the context's error text. Neither may be used through
// these pointers once the other is freed.
void VORNconnectInitSSLcb(VORNconnectHandle* handle, VORNconnectHandle** connection, int** error,
                          VORNconnectSSLconfig** config, char** host, char* errorText, SSLcontext* context) {
  handle->ssl = context;
  handle->sslErrorText = errorText;
  *connection = handle;
  *error = &handle->error;
  *config = handle->sslConfig;
  *host = handle->verifyHost;
}

// The client handshake has its own limit of 400 hundredths, 4 seconds, plus the extra: 50 gives
// 4.5 seconds. The middle argument is not used, so a receive limit in whole seconds does not
// lengthen it. Returns 1 when done, 0 on failure, -1 on timeout.
int SSLconnect(SSLcontext* context, long, int extraHundredths) {
  const long deadline = nowHundredths() + 400 + extraHundredths;
  vornconnect_tracelog2("\r\nSSL/TLS client SSL_connect request.");
  ERR_clear_error();
  int rc = SSL_connect(context->sslConn);
  while (rc != 1) {
    const int kind = SSL_get_error(context->sslConn, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      SSLerror(kind, "SSL_connect()", context);
      // Drops the TLS connection, as OpenSSL cannot continue it after such an error. The timeout
      // below keeps it, so a later call can go on.
      SSLclose(context);
      return 0;
    }
    if (nowHundredths() >= deadline) {
      SSLerror(kind, "SSL_connect()", context);
      return -1;
    }
    waitForSocket(context, kind, waitMs(deadline, true));
    ERR_clear_error();
    rc = SSL_connect(context->sslConn);
  }
  return 1;
}

// Takes its limit from the caller, unlike SSLconnect, with the same meanings as in
// SSLrecvInternal: negative seconds wait without end, two zeros try once, and a limit below one
// second is a single wait. The results are those of SSLconnect.
int SSLaccept(SSLcontext* context, int seconds, int hundredths) {
  const bool hasDeadline = seconds >= 0;
  const bool shortWait = seconds == 0 && hundredths != 0;
  bool shortWaitUsed = false;
  const long deadline = nowHundredths() + (hasDeadline ? seconds * 100L + hundredths : 0);
  vornconnect_tracelog2("\r\nSSL/TLS server requested.");
  ERR_clear_error();
  int rc = SSL_accept(context->sslConn);
  while (rc != 1) {
    const int kind = SSL_get_error(context->sslConn, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      SSLerror(kind, "SSL_accept()", context);
      SSLclose(context);
      return 0;
    }
    if (seconds == 0 && hundredths == 0) return -1;
    if (hasDeadline && nowHundredths() >= deadline) return -1;
    if (shortWait) {
      if (shortWaitUsed) return -1;
      shortWaitUsed = true;
      waitForSocket(context, kind, hundredths * 10);
    } else {
      waitForSocket(context, kind, waitMs(deadline, hasDeadline));
    }
    ERR_clear_error();
    rc = SSL_accept(context->sslConn);
  }
  return 1;
}

// Returns 1 when the certificate matches or no host was asked for. Anything else is a refusal to
// establish(): 0 for no match, negative for an error.
int SSLVerifyHost(SSLcontext* context) {
  if (context == nullptr || context->sslConn == nullptr || context->verifyHost == nullptr ||
      context->verifyHost[0] == '\0')
    return 1;
  // This call hands out a reference of its own, which has to be freed before each later return.
  X509* certificate = SSL_get1_peer_certificate(context->sslConn);
  if (certificate == nullptr) {
    vornconnect_tracelog2("Unable to get certificate in SSLVerifyHost.");
    setContextText(context, "Unable to get certificate in SSLVerifyHost.");
    return -1;
  }
  // An address is checked only against the certificate's addresses, a name
  // only against its names.
  int rc;
  if (isNumericHost(context->verifyHost)) {
    rc = X509_check_ip_asc(certificate, context->verifyHost, 0);
    vornconnect_tracelog2("X509_check_ip_asc returned %d for %s", rc, context->verifyHost);
  } else {
    rc = X509_check_host(certificate, context->verifyHost, 0, 0, nullptr);
    vornconnect_tracelog2("X509_check_host returned %d for %s", rc, context->verifyHost);
  }
  X509_free(certificate);
  if (rc == 1) return 1;
  setContextText(context, "X509_check_host failed.");
  return rc;
}

int SSLsendVORNconnect(SSLcontext* context, const void* bytes, int length) {
  return SSLsendInternal(context, bytes, length);
}

int SSLrecvVORNconnect(SSLcontext* context, void* buffer, int length, int seconds, int full, int hundredths) {
  // Bounded before the deadline is computed as seconds * 100, for the same reason as in limitOf.
  if (seconds > 21474835) seconds = 21474835;
  return SSLrecvInternal(context, buffer, length, seconds, full, hundredths);
}

namespace {

// The TLS context lies inside the caller's record, `offset` bytes from its start. A null record
// gives a null context, which the internal functions answer with 0.
SSLcontext* embedded(void* hostRecord, size_t offset) {
  return hostRecord ? reinterpret_cast<SSLcontext*>(static_cast<char*>(hostRecord) + offset) : nullptr;
}

}  // namespace

// SSLsend and SSLrecv must use the same offset, as the RVQ pair must, so that both directions work
// on one TLS connection. The offsets are tied to the layout of the caller's record.
int SSLsend(void* hostRecord, const void* bytes, int length) {
  return SSLsendInternal(embedded(hostRecord, 152), bytes, length);
}

int SSLsendRVQ(void* hostRecord, const void* bytes, int length) {
  return SSLsendInternal(embedded(hostRecord, 1216), bytes, length);
}

int SSLrecv(void* hostRecord, void* buffer, int length, int seconds, int full, int hundredths) {
  return SSLrecvInternal(embedded(hostRecord, 152), buffer, length, seconds, full, hundredths);
}

int SSLrecvRVQ(void* hostRecord, void* buffer, int length, int seconds, int full, int hundredths) {
  return SSLrecvInternal(embedded(hostRecord, 1216), buffer, length, seconds, full, hundredths);
}

// Ends the TLS connection but keeps the context, its error text and the socket. With sslConn null
// again, a later send or receive would set up and handshake anew. A second call finds both
// pointers null and does nothing more.
void SSLclose(SSLcontext* context) {
  if (context == nullptr) return;
  // A close message can be sent only after a finished handshake; before that SSL_shutdown is
  // itself an error.
  if (context->sslConn != nullptr && SSL_is_init_finished(context->sslConn)) {
    vornconnect_tracelog2("\r\nSSL/TLS client SSL_shutdown initiated.");
    ERR_clear_error();
    // Sends the close message without waiting for the peer's answer. A result of 0 means just that
    // and is no error.
    const int rc = SSL_shutdown(context->sslConn);
    if (rc < 0) SSLerror(SSL_get_error(context->sslConn, rc), "SSL_shutdown()", context);
  }
  SSL_free(context->sslConn);
  context->sslConn = nullptr;
  // Gives up this connection's reference only; a shared client context stays in the list for
  // others.
  SSL_CTX_free(context->sslCtx);
  context->sslCtx = nullptr;
  context->established = false;
}

// The name goes with the block. The packed configuration is not touched here, as the context only
// points at it.
void SSLcloseVORNconnect(SSLcontext* context) {
  if (context == nullptr) return;
  SSLclose(context);
  std::free(context);
}

int vorn_clock_gettime_monotonic(struct timespec* now) {
  struct timespec local;
  return clock_gettime(CLOCK_MONOTONIC, now ? now : &local);
}

long vorn_clock_gettime_monotonic_100(struct timespec* now) {
  struct timespec local;
  struct timespec* target = now ? now : &local;
  if (vorn_clock_gettime_monotonic(target) != 0) return 60000;
  // 12 s and 345000000 ns give 1200 + 34 = 1234; the rest of a hundredth is dropped.
  return static_cast<long>(target->tv_sec) * 100 + target->tv_nsec / 10000000;
}
