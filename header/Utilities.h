#pragma once

#include <string>
#include <vector>

#include <sys/socket.h>

#include "Export.h"

namespace karvo {

// True when the host name resolves to an address of this machine (loopback included);
// false when it does not resolve.
bool is_localhost(const std::wstring& host);

// 127.0.0.1, ::1 and 127.0.1.1, then every IPv4 and IPv6 address of the interfaces.
KARVO_EXPORT std::vector<sockaddr_storage> get_local_addresses();

// Same family and address (IPv6 also the scope id); ports do not count. False for null.
KARVO_EXPORT bool sockaddr_equals(const sockaddr* a, const sockaddr* b);

// Records of an address text; text that does not parse leaves the address all zero.
KARVO_EXPORT sockaddr_storage create_ipv4_sockaddr(const std::string& address);
KARVO_EXPORT sockaddr_storage create_ipv6_sockaddr(const std::string& address);

// The login scramble of user name and password, in the form the server undoes. It is
// obfuscation, not protection: it has no key. Output is written in reversed order.
// multiByteEncode: count bytes into count wide units (0 to 255).
// unicodeEncode: count characters into count wide units; bits 8 to 15 pass unchanged.
// obfuscate: the bytes from begin to end into as many bytes at out.
void multiByteEncode(unsigned long count, const char* text, wchar_t* out);
void unicodeEncode(unsigned long count, const wchar_t* text, wchar_t* out);
void obfuscate(const char* begin, const char* end, char* out);

// Standard Base64; decoding stops at the first '=' or character outside the alphabet.
std::string base64Decode(const std::string& text);

// Unloads a library opened with dlopen; a null handle counts as closed.
bool closeLibrary(void* handle);

// Little-endian readers: a signed 16-bit number, widened with its sign, and a 32-bit one.
KARVO_EXPORT int as2ByteInt(const unsigned char* p);
KARVO_EXPORT int as4ByteInt(const unsigned char* p);

} // namespace karvo
