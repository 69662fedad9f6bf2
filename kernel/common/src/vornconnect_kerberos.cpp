// Kerberos 5 through GSS-API (security levels 1 to 9): credentials from a user
// name and password, the client's context exchange, wrapped sends and
// unwrapped receives, sockets the caller connected itself, principal names and
// the default realm.
//
// GSS-API is loaded at run time (libgssapi_krb5.so.2) into the table `gss`, so
// the library runs on machines without Kerberos as long as nobody asks for it.

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "vornconnect_internal.h"

// Protects traffic on a connected socket with Kerberos, reaching GSS-API through this table, which
// load_gssapi fills once per process. A client loads the library, acquires credentials and runs
// s_establish_context, which trades tokens until the mechanism is satisfied; only then have
// kerberosSend and kerberosRecv a context to work with. Tokens travel as a four-byte length
// followed by the data. Reasons for failures land in the handle or in the thread's text, and
// keepHandleText moves them from the first to the second before a handle is closed. Principal
// names and the default realm are worked out without the table.
VORNconnectGssTable gss = {};

namespace vornconnect {

namespace {

unsigned char kerberosMechBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
unsigned char principalNameBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02, 0x01};
unsigned char userNameBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};

// A descriptor holds just a length and a pointer, so the byte arrays must live as long as it does;
// sizeof keeps the length in step with the bytes.
gss_OID_desc mechOidKerberosDesc = {sizeof kerberosMechBytes, kerberosMechBytes};
gss_OID_desc nameOidDesc = {sizeof principalNameBytes, principalNameBytes};
gss_OID_desc gssUserNameOidDesc = {sizeof userNameBytes, userNameBytes};
// A set of one, which limits the acquired credential to the Kerberos mechanism.
gss_OID_set_desc mechOidSetDesc = {1, &mechOidKerberosDesc};

}  // namespace

// 1.2.840.113554.1.2.2, the Kerberos 5 mechanism.
const gss_OID mechOidKerberos = &mechOidKerberosDesc;
// 1.2.840.113554.1.2.2.1, a Kerberos principal name (the target service).
const gss_OID nameOid = &nameOidDesc;
// 1.2.840.113554.1.2.1.1, a user name (the client).
const gss_OID gssUserNameOid = &gssUserNameOidDesc;
const gss_OID_set mechOidSet = &mechOidSetDesc;

namespace {

// 2 + 4 + 16 + 32; sequence checking (8) is not requested.
constexpr int REQUESTED_FLAGS = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;  // 54
// The target service when the handle names no principal.
constexpr const char* DEFAULT_SERVICE = "dravo";
constexpr const char* GSS_LIBRARY = "libgssapi_krb5.so.2";

// Serialises loading, so that the table is filled by one thread at a time.
std::mutex loadMutex;
// Set with release order after the table is written; a thread that reads true with acquire order
// therefore sees a complete table.
std::atomic<bool> gssLoaded{false};

// Remembers only the first name that is missing, so the loader can run through its lookups and
// test once at the end.
template <typename Entry>
bool findEntry(void* library, const char* name, Entry& entry, const char*& missing) {
  entry = reinterpret_cast<Entry>(dlsym(library, name));
  if (entry == nullptr && missing == nullptr) missing = name;
  return entry != nullptr;
}

// The library exports its name types as variables that hold an OID pointer.
gss_OID findNameType(void* library, const char* name, const char*& missing) {
  // dlsym gives the address of the variable, not its value, hence the extra indirection.
  auto* slot = static_cast<gss_OID*>(dlsym(library, name));
  if ((slot == nullptr || *slot == nullptr) && missing == nullptr) missing = name;
  return slot ? *slot : nullptr;
}

// Memory handed out by the GSS library must go back through it, not through free. An empty buffer
// returns before the table is touched, and the reset below makes a second call do nothing.
void releaseBuffer(gss_buffer_desc& buffer) {
  if (buffer.value == nullptr && buffer.length == 0) return;
  OM_uint32 minor = 0;
  gss.release_buffer(&minor, &buffer);
  buffer.value = nullptr;
  buffer.length = 0;
}

void releaseName(gss_name_t& name) {
  if (name == GSS_C_NO_NAME) return;
  OM_uint32 minor = 0;
  gss.release_name(&minor, &name);
  name = GSS_C_NO_NAME;
}

// Resetting the context also makes later sends and receives refuse to work, as both test for it.
void deleteContext(VORNconnectHandle* handle) {
  if (handle->context == GSS_C_NO_CONTEXT) return;
  OM_uint32 minor = 0;
  gss.delete_sec_context(&minor, &handle->context, GSS_C_NO_BUFFER);
  handle->context = GSS_C_NO_CONTEXT;
}

// `out` must already be terminated, since the end is found with strlen. The text is a counted
// buffer that need not end in a NUL, so both the length and a NUL stop the copy.
void appendTo(char* out, size_t size, const char* text, size_t length) {
  size_t used = std::strlen(out);
  for (size_t i = 0; i < length && text[i] != '\0' && used + 1 < size; ++i) out[used++] = text[i];
  out[used] = '\0';
}

void appendTo(char* out, size_t size, const char* text) { appendTo(out, size, text, std::strlen(text)); }

// The display texts of one status, each after a line feed.
void appendStatusTexts(char* out, size_t size, OM_uint32 status, int kind) {
  // GSS-API keeps its place in the listing here: it starts at 0, and a non-zero value after a call
  // means that another text follows.
  OM_uint32 context = 0;
  // A well-behaved library ends the listing; a broken one must not loop forever.
  for (int round = 0; round < 32; ++round) {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major = gss.display_status(&minor, status, kind, mechOidKerberos, &context, &text);
    if (GSS_ERROR(major)) {
      appendTo(out, size, "\n");
      appendTo(out, size, "ngss_display_status() returned error");
      return;
    }
    if (text.length == 0 || text.value == nullptr) {
      releaseBuffer(text);
      appendTo(out, size, "\n");
      appendTo(out, size, "gss_display_status() returned nothing");
      return;
    }
    appendTo(out, size, "\n");
    // At most 255 characters of one text are taken, so a long one cannot crowd out those that
    // follow.
    appendTo(out, size, static_cast<const char*>(text.value), text.length < 255 ? text.length : 255);
    releaseBuffer(text);
    if (context == 0) return;
  }
}

// "where, maj_stat = .., min_stat = .." and the texts of both statuses.
void composeGssError(char* out, size_t size, const char* where, OM_uint32 major, OM_uint32 minor) {
  char head[256];
  std::snprintf(head, sizeof head, "%s, maj_stat = %x, min_stat = %x", where ? where : "", major, minor);
  // Starts the text afresh and terminates it, which the appending helpers rely on. The thread's
  // own error state stays untouched, unlike in record_gsserror.
  joinText(out, size, {head});
  if (major != 0) appendStatusTexts(out, size, major, GSS_C_GSS_CODE);
  if (minor != 0) appendStatusTexts(out, size, minor, GSS_C_MECH_CODE);
}

// A failure's text without GSS statuses, in the library-wide text, traced as
// record_gsserror traces its own.
void recordArgumentError(const char* where) {
  // Zeros take the place of the statuses, so the text has the same shape as a GSS failure. The
  // code is left alone here; callers set it afterwards.
  char text[256];
  std::snprintf(text, sizeof text, "%s, maj_stat = %x, min_stat = %x", where, 0u, 0u);
  setError(text, 0, false);
  vornconnect_tracelog(3, "record_gsserror():  %s\n", text);
}

// Reads and writes of the context exchange leave their reasons in the
// handle's own text; a failing connect closes the handle, so the reason moves
// to the library-wide text, after the line that says what failed.
void keepHandleText(VORNconnectHandle* handle) {
  if (handle->errorText == nullptr) return;
  const size_t used = std::strlen(VORNconnectErrorArray);
  // The separator is needed only when a text is already there.
  if (used > 0) appendTo(VORNconnectErrorArray, sizeof VORNconnectErrorArray, "\n");
  appendTo(VORNconnectErrorArray, sizeof VORNconnectErrorArray, handle->errorText);
  std::free(handle->errorText);
  // Without the null, closing the handle would meet a pointer already freed.
  handle->errorText = nullptr;
  // The first code wins; the handle's code fills in only when none was recorded.
  if (dwConnectionError == 0 && handle->error != 0) dwConnectionError = handle->error;
}

void takeSocket(VORNconnectHandle* handle, int socket) {
  handle->sockfd[0] = socket;
  const int flags = fcntl(socket, F_GETFL, 0);
  // Added to the flags already set, so the socket's other modes survive.
  if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  const int one = 1;
  // send_token writes a token's length and its data separately; Nagle's algorithm could hold the
  // second write back until the first is acknowledged.
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Converts ASCII letters only and ignores the locale, so a principal comes out the same on
// differently configured machines.
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Reads the length, then the data, into a buffer that the record keeps for later tokens. It only
// grows: after a token of 100 bytes, one of 40 reuses the block.
int receiveToken(VORNconnectHandle* handle, VORNconnectToken* record, uint32_t limit) {
  // Cleared first, so that a value found after -1 belongs to this call; kerberosRecv depends on
  // that.
  handle->error = 0;
  unsigned char header[4];
  const int got = read_all(handle, header, 4, false);
  vornconnect_tracelog(1, "recv_token:  read_all(%d) returned %d\n", 4, got);
  if (got != 4) {
    vornconnect_tracelog(5, "receive_token() could not receive token length, received %d bytes\n", got);
    return -1;
  }
  // Bytes 00 00 01 02 give 258. Widening before the shift keeps a first byte of 0x80 or more out
  // of an int's sign bit.
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                          uint32_t{header[3]};
  vornconnect_tracelog(3, "receive_token():  tok->buf.length = %d\n", static_cast<int>(length));
  // A token refused below must not leave the previous one's length in the record.
  record->length = 0;
  // The length comes from the peer: it never decides an allocation on its own.
  if (length > limit) {
    char text[160];
    std::snprintf(text, sizeof text, "Kerberos token of %u bytes from the peer exceeds the limit of %u bytes.",
                  length, limit);
    vornconnect_tracelog(5, "%s\n", text);
    handle->error = EMSGSIZE;
    AppendError(text, EMSGSIZE, handle);
    return -1;
  }
  if (length > record->capacity) {
    auto* fresh = static_cast<unsigned char*>(std::malloc(length));
    if (fresh == nullptr) {
      dwConnectionError = 12;
      handle->error = 12;
      AppendError("Cannot allocate memory for a Kerberos token.", 12, handle);
      return -1;
    }
    // The old block goes only after the new one exists, so the record stays usable when the
    // allocation fails. Its content is not needed, so there is nothing to copy.
    std::free(record->buffer);
    record->buffer = fresh;
    record->capacity = length;
  }
  record->length = length;
  // An empty token is a success, and the buffer may still be null when no earlier token needed
  // one.
  if (length == 0) return 0;
  // The cast is lossless because the limits in use, 1 MiB and 64 MiB, fit into an int.
  const int data = read_all(handle, record->buffer, static_cast<int>(length), false);
  if (data != static_cast<int>(length)) {
    vornconnect_tracelog(5, "receive_token() could not receive data, received %d bytes\n", data);
    // A half-read token is dropped. Setting the capacity to 0 makes the next token allocate
    // instead of writing through the null pointer.
    std::free(record->buffer);
    record->buffer = nullptr;
    record->capacity = 0;
    record->length = 0;
    return -1;
  }
  return 0;
}

int send_token(VORNconnectHandle* handle, const void* bytes, size_t length) {
  // write_all counts in int; the bound also makes the conversion to 32 bits below lossless.
  if (length > static_cast<size_t>(INT_MAX)) {
    AppendError("Kerberos token too long to send.", EMSGSIZE, handle);
    return -1;
  }
  const auto n = static_cast<uint32_t>(length);
  // Most significant byte first, as receiveToken reads it: 258 becomes 00 00 01 02.
  const unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  int wrote = write_all(handle, header, 4);
  // Data must not follow an incomplete length, or the peer would take data bytes for part of it.
  if (wrote != 4) {
    vornconnect_tracelog(5, "write_all() could not write length field in send_token(), wrote %d characters\n", wrote);
    return -1;
  }
  wrote = write_all(handle, bytes, static_cast<int>(n));
  if (wrote != static_cast<int>(n)) {
    vornconnect_tracelog(5, "write_all() could not write data in send_token(), wrote %d characters\n", wrote);
    return -1;
  }
  return 0;
}

int s_AcquireCredentials(VORNconnectHandle* handle, const char* user, const char* password, const char*) {
  // A credential already in the handle is kept, and user and password are then not looked at.
  if (handle->credential != GSS_C_NO_CREDENTIAL) return 1;
  if (user == nullptr) return 1;  // the context takes the process's default credentials
  // An empty name is an error, whereas null above chooses the default credentials.
  if (user[0] == '\0') {
    recordArgumentError("Bad username/password/keytable arguments");
    dwConnectionError = 1;
    return 0;
  }
  if (password == nullptr || password[0] == '\0') {
    recordArgumentError("Password argument required");
    dwConnectionError = 1;
    return 0;
  }
  OM_uint32 minor = 0;
  // GSS buffers are counted, so the length leaves out the NUL.
  gss_buffer_desc userText = {std::strlen(user), const_cast<char*>(user)};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = gss.import_name(&minor, &userText, gssUserNameOid, &name);
  if (GSS_ERROR(major)) {
    record_gsserror("in gss_import_name()", major, minor);
    dwConnectionError = 1;
    return 0;
  }
  // The password is handed over in place: no copy of it is made here.
  gss_buffer_desc secret = {std::strlen(password), const_cast<char*>(password)};
  major = gss.acquire_cred(&minor, name, &secret, GSS_C_INDEFINITE, mechOidSet, GSS_C_INITIATE, &handle->credential,
                           nullptr, nullptr);
  // Released before the status is tested, so that success and failure are both covered.
  releaseName(name);
  if (GSS_ERROR(major)) {
    // Makes sure that closing the handle does not try to release what a failed call left here.
    handle->credential = GSS_C_NO_CREDENTIAL;
    record_gsserror("in gss_acquire_cred_with_password()", major, minor);
    // Replaces the GSS status that record_gsserror has just stored, so callers see the same code 1
    // for each failure here.
    dwConnectionError = 1;
    return 0;
  }
  return 1;
}

bool kerberosLoad(char* text, int size) { return load_gssapi(text, size) == 1; }

bool kerberosAcquire(VORNconnectHandle* handle, const char* user, const char* password, const char* authority) {
  return s_AcquireCredentials(handle, user, password, authority) == 1;
}

bool kerberosEstablish(VORNconnectHandle* handle) { return s_establish_context(handle) == 1; }

// Wraps the whole message into one token and sends it; 1 means that all of it was written. The
// other levels ask for integrity protection only.
int kerberosSend(VORNconnectHandle* handle, const void* bytes, int length) {
  const bool confidential = handle->securityLevel == SECURITY_LEVEL_KERBEROS_ENCRYPTION;
  if (handle->context == GSS_C_NO_CONTEXT) {
    AppendError("No Kerberos security context on this connection.", 0, handle);
    vornconnect_tracelog(5, "VORNconnectSend() failed.");
    return 0;
  }
  OM_uint32 minor = 0;
  gss_buffer_desc input = {static_cast<size_t>(length), const_cast<void*>(bytes)};
  gss_buffer_desc wrapped = GSS_C_EMPTY_BUFFER;
  int confState = 0;
  const OM_uint32 major =
      gss.wrap(&minor, handle->context, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &input, &confState, &wrapped);
  // gss_wrap may succeed without encrypting and tells so in confState. At the encryption level
  // such a token is not sent.
  if (major == GSS_S_COMPLETE && (!confidential || confState)) {
    // A code left over from an earlier call must not be taken for the result of this send.
    handle->error = 0;
    const int sent = send_token(handle, wrapped.value, wrapped.length);
    releaseBuffer(wrapped);
    if (sent == 0) {
      vornconnect_tracelog(3, "VORNconnectSend() succeeded");
      return 1;
    }
  } else {
    releaseBuffer(wrapped);
    char text[2048] = "";
    if (major != GSS_S_COMPLETE)
      composeGssError(text, sizeof text, "Cannot wrap message:  ", major, minor);
    else
      joinText(text, sizeof text, {"Cannot wrap message with confidentiality."});
    // The error argument of 0 leaves the thread's code unchanged; only the handle's text is set.
    AppendError(text, 0, handle);
  }
  vornconnect_tracelog(5, "VORNconnectSend() failed.");
  return 0;
}

// Returns 0 with the count in rdlen, otherwise an error value. Full mode collects messages until
// `length` bytes are there, while partial mode stops after the first message or after kept bytes.
// Asking for 100 bytes with messages of 60 takes 60, then 40, and keeps 20 as surplus for the next
// call.
int kerberosRecv(VORNconnectHandle* handle, void* buffer, int length) {
  auto* out = static_cast<unsigned char*>(buffer);
  const bool partial = (handle->mode & VORNCONNECT_MODE_PARTIAL) != 0;
  int delivered = 0;
  bool done = false;
  if (handle->surplusLength > 0) {
    // The surplus points into the unwrapped message, so that buffer must stay allocated while
    // bytes remain.
    if (handle->surplusLength > length) {
      std::memcpy(out, handle->surplus, static_cast<size_t>(length));
      handle->surplus += length;
      handle->surplusLength -= length;
      delivered = length;
      done = true;
    } else {
      delivered = handle->surplusLength;
      std::memcpy(out, handle->surplus, static_cast<size_t>(delivered));
      handle->surplus = nullptr;
      handle->surplusLength = 0;
      // The last kept bytes are copied out, so the message behind them can go.
      releaseBuffer(handle->unwrapped);
      // Partial mode returns with the kept bytes alone instead of waiting on the socket for more.
      done = delivered == length || partial;
    }
  }
  while (!done) {
    if (receiveToken(handle, &handle->token, KERBEROS_MESSAGE_TOKEN_LIMIT) != 0) {
      vornconnect_tracelog(1, "VORNconnectRecv() returning pc->error=%d at reterr:\n", handle->error);
      // -2 reports a failure that left no code. Bytes already copied in this call are not entered
      // in rdlen.
      return handle->error != 0 ? handle->error : -2;
    }
    // An empty token that comes before any buffer was allocated ends a partial receive with
    // nothing delivered.
    if (partial && handle->token.capacity == 0) break;
    if (handle->context == GSS_C_NO_CONTEXT) {
      handle->token.length = 0;
      AppendError("No Kerberos security context on this connection.", 0, handle);
      return -2;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc input = {handle->token.length, handle->token.buffer};
    int confState = 0;
    // Anything but a clean result is refused, also a duplicate or an old
    // token (reported as supplementary bits only): a replay is not news.
    const OM_uint32 major = gss.unwrap(&minor, handle->context, &input, &handle->unwrapped, &confState, nullptr);
    // Marks the token as used; its buffer stays for the next one.
    handle->token.length = 0;
    if (major != GSS_S_COMPLETE) {
      releaseBuffer(handle->unwrapped);
      handle->error = static_cast<int32_t>(major);
      char text[2048] = "";
      composeGssError(text, sizeof text, "Cannot unwrap message:  ", major, minor);
      AppendError(text, 0, handle);
      vornconnect_tracelog(1, "VORNconnectRecv() returning pc->error=%d at reterr:\n", handle->error);
      return handle->error;
    }
    // A peer may send a message that is only integrity-protected. At the encryption level it is
    // refused before any of its bytes reach the caller.
    if (handle->securityLevel == SECURITY_LEVEL_KERBEROS_ENCRYPTION && !confState) {
      releaseBuffer(handle->unwrapped);
      handle->error = 0;
      AppendError("Message received without confidentiality at security level 3.", 0, handle);
      vornconnect_tracelog(1, "VORNconnectRecv() returning pc->error=%d at reterr:\n", handle->error);
      return -2;
    }
    const size_t want = static_cast<size_t>(length - delivered);
    const size_t have = handle->unwrapped.length;
    if (have <= want) {
      // An empty message may have a null value pointer, which memcpy must not be given.
      if (have > 0) std::memcpy(out + delivered, handle->unwrapped.value, have);
      delivered += static_cast<int>(have);
      releaseBuffer(handle->unwrapped);
    } else {
      std::memcpy(out + delivered, handle->unwrapped.value, want);
      // With 40 bytes wanted and 60 there, the surplus starts at offset 40 and is 20 bytes long.
      // The message is not released here because the surplus points into it.
      handle->surplus = static_cast<unsigned char*>(handle->unwrapped.value) + want;
      handle->surplusLength = static_cast<int32_t>(have - want);
      delivered = length;
    }
    // In full mode an empty message changes nothing, and the loop reads the next token.
    done = partial || delivered == length;
  }
  handle->rdlen = delivered;
  traceData(handle, delivered, out);
  return 0;
}

void kerberosRelease(VORNconnectHandle* handle) {
  // Without a loaded library the table holds null pointers, and no handle can own GSS objects.
  if (!gssLoaded.load(std::memory_order_acquire)) return;
  if (handle->credential != GSS_C_NO_CREDENTIAL) {
    OM_uint32 minor = 0;
    gss.release_cred(&minor, &handle->credential);
    handle->credential = GSS_C_NO_CREDENTIAL;
  }
  deleteContext(handle);
  releaseBuffer(handle->unwrapped);
  // The surplus pointed into the buffer just released.
  handle->surplus = nullptr;
  handle->surplusLength = 0;
}

}  // namespace vornconnect

using namespace vornconnect;

// Fills the table once and returns 1, or 0 with a reason in `text`. A failure is not remembered,
// so a later call tries again.
int load_gssapi(char* text, int size) {
  if (gssLoaded.load(std::memory_order_acquire)) return 1;
  std::lock_guard<std::mutex> lock(loadMutex);
  // Another thread may have finished loading while this one waited. The mutex already orders the
  // accesses, so a relaxed read is enough.
  if (gssLoaded.load(std::memory_order_relaxed)) return 1;
  auto fail = [&](const char* reason, const char* detail) {
    if (text != nullptr && size > 0)
      std::snprintf(text, static_cast<size_t>(size), "%s%s%s", reason, detail ? detail : "", detail ? "." : "");
    return 0;
  };
  // Never closed: the table points into it for the life of the process.
  void* library = dlopen(GSS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return fail("Kerberos is not available: cannot load the GSS-API library: ", why ? why : GSS_LIBRARY);
  }
  // Filled locally first, so a library that lacks an entry leaves the shared table untouched.
  VORNconnectGssTable table = {};
  const char* missing = nullptr;
  findEntry(library, "gss_init_sec_context", table.init_sec_context, missing);
  findEntry(library, "gss_acquire_cred_with_password", table.acquire_cred, missing);
  findEntry(library, "gss_display_name", table.display_name, missing);
  findEntry(library, "gss_display_status", table.display_status, missing);
  findEntry(library, "gss_unwrap", table.unwrap, missing);
  findEntry(library, "gss_delete_sec_context", table.delete_sec_context, missing);
  findEntry(library, "gss_release_buffer", table.release_buffer, missing);
  findEntry(library, "gss_import_name", table.import_name, missing);
  findEntry(library, "gss_wrap", table.wrap, missing);
  findEntry(library, "gss_release_name", table.release_name, missing);
  findEntry(library, "gss_release_cred", table.release_cred, missing);
  findEntry(library, "gss_accept_sec_context", table.accept_sec_context, missing);
  table.host_based_service_name_type = findNameType(library, "GSS_C_NT_HOSTBASED_SERVICE", missing);
  table.user_name_type = findNameType(library, "GSS_C_NT_USER_NAME", missing);
  if (missing != nullptr) {
    // Closing is possible only here, as nothing outside this function points into the library yet.
    dlclose(library);
    return fail("Kerberos is not available: the GSS-API library lacks ", missing);
  }
  gss = table;
  // Must follow the copy: readers take this flag as proof that the table is complete.
  gssLoaded.store(true, std::memory_order_release);
  return 1;
}

// Extends the thread's text rather than replacing it. The table must be loaded, since the texts
// come from it.
void record_1gsserror(OM_uint32 status, int kind) {
  appendStatusTexts(VORNconnectErrorArray, sizeof VORNconnectErrorArray, status, kind);
}

void record_gsserror(const char* where, OM_uint32 major, OM_uint32 minor) {
  char head[256];
  std::snprintf(head, sizeof head, "%s, maj_stat = %x, min_stat = %x", where ? where : "", major, minor);
  // Starts a new text but leaves the code to the statuses below.
  setError(head, 0, false);
  if (major != 0) {
    record_1gsserror(major, GSS_C_GSS_CODE);
    dwConnectionError = static_cast<int>(major);
  }
  if (minor != 0) {
    record_1gsserror(minor, GSS_C_MECH_CODE);
    // The minor status wins when both are set; with both 0 the earlier code remains.
    dwConnectionError = static_cast<int>(minor);
  }
  vornconnect_tracelog(3, "record_gsserror():  %s\n", VORNconnectErrorArray);
}

int recv_token(VORNconnectHandle* handle, VORNconnectToken* record) {
  if (handle == nullptr || record == nullptr) return -1;
  // Applies the larger limit, meant for wrapped messages, because it cannot tell which kind of
  // token is expected.
  return receiveToken(handle, record, KERBEROS_MESSAGE_TOKEN_LIMIT);
}

// Sends a preamble, then alternates between init_sec_context and the peer's tokens until the
// mechanism reports completion. Returns 1 with the context in the handle, or 0 with the context
// deleted and the reason in the thread's text.
int s_establish_context(VORNconnectHandle* handle) {
  if (handle == nullptr || !gssLoaded.load(std::memory_order_acquire)) return 0;
  // The first init_sec_context call creates the context and needs this value to know it.
  handle->context = GSS_C_NO_CONTEXT;
  const char* service = handle->principal ? handle->principal : DEFAULT_SERVICE;
  // Goes out ahead of the first token and carries the level in its last byte: level 3 sends 00 00
  // 7f 01 03.
  const unsigned char preamble[5] = {0x00, 0x00, 0x7f, 0x01, static_cast<unsigned char>(handle->securityLevel)};
  if (write_all(handle, preamble, sizeof preamble) != static_cast<int>(sizeof preamble)) {
    keepHandleText(handle);
    return 0;
  }
  OM_uint32 minor = 0;
  gss_buffer_desc serviceText = {std::strlen(service), const_cast<char*>(service)};
  gss_name_t target = GSS_C_NO_NAME;
  OM_uint32 major = gss.import_name(&minor, &serviceText, nameOid, &target);
  // Returns directly, as there is no name, token or context to release yet.
  if (GSS_ERROR(major)) {
    record_gsserror("Cannot import name:  ", major, minor);
    return 0;
  }
  VORNconnectToken received = {0, 0, nullptr};
  bool first = true;
  // Ends the exchange on its later exits: the name and the token buffer go in each case, the
  // context only on failure.
  auto finish = [&](int result) {
    releaseName(target);
    std::free(received.buffer);
    if (result == 0) deleteContext(handle);
    return result;
  };
  for (;;) {
    gss_buffer_desc input = {received.length, received.buffer};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    // The first round has no token from the peer, so it passes no input. An empty credential in
    // the handle selects the process's default.
    major = gss.init_sec_context(&minor, handle->credential, &handle->context, target, mechOidKerberos,
                                 REQUESTED_FLAGS, 0, GSS_C_NO_CHANNEL_BINDINGS, first ? GSS_C_NO_BUFFER : &input,
                                 nullptr, &output, &handle->retFlags, nullptr);
    first = false;
    // Sent before the status is examined: the final round may still produce a token the peer waits
    // for, and a failing one may produce an error token.
    if (output.length != 0) {
      handle->error = 0;
      if (send_token(handle, output.value, output.length) != 0) {
        releaseBuffer(output);
        finish(0);
        record_gsserror("Cannot send output_token:  ", major, minor);
        // Has to come after record_gsserror, which replaces the thread's text; the handle's reason
        // is then added below it.
        keepHandleText(handle);
        return 0;
      }
      vornconnect_tracelog(1, "send_token succeeded in s_establish_context()\n");
    }
    releaseBuffer(output);
    // Only these two exact values go on; a status with supplementary bits added counts as a
    // failure too.
    if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
      finish(0);
      record_gsserror("Error initializing context:  ", major, minor);
      return 0;
    }
    vornconnect_tracelog(1, " maj_stat==GSS_S_COMPLETE || maj_stat==GSS_S_CONTINUE_NEEDED) s_establish_context()\n");
    if (major == GSS_S_COMPLETE) return finish(1);
    if (receiveToken(handle, &received, KERBEROS_CONTEXT_TOKEN_LIMIT) != 0) {
      finish(0);
      // The receive itself failed, not a GSS call, so a fixed 1 is passed as the major status.
      record_gsserror("Cannot receive next input token in s_establish_context:  ", 1, minor);
      keepHandleText(handle);
      return 0;
    }
    vornconnect_tracelog(
        1, " maj_stat==GSS_S_CONTINUE_NEEDED and recv_token succeeded) s_establish_context()\n");
  }
}

// Takes a socket the caller has connected and accepts only the plain and Kerberos levels. For the
// latter it loads the library, acquires credentials, takes the socket and establishes the context,
// in that order.
VORNconnectHandle* VORNconnectInitContext(int socket, struct timeval* timeout, int level, const char* user,
                                          const char* password, const char* authority, const char* principal) {
  vornconnect_tracelog(3, "VORNconnectInitContext(%x,%x,%d,%s,%s,%s,%s)\n", static_cast<unsigned>(socket),
                       ptrBits(timeout), level, user ? user : "no username", password ? "present" : "no password",
                       authority ? authority : "no authority", principal ? principal : "no principal");
  clearError();
  char text[512];
  if (level < SECURITY_LEVEL_NONE || level > SECURITY_LEVEL_KERBEROS_ENCRYPTION) {
    std::snprintf(text, sizeof text, "Invalid SecurityLevel argument value (%d).\n", level);
    // clearError has set the code to 0 and it stays so; VORNconnectGetErrorCode without a handle
    // then answers -1.
    setError(text, 0, false);
    return nullptr;
  }
  if (socket < 0) {
    std::snprintf(text, sizeof text, "Invalid socket argument value (%d).\n", socket);
    setError(text, 0, false);
    return nullptr;
  }
  VORNconnectHandle* handle = newHandle();
  if (handle == nullptr) {
    dwConnectionError = 12;
    return nullptr;
  }
  auto fail = [&]() -> VORNconnectHandle* {
    // The text must be moved before the close releases the handle that holds it.
    keepHandleText(handle);
    VORNconnectClose(handle);
    return nullptr;
  };
  if (principal != nullptr && (handle->principal = strdup(principal)) == nullptr) {
    dwConnectionError = 12;
    return fail();
  }
  handle->securityLevel = level;
  handle->context = GSS_C_NO_CONTEXT;
  handle->credential = GSS_C_NO_CREDENTIAL;
  handle->hasTimeLimit = timeout != nullptr;
  if (timeout) handle->timeLimit = *timeout;
  // A plain connection needs no exchange; user and password are not used.
  if (level == SECURITY_LEVEL_NONE) {
    takeSocket(handle, socket);
    return handle;
  }
  text[0] = '\0';
  if (!kerberosLoad(text, sizeof text)) {
    setError(text, 0, false);
    return fail();
  }
  if (!kerberosAcquire(handle, user, password, authority)) return fail();
  // The socket enters the handle only once the credentials are there, so an earlier failure closes
  // a handle that does not yet hold the caller's socket.
  takeSocket(handle, socket);
  if (!kerberosEstablish(handle)) return fail();
  return handle;
}

namespace {

// Canonical name of a host, with the fall-backs of the connect's resolver.
int canonicalName(const char* name, char* out, size_t size) {
  // Returns 0 with the name, or getaddrinfo's own code, which is not an errno value.
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME | AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* found = nullptr;
  int rc;
  // Up to three attempts: as a numeric address, which needs no name lookup, then as a host name in
  // any family, then as a host name in IPv6 only.
  while ((rc = getaddrinfo(name, nullptr, &hints, &found)) != 0) {
    if (hints.ai_flags & AI_NUMERICHOST)
      hints.ai_flags &= ~AI_NUMERICHOST;
    else if (hints.ai_family == AF_UNSPEC)
      hints.ai_family = AF_INET6;
    else
      return rc;
  }
  // getaddrinfo puts the canonical name in the first entry only.
  joinText(out, size, {found->ai_canonname ? found->ai_canonname : ""});
  freeaddrinfo(found);
  return 0;
}

}  // namespace

// Writes `out` only on success and returns 1; each failure returns 0 with a text.
int VORNconnectGeneratePrincipalName(char* out, const char* address, const char* serverType, const char* service,
                                     int size) {
  if (out == nullptr || address == nullptr || serverType == nullptr || service == nullptr) {
    setError("Missing argument to VORNconnectGeneratePrincipalName()", 0, false);
    return 0;
  }
  char local[1089];
  const char* name = address;
  // A loopback name says nothing about the host a principal belongs to, so the machine's own name
  // is resolved instead. The comparison is exact: "Localhost" is not replaced.
  if (std::strcmp(address, "127.0.0.1") == 0 || std::strcmp(address, "localhost") == 0 ||
      std::strcmp(address, "LOCALHOST") == 0) {
    if (gethostname(local, sizeof local - 1) != 0) {
      setError("Could not resolve input IPAddress argument to FQDN.", errno);
      return 0;
    }
    // gethostname need not terminate a name it had to cut.
    local[sizeof local - 1] = '\0';
    name = local;
  }
  char fqdn[1089];
  const int rc = canonicalName(name, fqdn, sizeof fqdn);
  if (rc != 0) {
    char text[2048];
    std::snprintf(text, sizeof text,
                  "Could not resolve input IPAddress argument to FQDN with getaddrinfo(%s, %s, %s, %s), reason = %s.\n",
                  name, "", "AF_UNSPEC", "AI_CANONNAME", gai_strerror(rc));
    text[511] = '\0';
    // Passed with 0 because errorDescription explains errno numbers and would give a wrong reason
    // for a getaddrinfo code. The code is stored separately below.
    setError(text, 0, false);
    dwConnectionError = rc;
    vornconnect_tracelog(5, "%s", text);
    return 0;
  }
  std::string composed;
  // Only the first character decides, so "10" is treated like "1".
  switch (serverType[0]) {
    case '1':
    case '2':
      // Service "Dravo" on host "Host1.site" gives "dravo/host1.site".
      composed = std::string(service) + "/" + fqdn;
      for (char& c : composed) c = asciiLower(c);
      break;
    case '0': {
      // Takes the host name up to its first dot: service "Dravo" on "host1.site" gives
      // "dravoHOST1".
      std::string shortName(fqdn, std::strcspn(fqdn, "."));
      for (char& c : shortName) c = asciiUpper(c);
      std::string lowered(service);
      for (char& c : lowered) c = asciiLower(c);
      composed = lowered + shortName;
      break;
    }
    default:
      setError("Invalid ServerType argument value to GeneratePrincipalName()", 0, false);
      return 0;
  }
  // The added 1 is for the NUL. A negative size must be caught first, as the cast would make it
  // huge.
  if (size <= 0 || composed.size() + 1 > static_cast<size_t>(size)) {
    setError("OutName buffer size too small.", 0, false);
    return 0;
  }
  std::memcpy(out, composed.c_str(), composed.size() + 1);
  return 1;
}

namespace {

// The default realm named in one configuration file: false when the file
// names none; true with the realm, or with an empty text for the placeholder.
bool realmIn(const char* path, std::string& realm) {
  FILE* in = std::fopen(path, "r");
  if (in == nullptr) return false;
  bool found = false;
  bool inSection = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, in) != nullptr) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') {
      line[--length] = '\0';
    } else if (!std::feof(in)) {
      // Over-long line: its rest is no line of its own.
      int c;
      while ((c = std::fgetc(in)) != EOF && c != '\n') {
      }
    }
    // Lets a file with carriage returns before its line feeds read like any other.
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    const char* first = line + std::strspn(line, " \t");
    if (*first == '#' || *first == ';') continue;  // comments never name the realm
    if (!inSection) {
      const char* open = std::strchr(line, '[');
      const char* close = open ? std::strchr(open + 1, ']') : nullptr;
      // The text between the brackets must match in full and in case, but the header may stand
      // anywhere in its line.
      if (close && static_cast<size_t>(close - open - 1) == std::strlen("libdefaults") &&
          std::strncmp(open + 1, "libdefaults", static_cast<size_t>(close - open - 1)) == 0)
        inSection = true;
      continue;
    }
    // Any "[" ends the section, even one inside a value; what follows is not searched.
    if (std::strchr(line, '[') != nullptr) break;
    // The first "d" of the line must begin the key, so blanks may stand before it.
    const char* d = std::strchr(line, 'd');
    if (d == nullptr || std::strncmp(d, "default_realm", 13) != 0) continue;
    // Refuses longer keys such as "default_realms". The 13 characters before have matched, so
    // d[13] is at worst the NUL.
    if (d[13] != '=' && d[13] != ' ' && d[13] != '\t') continue;
    const char* equals = std::strchr(d + 13, '=');
    if (equals == nullptr) continue;
    // Blanks on both sides go: "default_realm =  SITE.ORG " yields "SITE.ORG".
    std::string text(equals + 1 + std::strspn(equals + 1, " \t"));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    // A key without a value does not count, and the search goes on.
    if (text.empty()) continue;
    // The placeholder counts as found, so files later in the list are not consulted.
    realm = text == "___default_realm___" ? "" : text;
    found = true;
  }
  std::fclose(in);
  return found;
}

}  // namespace

// Returns a copy that the caller frees, or null when no realm is configured.
char* k5_get_default_realm() {
  // KRB5_CONFIG names the files the Kerberos library itself reads, in order.
  const char* list = std::getenv("KRB5_CONFIG");
  std::string files = list && list[0] ? list : "/etc/krb5.conf";
  size_t start = 0;
  // For "a:b" the pieces start at 0 and 2, and the next start, 4, lies beyond the length 3 and
  // ends the loop. Empty pieces are skipped.
  while (start <= files.size()) {
    size_t end = files.find(':', start);
    if (end == std::string::npos) end = files.size();
    const std::string path = files.substr(start, end - start);
    std::string realm;
    // The first file that names a realm decides; an empty text, left by the placeholder, becomes
    // null.
    if (!path.empty() && realmIn(path.c_str(), realm)) return realm.empty() ? nullptr : strdup(realm.c_str());
    start = end + 1;
  }
  return nullptr;
}
