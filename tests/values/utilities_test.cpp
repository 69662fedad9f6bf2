/*
 * Checks local host and address helpers, base64 decoding, the scrambling of texts, library closing
 * and little-endian readers against fixed expectations. Address tests build a sockaddr_storage
 * from text, may alter its port or scope, and compare through sa(). Scramble tests run an encoder
 * and feed its units to unscramble(), which is written separately so that an error in the encoder
 * is not mirrored in the check.
 */
#include <gtest/gtest.h>

#include "Utilities.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace karvo;

namespace {

// The result points into the argument. A temporary passed here lives until the end of the full
// expression, so the pointer can be used inside one EXPECT but must not be kept.
const sockaddr* sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// Works on its own copy, so the caller's address keeps its port. The port is stored in network
// byte order through the IPv4 layout.
sockaddr_storage withPort(sockaddr_storage s, unsigned short port) {
    reinterpret_cast<sockaddr_in*>(&s)->sin_port = htons(port);
    return s;
}

// What the server does with a scrambled text, written down apart from the encoder.
std::vector<unsigned> unscramble(const std::vector<unsigned>& units) {
    const size_t n = units.size();
    std::vector<unsigned> plain(n);
    for (size_t j = 0; j < n; ++j) {
        // Units arrive in reverse order: the first one holds the last character.
        size_t i = n - 1 - j;
        unsigned s = units[j] & 0xFF;
        s = ((s >> 3) | (s << 5)) & 0xFF;
        // Undoes the steps backwards: rotate right by three, subtract the position and length
        // terms, then XOR. For 0xE4 at i = 6, n = 7 the rotation gives 0x9C, subtracting 186 + 119
        // leaves 0x6B modulo 256, and XOR 0x5A gives 0x31, the character '1'. Unsigned wraparound
        // is harmless because only the low byte is kept.
        unsigned b = ((s - 31 * i - 17 * n) & 0xFF) ^ 0x5A;
        plain[i] = (units[j] & 0xFF00) | b;
    }
    return plain;
}

} // namespace

TEST(Utilities, LocalHostTest) {
    char name[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so a terminator
    // remains even if a long name is cut.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::wstring own(name, name + std::strlen(name));
    struct Row { std::wstring host; bool local; };
    const Row rows[] = {
        {L"localhost", true},
        {L"127.0.0.1", true},
        {L"::1", true},
        {own, true},
        {L"vorn-no-such-host.invalid", false},
        {L"192.0.2.1", false},  // documentation range, never this machine
        {L"", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(is_localhost(r.host), r.local) << std::string(r.host.begin(), r.host.end());
}

TEST(Utilities, LocalAddressesStartWithTheLoopbacks) {
    std::vector<sockaddr_storage> list = get_local_addresses();
    // ASSERT rather than EXPECT, because the lines below index the first three entries.
    ASSERT_GE(list.size(), 3u);
    EXPECT_TRUE(sockaddr_equals(sa(list[0]), sa(create_ipv4_sockaddr("127.0.0.1"))));
    EXPECT_TRUE(sockaddr_equals(sa(list[1]), sa(create_ipv6_sockaddr("::1"))));
    EXPECT_TRUE(sockaddr_equals(sa(list[2]), sa(create_ipv4_sockaddr("127.0.1.1"))));
    for (const sockaddr_storage& s : list) EXPECT_TRUE(s.ss_family == AF_INET || s.ss_family == AF_INET6);
}

TEST(Utilities, AddressComparison) {
    sockaddr_storage v4 = create_ipv4_sockaddr("127.0.0.1");
    sockaddr_storage v6 = create_ipv6_sockaddr("::ffff:127.0.0.1");
    EXPECT_FALSE(sockaddr_equals(sa(v4), sa(create_ipv6_sockaddr("::1"))));
    // An IPv4-mapped IPv6 address is not matched with its IPv4 form; the families must agree.
    EXPECT_FALSE(sockaddr_equals(sa(v4), sa(v6)));
    // Ports take no part in the comparison.
    EXPECT_TRUE(sockaddr_equals(sa(withPort(v4, 80)), sa(withPort(v4, 443))));
    EXPECT_FALSE(sockaddr_equals(sa(v4), sa(create_ipv4_sockaddr("127.0.0.2"))));
    EXPECT_FALSE(sockaddr_equals(nullptr, sa(v4)));
    EXPECT_FALSE(sockaddr_equals(sa(v4), nullptr));

    sockaddr_storage scoped = create_ipv6_sockaddr("fe80::1");
    sockaddr_storage otherScope = scoped;
    reinterpret_cast<sockaddr_in6*>(&otherScope)->sin6_scope_id = 2;
    EXPECT_TRUE(sockaddr_equals(sa(scoped), sa(create_ipv6_sockaddr("fe80::1"))));
    EXPECT_FALSE(sockaddr_equals(sa(scoped), sa(otherScope)));

    // A family other than the two internet ones compares unequal even to itself.
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_FALSE(sockaddr_equals(sa(local), sa(local)));

    // Unreadable text still yields the requested family with an all-zero address, so the family
    // alone does not tell a caller that parsing failed.
    sockaddr_storage bad = create_ipv4_sockaddr("not an address");
    EXPECT_EQ(bad.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&bad)->sin_addr.s_addr, 0u);
    sockaddr_storage bad6 = create_ipv6_sockaddr("nonsense");
    EXPECT_EQ(bad6.ss_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&bad6)->sin6_addr));
}

// Decoding ends at the first character outside the alphabet, padding included, and keeps the bytes
// completed so far. Missing padding is accepted: "TQ" carries 12 bits and gives one byte, while
// "T" carries only 6 and gives none.
TEST(Utilities, Base64Decoding) {
    const std::pair<const char*, const char*> rows[] = {
        {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TQ", "M"},          {"T", ""},    {"TWFu!TWFu", "Man"}, {"", ""},
        {"=TWFu", ""},   {"TWFuTWE", "ManMa"}, {"c2VjcmV0", "secret"}, {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(base64Decode(in), out) << in;
}

TEST(Utilities, ScrambleMatchesWhatTheServerUndoes) {
    // Known vector, and the server's inverse for every byte value at several lengths.
    const std::string secret = "Secret1";
    std::vector<wchar_t> out(secret.size() + 1, L'#');
    multiByteEncode(secret.size(), secret.data(), out.data());
    EXPECT_EQ(std::wstring(out.data(), secret.size()), std::wstring({0xE4, 0x02, 0x91, 0xE7, 0x77, 0xAE, 0x04}));
    EXPECT_EQ(out[secret.size()], L'#');  // exactly n units

    for (size_t n : {1u, 2u, 7u, 256u, 300u}) {
        std::string bytes(n, '\0');
        // 37 is odd, so 256 consecutive positions run through all byte values; the lengths 256 and
        // 300 cover them, and also positions where the offset exceeds one byte.
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 37 + n) & 0xFF);
        std::vector<wchar_t> scrambled(n);
        multiByteEncode(n, bytes.data(), scrambled.data());
        std::vector<unsigned> units(scrambled.begin(), scrambled.end());
        std::vector<unsigned> plain = unscramble(units);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_LE(units[i], 0xFFu);
            ASSERT_EQ(plain[i], static_cast<unsigned char>(bytes[i])) << "n " << n << " i " << i;
        }
        std::string viaBytes(n, '\0');
        // The byte version has to agree with the wide version unit by unit.
        obfuscate(bytes.data(), bytes.data() + n, viaBytes.data());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<unsigned char>(viaBytes[i]), units[i]);
    }
}

TEST(Utilities, UnicodeScrambleKeepsTheHighByte) {
    const std::wstring text = {0x0100, 0x20AC, 0x1F600};
    std::wstring out(4, L'#');
    unicodeEncode(text.size(), text.data(), out.data());
    EXPECT_EQ(out, std::wstring({0xF65E, 0x2042, 0x016C, L'#'}));
    std::vector<unsigned> plain = unscramble({0xF65E, 0x2042, 0x016C});
    EXPECT_EQ(plain, (std::vector<unsigned>{0x0100, 0x20AC, 0xF600}));  // bits 16 and up are gone

    // The first output unit comes from the last input character, and only from it.
    std::wstring changed = text;
    // The low byte goes from 0x00 to 0x01, which moves the first unit from 0xF65E to 0xF666 and
    // leaves the others alone.
    changed[2] = 0x1F601;
    std::wstring other(3, L'#');
    unicodeEncode(changed.size(), changed.data(), other.data());
    EXPECT_NE(other[0], out[0]);
    EXPECT_EQ(other.substr(1), out.substr(1, 2));

    // Length zero must write nothing, so the marker survives both encoders.
    std::wstring none(1, L'#');
    unicodeEncode(0, text.data(), none.data());
    multiByteEncode(0, "x", none.data());
    EXPECT_EQ(none, L"#");
}

TEST(Utilities, LibrariesAndLittleEndianReaders) {
    EXPECT_TRUE(closeLibrary(nullptr));
    void* handle = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_TRUE(closeLibrary(handle));

    const unsigned char minusOne[] = {0xFF, 0xFF, 0xFF, 0xFF};
    const unsigned char one[] = {0x01, 0x00, 0x00, 0x00};
    // Four different bytes expose a wrong order: the first two read as 0x8001, which is -32767 as
    // a signed 16-bit value.
    const unsigned char mixed[] = {0x01, 0x80, 0x34, 0x12};
    EXPECT_EQ(as2ByteInt(minusOne), -1);
    EXPECT_EQ(as2ByteInt(mixed), -32767);
    EXPECT_EQ(as2ByteInt(one), 1);
    EXPECT_EQ(as4ByteInt(one), 1);
    EXPECT_EQ(as4ByteInt(minusOne), -1);
    EXPECT_EQ(as4ByteInt(mixed), 0x12348001);
}
