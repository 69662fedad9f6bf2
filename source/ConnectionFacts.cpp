// Server facts (version text, character-set names), the feature-option rule, the login's
// credential items and the host facts sent at login.

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include "Connection.h"
#include "CoreException.h"
#include "DBList.h"
#include "TypeConversions.h"
#include "Utilities.h"

namespace karvo {

const std::map<std::string, VORNLocale> ConnectionInformation::toVORNLocale = {
    {"UNICODE", LOCALE_UNICODE}, {"ASCII", LOCALE_ASCII},   {"CP866", LOCALE_CP866},   {"CP874", LOCALE_CP874},
    {"CP1250", LOCALE_CP1250},   {"CP1251", LOCALE_CP1251}, {"CP1252", LOCALE_CP1252}, {"CP1253", LOCALE_CP1253},
    {"CP1255", LOCALE_CP1255},   {"CP1256", LOCALE_CP1256}, {"CP1257", LOCALE_CP1257}, {"Latin1", LOCALE_LATIN_1},
    {"Latin2", LOCALE_LATIN_2},  {"Latin3", LOCALE_LATIN_3}, {"Latin7", LOCALE_LATIN_7}, {"Latin9", LOCALE_LATIN_9},
    {"LatinA", LOCALE_ARABIC},   {"LatinC", LOCALE_CYRILLIC}, {"LatinG", LOCALE_GREEK}, {"LatinH", LOCALE_HEBREW},
    {"LatinT", LOCALE_THAI},
};

namespace {

// The wide string-to-long reading: leading white space, a sign, digits; 0 without any.
long long leadingNumber(std::wstring const& text, size_t from) {
    if (from >= text.size()) return 0;
    return std::wcstoll(text.c_str() + from, nullptr, 10);
}

} // namespace

void ConnectionInformation::parseServerVersion(std::wstring const& text) {
    size_t bar = text.find(L'|');
    serverVersion = text.substr(0, bar);
    // Without a directory in the text the server has none to offer: a directory left from
    // an earlier server would send the shared-memory switch to the wrong place.
    serverDirectory = bar == std::wstring::npos ? std::wstring() : text.substr(bar + 1);
    size_t at = serverVersion.size() >= 7 ? serverVersion.find(L"Version") : std::wstring::npos;
    if (at == std::wstring::npos) return;
    size_t start = at + 8;
    size_t dot = start < serverVersion.size() ? serverVersion.find(L'.', start) : std::wstring::npos;
    // The number reading stops at the "." anyway.
    majorVersion = leadingNumber(serverVersion, start);
    minorVersion = dot != std::wstring::npos ? leadingNumber(serverVersion, dot + 1) : leadingNumber(serverVersion, 0);
}

std::vector<std::wstring> split(std::wstring text, std::wstring delimiter) {
    std::vector<std::wstring> pieces;
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t from = 0;
    for (size_t at = text.find(delimiter); at != std::wstring::npos; at = text.find(delimiter, from)) {
        pieces.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

int parseFeatureOptions(std::wstring const& text) {
    if (text.empty()) return FEATURE_DEFAULT;
    auto refuse = [&] { return CoreException(ERROR_ARG_BAD, L"Invalid Feature Option request: " + text); };
    int n = 0;
    try {
        n = std::stoi(text, nullptr, 10);
    } catch (std::exception const&) {
        throw refuse();
    }
    unsigned int v = n < 0 ? 0u - static_cast<unsigned int>(n) : static_cast<unsigned int>(n);
    // Bit 31 counts too: |INT_MIN| keeps it, and a text such as " -2147483648" would pass it on.
    if ((v & ~33u) != 0) throw refuse();
    switch (text[0]) {
    case L'-': return static_cast<int>(~v & 32u);
    case L'+': return static_cast<int>(v | 32u);
    default: return static_cast<int>(v);
    }
}

void encodeCredential(std::wstring const& credential, VORNLocale locale, std::vector<unsigned char>& out) {
    if (!out.empty()) explicit_bzero(out.data(), out.size());
    out.clear();
    // One scratch block holds every form the credential takes on the way (its units, the
    // scrambled units, the item's data bytes and, for an 8-bit server, its bytes in the
    // server's character set); it is wiped before it is let go, whatever happens.
    struct Scratch {
        std::vector<wchar_t> block;
        ~Scratch() {
            if (!block.empty()) explicit_bzero(block.data(), block.size() * sizeof(wchar_t));
        }
    } scratch;
    bool unicode = locale == LOCALE_UNICODE;
    if (!unicode && DBList::unixLocaleName(locale) == nullptr)
        throw CoreException(ERROR_SUPPORT_FEATURE, "Locale not supported");
    size_t n = credential.size();
    size_t unitRoom = unicode ? 2 * n : n;  // a character above U+FFFF takes two UTF-16 units
    size_t dataWords = (2 * unitRoom + sizeof(wchar_t) - 1) / sizeof(wchar_t);
    size_t byteWords = unicode ? 0 : (n + sizeof(wchar_t) - 1) / sizeof(wchar_t);
    scratch.block.resize(2 * unitRoom + dataWords + byteWords + 1);
    wchar_t* units = scratch.block.data();
    wchar_t* scrambled = units + unitRoom;
    auto* data = reinterpret_cast<unsigned char*>(scrambled + unitRoom);
    auto* bytes = reinterpret_cast<char*>(scrambled + unitRoom + dataWords);

    size_t count = 0;
    size_t size = 0;
    bool utf16 = false;
    if (unicode) {
        // UTF-16 units first, so that no character loses bits to the scramble.
        for (wchar_t c : credential) {
            auto code = static_cast<unsigned long>(static_cast<unsigned int>(c));
            if (code > 0x10FFFF) throw CoreException(ERROR_DATA_ENCODING, L"A credential holds a character beyond U+10FFFF");
            if (code > 0xFFFF) {
                code -= 0x10000;
                units[count++] = static_cast<wchar_t>(0xD800 + (code >> 10));
                units[count++] = static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
            } else {
                units[count++] = static_cast<wchar_t>(code);
            }
        }
        unicodeEncode(count, units, scrambled);
        for (size_t i = 0; i < count; ++i) utf16 = utf16 || static_cast<unsigned int>(scrambled[i]) > 0xFF;
        for (size_t i = 0; i < count; ++i) {
            auto unit = static_cast<unsigned int>(scrambled[i]);
            data[size++] = static_cast<unsigned char>(unit & 0xFF);
            if (utf16) data[size++] = static_cast<unsigned char>((unit >> 8) & 0xFF);
        }
    } else {
        for (wchar_t c : credential) {
            int b = TypeConversions::narrowCharacter(static_cast<unsigned int>(c), locale);
            bytes[count++] = static_cast<char>(b < 0 ? '#' : b);
        }
        multiByteEncode(count, bytes, scrambled);
        for (size_t i = 0; i < count; ++i)
            data[size++] = static_cast<unsigned char>(static_cast<unsigned int>(scrambled[i]) & 0xFF);
    }
    // The item: 8-bit text of the scrambled bytes, or UTF-16 text of the scrambled units
    // (written as they are: the reversed order leaves no valid surrogate pairs).
    try {
        if (size == 0) {
            out.assign({2, 1});
        } else {
            out.resize(size + 8);
            int offset = 0;
            DBList::set(data, size, utf16, out.data(), offset, false);
            out.resize(static_cast<size_t>(offset));
        }
    } catch (...) {
        if (!out.empty()) explicit_bzero(out.data(), out.size());
        out.clear();
        throw;
    }
}

// ---- host facts ----

std::wstring getUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 0) return std::wstring();
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd record{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return std::wstring();
    std::wstring name;
    UTF8toUC2wideString(found->pw_name, name);
    return name;
}

std::wstring getMachineName() {
    char buffer[513] = {};
    if (::gethostname(buffer, 512) != 0 && errno != ENAMETOOLONG) return std::wstring();
    buffer[512] = '\0';
    std::wstring name;
    UTF8toUC2wideString(buffer, name);
    return name;
}

std::wstring getExecutableName() {
    std::ifstream comm("/proc/self/comm");
    std::string word;
    if (!comm || !(comm >> word)) return std::wstring();
    size_t cut = word.find_last_of("/\\");
    if (cut != std::string::npos) word = word.substr(cut + 1);
    std::wstring name;
    UTF8toUC2wideString(word, name);
    return name;
}

LoginHostFacts const& loginHostFacts() {
    static const LoginHostFacts facts{getUserName(), getMachineName(), getExecutableName()};
    return facts;
}

std::string getLibraryPath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&getLibraryPath), &info) == 0 || info.dli_fname == nullptr) return std::string();
    std::string file = info.dli_fname;
    size_t cut = file.find_last_of("/\\");
    return cut == std::string::npos ? file : file.substr(0, cut);
}

} // namespace karvo
