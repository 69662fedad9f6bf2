// The standalone gateway server's start-up: the TLS argument, the passphrase and the port
// are checked, in that order, before anything is opened. The listener itself is not built
// yet.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>

#include "Gateway.h"

namespace karvo {

namespace {

constexpr size_t PASSPHRASE_BYTES = 8;

// The port text as a number: blanks and a sign first, then digits up to the first other
// character (none at all is 0), kept to its low 32 bits.
int readPort(std::wstring const& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    uint64_t number = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        number = number * 10 + static_cast<uint64_t>(text[i] - L'0');
    if (negative) number = ~number + 1;
    return static_cast<int32_t>(static_cast<uint32_t>(number));
}

} // namespace

unsigned char Gateway::hex_to_bin(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    throw CoreException(ERROR_USAGE, L"Invalid passphrase");
}

unsigned char* Gateway::get_passphrase() {
    char const* text = std::getenv("VORN_GATEWAY_PASSPHRASE");
    if (text == nullptr || text[0] == '\0') return nullptr;
    if (std::strlen(text) != 2 * PASSPHRASE_BYTES) throw CoreException(ERROR_USAGE, L"Invalid passphrase");
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[PASSPHRASE_BYTES]);
    try {
        for (size_t i = 0; i < PASSPHRASE_BYTES; ++i)
            bytes[i] = static_cast<unsigned char>(hex_to_bin(text[2 * i]) << 4 | hex_to_bin(text[2 * i + 1]));
    } catch (...) {
        explicit_bzero(bytes.get(), PASSPHRASE_BYTES);
        throw;
    }
    return bytes.release();
}

std::wstring Gateway::get_sslconfig(std::wstring const& sslArgument) {
    if (sslArgument.empty()) return std::wstring();
    if (sslArgument.size() > 4 && sslArgument.compare(0, 4, L"ssl:") == 0) return sslArgument.substr(4);
    throw CoreException(ERROR_ARG_BAD, L"invalid SSL configuration argument");
}

void Gateway::createGateway(wchar_t const* port, wchar_t const*, wchar_t const*, wchar_t const*,
                            wchar_t const* sslArgument) {
    get_sslconfig(sslArgument != nullptr ? sslArgument : L"");
    std::unique_ptr<unsigned char[]> passphrase(get_passphrase());
    if (passphrase) explicit_bzero(passphrase.get(), PASSPHRASE_BYTES);
    int number = readPort(port != nullptr ? port : L"");
    if (number < 1 || number > 65535)
        throw CoreException(ERROR_ARG_BAD, L"invalid port: port should be > 0 and <= 65535");
    throw CoreException(ERROR_SUPPORT_UNIMPLEMENTED, L"karvocore_startGatewayServer: the gateway server is not built yet");
}

} // namespace karvo
