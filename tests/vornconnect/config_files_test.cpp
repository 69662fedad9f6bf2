// Configuration files named by TQR_SSLconfigurations and TQR_ServerDefinitions.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TestCertificates.h"
#include "vornconnect_test_support.h"

using namespace vc_test;

namespace {

// A record read from a file, released with the library's own release.
struct FileRecord {
  // Zeroed memory leaves each pointer null, so a key the reader never sets shows up as "<unset>"
  // in field().
  VORNconnectSSLconfig* record =
      static_cast<VORNconnectSSLconfig*>(std::calloc(1, sizeof(VORNconnectSSLconfig)));
  ~FileRecord() { vornconnect::freeVORNconnectSSLconfig(record); }
};

// Keeps a key that never appeared apart from one that appeared without a value: the row with a
// bare "Password" line expects "", while a file without that line gives "<unset>". It also keeps a
// null pointer out of std::string.
std::string field(const char* value) { return value ? value : "<unset>"; }

// Each row writes its own file, reads one section into a fresh record and compares four fields. A
// line that ends the reading early does not turn the result into a failure: the values before it
// stay and rc is still 1, so a caller cannot tell from rc that the tail of a section was lost.
TEST(VornconnectGetSSLConfig, SectionsFoundMissingAndMalformed) {
  struct Case {
    const char* name;
    // In the row on control bytes the literal is split after \x01 because a hex escape takes in
    // each hex digit that follows. Unsplit, \x01c would be the single byte 0x1c and the key would
    // lose its letter c.
    std::string content;
    const char* section;
    // 1 when the header was found, 0 when the file was read without finding it. A file that cannot
    // be opened gives -1, checked after the loop.
    int rc;
    // The expected texts as field() returns them, so "<unset>" stands for a null pointer and ""
    // for an empty value.
    std::string protocols, cipherList, password, role;
  } const cases[] = {
      {"found, name in any case", "[Prod]\nProtocols=48\nRole=1\n", "prod", 1, "48", "<unset>", "<unset>", "1"},
      {"comments and blank lines", "[p]\n# a note\n\n; another\nProtocols=16\n", "p", 1, "16", "<unset>", "<unset>",
       "<unset>"},
      {"blanks inside the header", "[ Prod ]\nProtocols=48\n", "Prod", 0, "<unset>", "<unset>", "<unset>", "<unset>"},
      {"missing section", "[other]\nProtocols=48\n", "prod", 0, "<unset>", "<unset>", "<unset>", "<unset>"},
      {"text beside the header", "[prod] x\nProtocols=48\n", "prod", 0, "<unset>", "<unset>", "<unset>", "<unset>"},
      {"CR LF lines", "[prod]\r\nProtocols=48\r\nRole=1\r\n", "prod", 1, "48", "<unset>", "<unset>", "1"},
      {"equals sign in a value", "[prod]\nCipherList=HIGH:!aNULL=x\n", "prod", 1, "<unset>", "HIGH:!aNULL=x",
       "<unset>", "<unset>"},
      {"key without value", "[prod]\nPassword\n", "prod", 1, "<unset>", "<unset>", "", "<unset>"},
      {"next header ends the section", "[prod]\nProtocols=16\n[next]\nRole=1\n", "prod", 1, "16", "<unset>",
       "<unset>", "<unset>"},
      {"blank before the equals sign ends it", "[prod]\nProtocols =16\nRole=1\n", "prod", 1, "<unset>", "<unset>",
       "<unset>", "<unset>"},
      {"unknown key ends it", "[prod]\nCApath=/etc\nRole=1\n", "prod", 1, "<unset>", "<unset>", "<unset>",
       "<unset>"},
      {"last line without line feed is lost", "[prod]\nProtocols=16\nRole=1", "prod", 1, "16", "<unset>",
       "<unset>", "<unset>"},
      {"over-long line ends reading", "[prod]\nProtocols=16\nCipherList=" + std::string(300, 'A') + "\nRole=1\n",
       "prod", 1, "16", "<unset>", "<unset>", "<unset>"},
      {"later value wins", "[prod]\nProtocols=16\nProtocols=32\n", "prod", 1, "32", "<unset>", "<unset>",
       "<unset>"},
      {"control bytes are dropped", "[pr\tod]\nProto\x01" "cols=4\t8\n", "prod", 1, "48", "<unset>", "<unset>",
       "<unset>"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file name serves each row, so the content of the row before is replaced.
    const std::string path = dir.write("ssl.ini", c.content);
    // A new record for each row, so that no value read for an earlier row can satisfy a later one.
    FileRecord file;
    EXPECT_EQ(GetSSLConfig(path.c_str(), c.section, file.record), c.rc);
    EXPECT_EQ(field(file.record->Protocols), c.protocols);
    EXPECT_EQ(field(file.record->CipherList), c.cipherList);
    EXPECT_EQ(field(file.record->Password), c.password);
    EXPECT_EQ(field(file.record->Role), c.role);
    // The record has a CApath field, yet the row with "CApath=/etc" expects it to stay null: the
    // reader treats that key as unknown and stops there, which is why Role=1 on the following line
    // is lost as well.
    EXPECT_EQ(file.record->CApath, nullptr);
  }
  FileRecord file;
  // A file that does not open must differ from a section that is not there, which gives 0.
  EXPECT_EQ(GetSSLConfig(dir.path("absent.ini").c_str(), "prod", file.record), -1);
}

// The trace has to show which key was read without showing what it held, since a password passes
// through the same reader.
TEST(VornconnectGetSSLConfig, TraceNamesKeysNeverValues) {
  TempDir dir;
  const std::string path = dir.write("ssl.ini", "[prod]\nPassword=s3cr3t-value\nProtocols=48\n");
  // The capture must exist before the read, because the entries are written while GetSSLConfig
  // runs.
  TraceCapture trace(3);
  FileRecord file;
  ASSERT_EQ(GetSSLConfig(path.c_str(), "prod", file.record), 1);
  // Shows that the password really was read. Without this the search below would also succeed if
  // the line had been skipped.
  EXPECT_STREQ(file.record->Password, "s3cr3t-value");
  const std::string text = trace.text();
  EXPECT_NE(text.find("VORNconnectSSLconfig Password"), std::string::npos);
  // Searches for the start of the value, so that a shortened copy of it would be found too.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

// Walks up to the edge of a 256-byte buffer: 255 characters and the terminator just fit, 256
// characters do not.
TEST(VornconnectGetLine, Limits) {
  TempDir dir;
  const std::string path = dir.write("lines", std::string(255, 'a') + "\n" + std::string(256, 'b') + "\nlast");
  FILE* in = std::fopen(path.c_str(), "r");
  ASSERT_NE(in, nullptr);
  char buffer[256];
  // A size of zero yields null and must leave the file position alone, since the next call still
  // gets the full 255 characters of the first line.
  EXPECT_EQ(GetLine(in, buffer, 0), nullptr);
  ASSERT_NE(GetLine(in, buffer, sizeof buffer), nullptr);
  EXPECT_EQ(std::strlen(buffer), 255u);
  EXPECT_EQ(GetLine(in, buffer, sizeof buffer), nullptr);  // 256 kept characters
  std::fclose(in);
}

// Connects by configuration name to a listener that also takes its
// configuration by name, both from the file of TQR_SSLconfigurations.
class VornconnectNamedConfigurations : public ::testing::Test {
 protected:
  // The certificates are made once for the suite rather than for each test.
  // VornconnectServerDefinitions inherits this function, so that suite makes its own set in the
  // same static pointer after the previous one was deleted.
  static void SetUpTestSuite() { certs_ = new vorn_test::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // Writes three sections: a server with an encrypted key and its password, a client that checks
  // peer and host against the test CA, and a client whose VerifyPeer is the word "on", which must
  // fail as a number.
  void SetUp() override {
    const auto& c = *certs_;
    file_ = dir_.write("ssl.ini", "[tlsserver]\nRole=1\nProtocols=48\nCertFile=" + c.serverCert() +
                                      "\nKeyFile=" + c.serverEncryptedKey() + "\nPassword=" +
                                      vorn_test::TestCertificates::PASSPHRASE +
                                      "\nVerifyPeer=0\n\n[tlsclient]\nProtocols=48\nVerifyPeer=1\nVerifyHost=1\n"
                                      "CAfile=" + c.ca() + "\n\n[badclient]\nProtocols=48\nVerifyPeer=on\n");
    setenv("TQR_SSLconfigurations", file_.c_str(), 1);
  }
  // The environment belongs to the whole process, so both variables are removed here, including
  // the one that only the derived fixture sets. Otherwise a later test would read a file from a
  // directory of this one.
  void TearDown() override {
    unsetenv("TQR_SSLconfigurations");
    unsetenv("TQR_ServerDefinitions");
  }
  static vorn_test::TestCertificates* certs_;
  TempDir dir_;
  std::string file_;
};

vorn_test::TestCertificates* VornconnectNamedConfigurations::certs_ = nullptr;

// Runs a full TLS exchange in which neither side passes a record: level 10 takes the last text as
// the name of a section.
TEST_F(VornconnectNamedConfigurations, ClientAndListenerByName) {
  // Port "0" lets the system choose, so the client below has to ask the listener for the number.
  VORNconnectHandle* listener = VORNconnectListen("127.0.0.1", "0", 10, "tlsserver", 5);
  ASSERT_NE(listener, nullptr) << errorText();
  // The listener reports level 0 although it was opened with 10. That it speaks TLS shows in the
  // security type, 2, where a plain connection has 0.
  EXPECT_EQ(VORNconnectGetSecurityLevel(listener), 0);
  EXPECT_EQ(VORNconnectGetSecurityType(listener), 2);
  EchoRecord record;
  // The server must already be running when the client connects, because the TLS handshake needs
  // both sides to answer.
  ServerThread server(listener, echoOnce(record, 5), 5);
  struct timeval limit = seconds(5);
  VORNconnectHandle* handle = VORNconnectToHostPort("localhost", listenerPort(listener).c_str(), &limit, 10, "TLSclient");
  ASSERT_NE(handle, nullptr) << errorText();
  EXPECT_EQ(VORNconnectGetSecurityType(handle), 2);
  // The section is written "[tlsclient]". The lookup ignores case, but the record keeps the name
  // as the caller spelled it.
  EXPECT_STREQ(handle->ssl->name, "TLSclient");
  const Exchange e = exchangePing(handle);
  EXPECT_TRUE(e.ok()) << e.error << " / server: " << record.error;
  VORNconnectClose(handle);
  // The thread works on the listener, so it is joined before the listener is closed.
  server.join();
  VORNconnectCloseListener(listener);
}

// Takes each way a named configuration can fail through both a connect and a listen. The listener
// puts a sentence of its own in front of the same reason.
TEST_F(VornconnectNamedConfigurations, FailuresName) {
  struct Case {
    const char* name;
    const char* variable;  // null: unset
    const char* section;
    // Compared as a prefix, so further text after it is accepted, while listenerText has to match
    // in full.
    std::string clientText;
    // Empty where the row tries the client alone.
    std::string listenerText;
    // A system error number where there is one, such as ENOENT for the missing file, 22 for a
    // value that is no number, and -1 when no number was recorded.
    int code;
  };
  const std::string missingFile = dir_.path("missing.ini");
  const Case cases[] = {
      {"variable unset", nullptr, "tlsclient", "Environment variable 'TQR_SSLconfigurations' not defined\n.",
       "SSL requested but no valid configuration found. Environment variable 'TQR_SSLconfigurations' not "
       "defined\n.",
       -1},
      {"file missing", missingFile.c_str(), "tlsclient",
       "Could not open SSL configuration file '" + missingFile + "'\n.\nReason: (2) No such file or directory",
       "SSL requested but no valid configuration found. Could not open SSL configuration file '" + missingFile +
           "'\n.\nReason: (2) No such file or directory",
       ENOENT},
      {"section missing", file_.c_str(), "nosuch",
       "Could not read SSL configuration \"nosuch\" from File " + file_ + "\n.",
       "SSL requested but no valid configuration found. Could not read SSL configuration \"nosuch\" from File " +
           file_ + "\n.",
       -1},
      {"number that does not read", file_.c_str(), "badclient",
       "SSL configuration value of VerifyPeer is not a number: 'on'.", "", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable)
      setenv("TQR_SSLconfigurations", c.variable, 1);
    else
      unsetenv("TQR_SSLconfigurations");
    // The expected texts are about the configuration, not the network, so nothing has to listen on
    // port 1.
    EXPECT_EQ(VORNconnectToHostPort("127.0.0.1", "1", nullptr, 10, c.section), nullptr);
    EXPECT_EQ(errorText().rfind(c.clientText, 0), 0u) << errorText();
    // Read before the listen below, which fails too and would leave its own state behind.
    EXPECT_EQ(VORNconnectGetErrorCode(nullptr), c.code);
    if (c.listenerText.empty()) continue;
    EXPECT_EQ(VORNconnectListen("127.0.0.1", "0", 10, c.section, 5), nullptr);
    // The exact match also shows that a listen starts with empty error state: the text of the
    // failed connect is not in front.
    EXPECT_EQ(errorText(), c.listenerText);
  }
}

class VornconnectServerDefinitions : public VornconnectNamedConfigurations {
 protected:
  // The base part comes first, as it sets TQR_SSLconfigurations, from which a test can still open
  // a TLS listener by name.
  void SetUp() override {
    VornconnectNamedConfigurations::SetUp();
    // Nobody accepts on this listener. The system completes a TCP connect from the backlog, so a
    // plain client can succeed without a server thread.
    plain_ = VORNconnectListen("127.0.0.1", "0", 0, nullptr, 5);
    ASSERT_NE(plain_, nullptr);
  }
  void TearDown() override {
    VORNconnectCloseListener(plain_);
    VornconnectNamedConfigurations::TearDown();
  }
  // Writes the definitions and points the variable at them; the base TearDown unsets it. Call it
  // once the port is known, since the port is part of the content.
  void define(const std::string& content) {
    definitions_ = dir_.write("servers.ini", content);
    setenv("TQR_ServerDefinitions", definitions_.c_str(), 1);
  }
  VORNconnectHandle* plain_ = nullptr;
  std::string definitions_;
};

// "[other]" has to be passed over, the name matches in another case, and Port before Address shows
// that the order of keys does not matter.
TEST_F(VornconnectServerDefinitions, PlainServerByName) {
  define("[other]\nAddress=10.0.0.1\n[db]\nPort=" + listenerPort(plain_) +
         "\nAddress=127.0.0.1\nConnectionSecurityLevel=0\nServicePrincipalName=svc\n");
  struct timeval limit = seconds(5);
  VORNconnectHandle* handle = VORNconnectToServer("DB", &limit);
  ASSERT_NE(handle, nullptr) << errorText();
  // The principal is stored with the handle even at level 0.
  EXPECT_STREQ(handle->principal, "svc");
  EXPECT_EQ(VORNconnectGetSecurityType(handle), 0);
  VORNconnectClose(handle);
}

// SSLConfig names a section of the definitions file itself. TQR_SSLconfigurations is set as well,
// but its file has no "[tls1]", so the connect can succeed only if the section comes from the
// definitions.
TEST_F(VornconnectServerDefinitions, TlsSectionFromTheSameFile) {
  const auto& c = *certs_;
  VORNconnectHandle* listener = VORNconnectListen("127.0.0.1", "0", 10, "tlsserver", 5);
  ASSERT_NE(listener, nullptr) << errorText();
  EchoRecord record;
  ServerThread server(listener, echoOnce(record, 5), 5);
  define("[secure]\nAddress=127.0.0.1\nPort=" + listenerPort(listener) +
         "\nConnectionSecurityLevel=10\nSSLConfig=tls1\n\n[tls1]\nProtocols=48\nVerifyHost=1\nCAfile=" + c.ca() +
         "\n");
  struct timeval limit = seconds(5);
  VORNconnectHandle* handle = VORNconnectLoginToServer("secure", &limit, "user", "pass-word", nullptr);
  ASSERT_NE(handle, nullptr) << errorText();
  // A record built from a server definition carries this fixed name and not that of its section.
  EXPECT_STREQ(handle->ssl->name, "External");
  const Exchange e = exchangePing(handle);
  EXPECT_TRUE(e.ok()) << e.error;
  VORNconnectClose(handle);
  server.join();
  VORNconnectCloseListener(listener);
}

// Malformed definitions fail in different places: some before any text is recorded, others with
// the text of the step that refused. In the row with "Address =", the blank ends the section at
// once, so address and port both stay empty and the failure surfaces in the address lookup.
TEST_F(VornconnectServerDefinitions, MissingOrMalformedDefinitions) {
  const std::string port = listenerPort(plain_);
  struct Case {
    const char* name;
    std::string content;  // empty: no file at all
    const char* server;
    std::string text;     // the text left, "" for none
    // 0 means that the code is not compared for this row.
    int code;
  } const cases[] = {
      {"no such section", "[db]\nAddress=127.0.0.1\n", "nosuch", "", -1},
      {"no file", "", "db", "", -1},
      {"address too long", "[db]\nAddress=" + std::string(64, 'a') + "\nPort=" + port + "\n", "db", "", -1},
      {"level that does not read", "[db]\nAddress=127.0.0.1\nPort=" + port + "\nConnectionSecurityLevel=ten\n",
       "db", "ConnectionSecurityLevel of server definition db is not a number.\nReason: (22)", 22},
      {"level 11", "[db]\nAddress=127.0.0.1\nPort=" + port + "\nConnectionSecurityLevel=11\n", "db",
       "ConnectionSecurityLevel 11 needs a configuration record", 22},
      {"blank before the equals sign", "[db]\nAddress = 127.0.0.1\nPort=" + port + "\n", "db", "getaddrinfo(, , 0, 0)",
       0},
      {"TLS section missing", "[db]\nAddress=127.0.0.1\nPort=" + port + "\nConnectionSecurityLevel=10\nSSLConfig=x\n",
       "db", "Could not read SSL configuration x from File ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty())
      setenv("TQR_ServerDefinitions", dir_.path("none.ini").c_str(), 1);
    else
      define(c.content);
    // Several rows expect no text at all, so what the row before left must be gone first.
    clearLibraryError();
    EXPECT_EQ(VORNconnectToServer(c.server, nullptr), nullptr);
    EXPECT_EQ(errorText().rfind(c.text, 0), 0u) << errorText();
    // An empty prefix matches whatever text there is, so rows that expect none need this second
    // check.
    if (c.text.empty()) {
      EXPECT_EQ(errorText(), "");
    }
    if (c.code != 0) {
      EXPECT_EQ(VORNconnectGetErrorCode(nullptr), c.code);
    }
  }
  // Without the variable, and then without a server name as well, the call has to return null.
  unsetenv("TQR_ServerDefinitions");
  EXPECT_EQ(VORNconnectToServer("db", nullptr), nullptr);
  EXPECT_EQ(VORNconnectToServer(nullptr, nullptr), nullptr);
}

}  // namespace
