#pragma once

#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Socket.h"
#include "vornconnect.h"

namespace karvo {

// Element names of an exported TLS configuration.
inline constexpr char configExportsTag[] = "SSLConfigsExport";
inline constexpr char SSLConfigsTag[] = "SSLConfigs";
inline constexpr char CommentTag[] = "!--";
inline constexpr char EnabledTag[] = "Enabled";
inline constexpr char TypeTag[] = "Type";
inline constexpr char NameTag[] = "Name";
inline constexpr char DescriptionTag[] = "Description";
inline constexpr char CAFilePathTag[] = "CAFilePath";
inline constexpr char CAFileTag[] = "CAFile";
inline constexpr char CertificateFileTag[] = "CertificateFile";
inline constexpr char CipherListTag[] = "CipherList";
inline constexpr char PrivateKeyFileTag[] = "PrivateKeyFile";
inline constexpr char PrivateKeyTypeTag[] = "PrivateKeyType";
inline constexpr char ProtocolsTag[] = "Protocols";
inline constexpr char VerifyDepthTag[] = "VerifyDepth";
inline constexpr char VerifyPeerTag[] = "VerifyPeer";
inline constexpr char PasswordTag[] = "PrivateKeyPassword";
inline constexpr char VerifyHostTag[] = "VerifyHost";
inline constexpr char CiphersuitesTag[] = "Ciphersuites";
inline constexpr char TLSMaxVersionTag[] = "TLSMaxVersion";
inline constexpr char TLSMinVersionTag[] = "TLSMinVersion";

// Every network byte stream of the core, through the secure connection library: plain
// TCP (level 0) or TLS with a named configuration (10) or a configuration record (11).
class SecureSocket : public Socket {
public:
    enum SecurityLevel : int {
        SECURITY_LEVEL_NONE = 0,
        SECURITY_LEVEL_TLS_NAMED = 10,
        SECURITY_LEVEL_TLS_CONFIG = 11,
    };

    SecureSocket(SecurityLevel level, std::wstring const& host, int port);
    // Around a connection the library already opened (an accepted one).
    SecureSocket(SecurityLevel level, std::wstring const& host, int port, void* handle);
    SecureSocket(SecurityLevel level, std::wstring const& host, int port, wchar_t const* sslConfigName);
    ~SecureSocket() override;

    SecureSocket(SecureSocket const&) = delete;
    SecureSocket& operator=(SecureSocket const&) = delete;

    int connect(timeval const* timeout) override;
    int receive(unsigned char* buffer, size_t length, timeval const* timeout) override;
    int send(unsigned char const* buffer, size_t length, timeval const* timeout) override;
    void close() override;
    int listen(int backlog) override;
    int accept(Socket** accepted, timeval const* timeout) override;
    std::wstring getErrorMessage() override;
    std::wstring getHost() override { return host; }
    int getPort() override { return port; }
    std::wstring getPeerAddress() override;

    SecurityLevel getSecurityLevel() const { return securityLevel; }
    SecurityLevel setSecurityLevel(SecurityLevel level);
    int getConnectionError();
    std::string getConnectionErrorString();

    // Keeps the bytes of later sends out of the library's own trace (true) or lets it
    // dump them again (false); the login uses it around its credentials.
    void setTraceDump(bool dump);

    // An exported XML configuration: the argument is a file name, or a file name, a colon
    // and the Base64 text of the private key's password. Null when it is not a readable,
    // complete export. The caller frees the record with clearConfig, then deletes it.
    static VORNconnectSSLconfig* parseConfig(std::wstring argument);
    static void clearConfig(VORNconnectSSLconfig* record);
    static bool isValidClosingTag(char const* name, char* buffer, size_t size, std::fstream& file);
    static void stripData(char* text);
    static bool hasParsingError(std::fstream const& file);

private:
    // Where the key password of an export argument begins (its colon), or npos.
    static size_t passwordColon(std::wstring const& argument);
    static bool isRegularFile(std::wstring const& path);
    // Closes a held handle and picks the level, filling *record for level 11.
    void chooseConfiguration(VORNconnectSSLconfig** record, std::string& name);
    int failure(VORNconnectHandle* codeSource);
    // Exactly length bytes straight from the library.
    int receiveExact(unsigned char* buffer, size_t length, timeval* timeout);
    int receiveFailure();

    std::wstring host;
    int port;
    SecurityLevel securityLevel;
    std::optional<std::wstring> sslConfigName;
    bool listener;
    std::wstring errorMessage;
    VORNconnectHandle* handle;
    // Bytes received ahead of what was asked for: a small read takes whatever has arrived,
    // so that a whole reply (header and body) usually costs one system call.
    std::unique_ptr<unsigned char[]> ahead;
    size_t aheadStart = 0;
    size_t aheadEnd = 0;
};

} // namespace karvo
