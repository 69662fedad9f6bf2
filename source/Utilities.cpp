/*
 * Gathers helpers that keep no state between calls: telling whether a host name means this
 * machine, building and comparing socket addresses, scrambling text, decoding base64 and reading
 * little-endian integers. The host check resolves the name and looks for a match between the
 * resolved addresses and the machine's own list, using the comparison that ignores ports. The
 * three scrambling functions share one byte formula and write their output back to front, so they
 * differ just in the character types they read and write.
 */
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include "TypeConversions.h"
#include "Utilities.h"

namespace karvo {

namespace {

// The one place the credential scramble is written down. Obfuscation only: anyone who
// sees the login message can undo it.
unsigned char scrambleByte(unsigned char b, unsigned long position, unsigned long count) {
    // The result depends on the byte, its position and the total length, so equal characters
    // usually come out different. For 'A' (0x41) at position 0 of 1: the XOR gives 0x1B, adding 17
    // gives 0x2C, and rotating left by three bits gives 0x61.
    unsigned s = static_cast<unsigned>(b ^ 0x5A);
    s = (s + 31u * static_cast<unsigned>(position & 0xFF) + 17u * static_cast<unsigned>(count & 0xFF)) & 0xFF;
    return static_cast<unsigned char>(((s << 3) | (s >> 5)) & 0xFF);
}

sockaddr_storage loopback4(const char* text) { return create_ipv4_sockaddr(text); }

} // namespace

bool is_localhost(const std::wstring& host) {
    std::string name;
    UTF16wideStringtoUTF8(host, name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &resolved) != 0) return false;
    bool local = false;
    try {
        std::vector<sockaddr_storage> mine = get_local_addresses();
        for (addrinfo* a = resolved; a != nullptr && !local; a = a->ai_next) {
            for (const sockaddr_storage& m : mine) {
                if (sockaddr_equals(a->ai_addr, reinterpret_cast<const sockaddr*>(&m))) {
                    local = true;
                    break;
                }
            }
        }
    } catch (...) {
        // The resolver's list is plain C memory, so it has to be freed by hand before the
        // exception travels on.
        freeaddrinfo(resolved);
        throw;
    }
    freeaddrinfo(resolved);
    return local;
}

std::vector<sockaddr_storage> get_local_addresses() {
    std::vector<sockaddr_storage> list;
    list.push_back(loopback4("127.0.0.1"));
    list.push_back(create_ipv6_sockaddr("::1"));
    list.push_back(loopback4("127.0.1.1"));
    ifaddrs* interfaces = nullptr;
    // If the interfaces cannot be listed, the loopback addresses added above still let the usual
    // local names match.
    if (getifaddrs(&interfaces) != 0) return list;
    for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        // getifaddrs may report an interface without an address.
        if (i->ifa_addr == nullptr) continue;
        sockaddr_storage entry{};
        if (i->ifa_addr->sa_family == AF_INET) std::memcpy(&entry, i->ifa_addr, sizeof(sockaddr_in));
        else if (i->ifa_addr->sa_family == AF_INET6) std::memcpy(&entry, i->ifa_addr, sizeof(sockaddr_in6));
        else continue;
        list.push_back(entry);
    }
    freeifaddrs(interfaces);
    return list;
}

// Ports are ignored, and addresses of different families never match, so an IPv4-mapped IPv6
// address differs from its IPv4 form. For IPv6 the scope must agree too, because the same
// link-local address can exist on several links. Both pointers must reach a full structure of
// their family.
bool sockaddr_equals(const sockaddr* a, const sockaddr* b) {
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET6) {
        sockaddr_in6 x{}, y{};
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x.sin6_scope_id == y.sin6_scope_id && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
    }
    if (a->sa_family == AF_INET) {
        sockaddr_in x{}, y{};
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return std::memcmp(&x.sin_addr, &y.sin_addr, 4) == 0;
    }
    return false;
}

sockaddr_storage create_ipv4_sockaddr(const std::string& address) {
    sockaddr_storage record{};
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) in.sin_addr.s_addr = 0;
    std::memcpy(&record, &in, sizeof in);
    return record;
}

sockaddr_storage create_ipv6_sockaddr(const std::string& address) {
    sockaddr_storage record{};
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), &in.sin6_addr) != 1) in.sin6_addr = in6_addr{};
    std::memcpy(&record, &in, sizeof in);
    return record;
}

// The output needs room for count characters and must not overlap the input, since it is filled
// from the far end while the input is still being read. No terminator is written.
void multiByteEncode(unsigned long count, const char* text, wchar_t* out) {
    for (unsigned long i = 0; i < count; ++i)
        out[count - 1 - i] = static_cast<wchar_t>(scrambleByte(static_cast<unsigned char>(text[i]), i, count));
}

void unicodeEncode(unsigned long count, const wchar_t* text, wchar_t* out) {
    for (unsigned long i = 0; i < count; ++i) {
        auto c = static_cast<uint32_t>(text[i]);
        uint32_t scrambled = scrambleByte(static_cast<unsigned char>(c & 0xFF), i, count);
        // Just the low byte is scrambled; bits 8 to 15 are carried over as they are.
        out[count - 1 - i] = static_cast<wchar_t>((c & 0xFF00) | scrambled);
    }
}

void obfuscate(const char* begin, const char* end, char* out) {
    if (begin == nullptr || end <= begin) return;
    auto count = static_cast<unsigned long>(end - begin);
    for (unsigned long i = 0; i < count; ++i)
        out[count - 1 - i] = static_cast<char>(scrambleByte(static_cast<unsigned char>(begin[i]), i, count));
}

std::string base64Decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string bytes;
    uint32_t group = 0;
    int filled = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) break;  // '=' or any other character ends the text
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++filled == 4) {
            bytes += static_cast<char>((group >> 16) & 0xFF);
            bytes += static_cast<char>((group >> 8) & 0xFF);
            bytes += static_cast<char>(group & 0xFF);
            group = 0;
            filled = 0;
        }
    }
    // Leftover characters hold whole bytes plus padding bits, which are shifted out. "TWE=" leaves
    // three values, 19, 22 and 4, making 79236; shifting by 10 and by 2 gives 77 and 97, "Ma". A
    // single leftover character has too few bits for a byte and is dropped.
    if (filled == 2) {
        bytes += static_cast<char>((group >> 4) & 0xFF);
    } else if (filled == 3) {
        bytes += static_cast<char>((group >> 10) & 0xFF);
        bytes += static_cast<char>((group >> 2) & 0xFF);
    }
    return bytes;
}

bool closeLibrary(void* handle) { return handle == nullptr || dlclose(handle) == 0; }

// Low byte first, with the sign taken from bit 15: FE FF reads as -2.
int as2ByteInt(const unsigned char* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

int as4ByteInt(const unsigned char* p) {
    // Each byte is widened before shifting, because a top byte of 0x80 or more would not fit a
    // signed int once shifted by 24.
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

} // namespace karvo
