// Configuration files of named sections: TLS configurations and server definitions.

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vornconnect_internal.h"

namespace vornconnect {

namespace {

// Looks up one bracketed section in a text file and turns it into a TLS record or into a server
// definition that is then used to connect. Both readers follow the same path: FindSection leaves
// the stream just behind the header, GetLine delivers filtered lines, skipped drops blanks and
// comments, and splitKey cuts the key from its value. A section has no end mark of its own;
// reading stops at the first key that is not known, which includes the next header. TLS records
// own separately allocated fields and must go back through freeVORNconnectSSLconfig.
constexpr int LINE_SIZE = 256;

// Ties a key text to the record member it fills, so that reading and freeing walk the same table.
// A member filled from a file needs an entry here to be freed as well.
struct KeyField {
  const char* key;
  char* VORNconnectSSLconfig::*field;
};

// CApath is not a key: a file-based configuration has no CA directory.
constexpr KeyField SSL_KEYS[] = {
    {"Protocols", &VORNconnectSSLconfig::Protocols},       {"TLSMinVersion", &VORNconnectSSLconfig::TLSMinVersion},
    {"TLSMaxVersion", &VORNconnectSSLconfig::TLSMaxVersion}, {"KeyType", &VORNconnectSSLconfig::KeyType},
    {"VerifyPeer", &VORNconnectSSLconfig::VerifyPeer},     {"VerifyDepth", &VORNconnectSSLconfig::VerifyDepth},
    {"VerifyHost", &VORNconnectSSLconfig::VerifyHost},     {"CipherList", &VORNconnectSSLconfig::CipherList},
    {"Ciphersuites", &VORNconnectSSLconfig::Ciphersuites}, {"Password", &VORNconnectSSLconfig::Password},
    {"CertFile", &VORNconnectSSLconfig::CertFile},         {"KeyFile", &VORNconnectSSLconfig::KeyFile},
    {"CAfile", &VORNconnectSSLconfig::CAfile},             {"Role", &VORNconnectSSLconfig::Role}};

// Only the first character counts. GetLine has already dropped tabs, so a tab before "#" still
// gives a comment, but a space before it makes the line a key.
bool skipped(const char* line) { return line[0] == '\0' || line[0] == '#' || line[0] == ';'; }

// Splits "key=value" in place; a line without "=" is a key with an empty value.
const char* splitKey(char* line) {
  // Only the first "=" splits: "CipherList=A=B" gives the value "A=B". Spaces are not trimmed, so
  // "Port =5" yields the key "Port " and matches nothing.
  char* equals = std::strchr(line, '=');
  if (equals == nullptr) return "";
  *equals = '\0';
  // The value points into the line buffer and is valid only until the next GetLine call.
  return equals + 1;
}

// The wipe measures the text with strlen, so it has to come before the free. The null left behind
// makes a second call harmless.
void releaseText(char*& text, bool secret) {
  if (text != nullptr && secret) OPENSSL_cleanse(text, std::strlen(text));
  std::free(text);
  text = nullptr;
}

// The defaults stand for keys the section leaves out. Array sizes include the NUL, so an address
// has at most 63 characters.
struct ServerDefinition {
  char address[64] = "";
  char port[32] = "";
  // Both keys write here, so the later one in the section wins.
  char value[128] = "";  // ServicePrincipalName or SSLConfig
  int level = 0;
  // Kept apart from level, which is 0 both for a missing level and for one that could not be read.
  bool levelValid = true;
};

// Done also covers a section that ended at an unknown key or at the end of the file.
enum class Read { Done, TooLong };

// Expects the stream just behind the section header and leaves it open for the caller to close.
Read readServerDefinition(FILE* stream, ServerDefinition& definition) {
  char line[LINE_SIZE];
  while (GetLine(stream, line, sizeof line) != nullptr) {
    if (skipped(line)) continue;
    const char* value = splitKey(line);
    const size_t length = std::strlen(value);
    auto store = [&](char* out, size_t size) {
      // The length excludes the NUL, hence ">=": 63 characters fit into address[64], while 64 are
      // refused rather than cut.
      if (length >= size) return false;
      std::memcpy(out, value, length + 1);
      return true;
    };
    if (strcasecmp(line, "Address") == 0) {
      if (!store(definition.address, sizeof definition.address)) return Read::TooLong;
    } else if (strcasecmp(line, "Port") == 0) {
      if (!store(definition.port, sizeof definition.port)) return Read::TooLong;
    } else if (strcasecmp(line, "ServicePrincipalName") == 0 || strcasecmp(line, "SSLConfig") == 0) {
      if (!store(definition.value, sizeof definition.value)) return Read::TooLong;
    } else if (strcasecmp(line, "ConnectionSecurityLevel") == 0) {
      int level = 0;
      const int parsed = parseNumber(value, &level);
      // A result of 0 (not set) is valid and means level 0; only -1 marks the definition as
      // unusable, which the caller turns into an error.
      definition.levelValid = parsed >= 0;
      definition.level = parsed == 1 ? level : 0;
    } else {
      // The next "[name]" header arrives here as a key without "=". A misspelt key ends the
      // section in the same way, and the lines after it are not read.
      break;
    }
  }
  return Read::Done;
}

void reportFileFailure(const char* text) {
  // Taken first, because the calls below may change errno.
  const int error = errno;
  setError(text, error);
  vornconnect_tracelog(5, "%s", text);
}

}  // namespace

// Expects fields that were allocated one by one; a packed record, whose fields point into one
// block, must not come here.
void freeVORNconnectSSLconfig(VORNconnectSSLconfig* record) {
  if (record == nullptr) return;
  for (const KeyField& key : SSL_KEYS) releaseText(record->*key.field, key.field == &VORNconnectSSLconfig::Password);
  std::free(record);
}

namespace {

// The configuration `name` from the file TQR_SSLconfigurations names; null with the text
// (led by `lead`) and code set.
VORNconnectSSLconfig* readNamedConfig(const char* name, const char* lead) {
  // Zeroed memory is required: GetSSLConfig releases a field's old text before storing a new one,
  // and the free function releases the same fields.
  auto* record = static_cast<VORNconnectSSLconfig*>(std::calloc(1, sizeof(VORNconnectSSLconfig)));
  if (record == nullptr) {
    dwConnectionError = 12;
    return nullptr;
  }
  const char* file = std::getenv("TQR_SSLconfigurations");
  // -2 extends GetSSLConfig's results 1, 0 and -1 with the case that no file is named at all.
  const int rc = file ? GetSSLConfig(file, name, record) : -2;
  if (rc == 1) return record;
  // Saved before the formatting and tracing below can change errno. A missing variable is no
  // system error, and 0 keeps the "Reason:" line out of the text.
  const int error = rc == -2 ? 0 : errno;
  char text[512];
  if (rc == -2)
    std::snprintf(text, sizeof text, "%sEnvironment variable 'TQR_SSLconfigurations' not defined\n.", lead);
  else if (rc == -1)
    std::snprintf(text, sizeof text, "%sCould not open SSL configuration file '%s'\n.", lead, file);
  else
    std::snprintf(text, sizeof text, "%sCould not read SSL configuration \"%s\" from File %s\n.", lead, name, file);
  setError(text, error);
  vornconnect_tracelog(5, "%s", text);
  freeVORNconnectSSLconfig(record);
  return nullptr;
}

}  // namespace

// At level 11 `last` points to a record, so printing it as text would read the structure's bytes.
const char* describeLast(int level, const void* last) {
  if (level == SECURITY_LEVEL_TLS_CONFIG) return "VORNconnectSSLconfig Structure";
  return last ? static_cast<const char*>(last) : "no principal";
}

void traceGivenConfig(int level, const void* last) {
  if (level != SECURITY_LEVEL_TLS_CONFIG || last == nullptr) return;
  traceConfig(3, "VORNconnectSSLconfig Structure = {", static_cast<const VORNconnectSSLconfig*>(last), false);
}

// At level 10 the result and fileRecord are the same pointer, so the caller frees through
// fileRecord alone. On the other path fileRecord is not written, so it must be null on entry.
const VORNconnectSSLconfig* chooseTlsConfig(int level, const void* last, bool listener, const char*& name,
                                            VORNconnectSSLconfig*& fileRecord) {
  name = "External";
  if (level != SECURITY_LEVEL_TLS_NAMED) {
    const auto* config = static_cast<const VORNconnectSSLconfig*>(last);
    if (config == nullptr) {
      setError("SSL requested but no valid configuration found.", 22);
      vornconnect_tracelog(5, "%s\n", "SSL requested but no valid configuration found.");
    }
    return config;
  }
  name = static_cast<const char*>(last);
  // Checked before any file is opened; name points to the caller's own text from here on.
  if (name == nullptr || name[0] == '\0') {
    setError("Server name not specified for SSL configuration.  The\n\"SSL Server Name\" property may be "
             "missing from DSN definition.\n",
             0);
    return nullptr;
  }
  fileRecord = readNamedConfig(name, listener ? "SSL requested but no valid configuration found. " : "");
  if (fileRecord == nullptr) return nullptr;
  traceConfig(2, "GetSSLConfig returned VORNconnectSSLconfig Structure = {", fileRecord, listener);
  return fileRecord;
}

}  // namespace vornconnect

using namespace vornconnect;

// Keeps printable ASCII only, so carriage returns and tabs vanish: "Port\t=5\r\n" becomes
// "Port=5". After a null result the buffer may be unterminated and must not be read.
char* GetLine(FILE* stream, char* buffer, int size) {
  if (stream == nullptr || buffer == nullptr || size <= 0) return nullptr;
  int kept = 0;
  for (;;) {
    const int c = std::getc(stream);
    if (c == EOF) return nullptr;  // also a last line without its line feed
    if (c == '\n') {
      buffer[kept] = '\0';
      return buffer;
    }
    if (c < 32 || c > 126) continue;
    // The line feed is tested earlier, so a line of exactly size - 1 kept characters still passes.
    // A longer one ends the reading just as the end of the file does.
    if (kept == size - 1) return nullptr;
    buffer[kept++] = static_cast<char>(c);
  }
}

// On success the stream stays open behind the header. On a miss it is closed here, so the caller
// must not close it again.
int FindSection(FILE* stream, const char* name) {
  char line[LINE_SIZE];
  const size_t nameLength = name ? std::strlen(name) : 0;
  while (GetLine(stream, line, sizeof line) != nullptr) {
    const size_t length = std::strlen(line);
    // The name "abc" needs a line of exactly five characters, "[abc]"; a trailing space prevents
    // the match. The length test also keeps line[length - 1] in range.
    if (name != nullptr && length == nameLength + 2 && line[0] == '[' && line[length - 1] == ']' &&
        strncasecmp(line + 1, name, nameLength) == 0)
      return 1;
  }
  if (stream != nullptr) std::fclose(stream);
  return 0;
}

int GetSSLConfig(const char* path, const char* name, VORNconnectSSLconfig* record) {
  // Callers report errno after a failure; clearing it keeps a code from earlier work out of their
  // text.
  errno = 0;
  if (path == nullptr || record == nullptr) return -1;
  FILE* stream = std::fopen(path, "r");
  if (stream == nullptr) return -1;
  if (!FindSection(stream, name)) return 0;
  char line[LINE_SIZE];
  while (GetLine(stream, line, sizeof line) != nullptr) {
    if (skipped(line)) continue;
    const char* value = splitKey(line);
    const KeyField* match = nullptr;
    for (const KeyField& key : SSL_KEYS)
      if (strcasecmp(line, key.key) == 0) match = &key;
    // Ends the section, usually at the next header, and still counts as success: the result is 1
    // even when no key was found.
    if (match == nullptr) break;
    char* copy = strdup(value);
    if (copy == nullptr) break;
    // splitKey has put a NUL where "=" stood, so only the key reaches the trace and a password's
    // value does not.
    vornconnect_tracelog(3, "VORNconnectSSLconfig %s", line);
    // A repeated key replaces the earlier value, which must be freed first.
    releaseText(record->*match->field, match->field == &VORNconnectSSLconfig::Password);
    record->*match->field = copy;
  }
  // The buffer may still hold the password's line. A plain memset before the return could be
  // optimised away.
  OPENSSL_cleanse(line, sizeof line);
  std::fclose(stream);
  return 1;
}

// Finds the server's section, then branches on its level: 10 loads a TLS section and connects with
// the record, while the other accepted levels pass the section's value straight on.
VORNconnectHandle* VORNconnectLoginToServer(const char* server, struct timeval* timeout, const char* user,
                                            const char* password, const char* authority) {
  vornconnect_tracelog(3, "VORNconnectLoginToServer(%s,%x,%s,%s,%s)\n", server ? server : "no server",
                       ptrBits(timeout), user ? user : "no username", password ? "present" : "no password",
                       authority ? authority : "no authority");
  const char* path = server ? std::getenv("TQR_ServerDefinitions") : nullptr;
  FILE* stream = path ? std::fopen(path, "r") : nullptr;
  // A miss has already closed the stream, so only the path below has to.
  if (stream == nullptr || !FindSection(stream, server)) return nullptr;
  ServerDefinition definition;
  const Read read = readServerDefinition(stream, definition);
  std::fclose(stream);
  if (read == Read::TooLong) return nullptr;

  // A level that does not read must not quietly become plain TCP.
  if (!definition.levelValid || definition.level == SECURITY_LEVEL_TLS_CONFIG) {
    char text[512];
    // Both formats take exactly one argument, the server name; a reworded message must keep a
    // single %s.
    std::snprintf(text, sizeof text,
                  definition.levelValid
                      ? "ConnectionSecurityLevel 11 needs a configuration record; server definition %s may use 10 "
                        "with SSLConfig."
                      : "ConnectionSecurityLevel of server definition %s is not a number.",
                  server);
    setError(text, 22);
    vornconnect_tracelog(5, "%s\n", text);
    return nullptr;
  }
  // Without a principal in the section the last argument is an empty text, not null.
  if (definition.level != SECURITY_LEVEL_TLS_NAMED)
    return VORNconnectLoginToHostPort(definition.address, definition.port, timeout, definition.level, user,
                                      password, authority, definition.value);

  auto* record = static_cast<VORNconnectSSLconfig*>(std::calloc(1, sizeof(VORNconnectSSLconfig)));
  if (record == nullptr) return nullptr;
  // The TLS section is looked up in the same file as the server section, not in the one
  // TQR_SSLconfigurations names.
  const char* file = std::getenv("TQR_ServerDefinitions");
  char text[512];
  if (file == nullptr || std::strlen(file) >= 1024) {
    std::snprintf(text, sizeof text, "SSL configuration file name too long (%lu), maximum is %lu\n.",
                  static_cast<unsigned long>(file ? std::strlen(file) : 0), 1024UL);
    reportFileFailure(text);
    freeVORNconnectSSLconfig(record);
    return nullptr;
  }
  const int rc = GetSSLConfig(file, definition.value, record);
  if (rc == 1) {
    // The level changes from 10 to 11 because the configuration is now a record in memory. It is
    // freed right after the call, with or without a handle, so the handle must not rely on it.
    VORNconnectHandle* handle = VORNconnectLoginToHostPort(definition.address, definition.port, timeout,
                                                           SECURITY_LEVEL_TLS_CONFIG, user, password, authority,
                                                           record);
    freeVORNconnectSSLconfig(record);
    return handle;
  }
  if (rc == 0)
    std::snprintf(text, sizeof text, "Could not read SSL configuration %s from File %s\n.", definition.value, file);
  else
    std::snprintf(text, sizeof text, "Could not open SSL configuration file '%s'\n.", file);
  reportFileFailure(text);
  freeVORNconnectSSLconfig(record);
  return nullptr;
}

// With a null user, a Kerberos level falls back on the process's default credentials.
VORNconnectHandle* VORNconnectToServer(const char* server, struct timeval* timeout) {
  vornconnect_tracelog(3, "VORNconnectToServer(%s,%x)\n", server ? server : "no server", ptrBits(timeout));
  return VORNconnectLoginToServer(server, timeout, nullptr, nullptr, nullptr);
}
