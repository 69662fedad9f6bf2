// Reader of an exported TLS configuration: a small tag scanner for the one layout the
// server's export writes, not a general XML parser.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "SecureSocket.h"
#include "TransportText.h"
#include "Utilities.h"

namespace karvo {

namespace {

// The bits are those of elementRows. All but four must be seen: 0x1 (CAFilePath), 0x40
// (Protocols), 0x200 (Password) and 0x400 (VerifyHost) are absent from the mask, and a file
// without them leaves those values as empty strings.
constexpr unsigned REQUIRED_TAGS = 0x79BE;
constexpr size_t READ_SIZE = 1024;  // one move reads at most 1023 bytes
constexpr char DEFAULT_CIPHERS[] = "ALL:!aNULL:!eNULL:!EXP:!SSLv2";

// The values collected while reading, each cut to its capacity.
struct Values {
    char caFile[1024];
    char caPath[1024];
    char certFile[1024];
    char keyFile[1024];
    char cipherList[128];
    char cipherSuites[128];
    char password[128];
    char protocols[32];
    char tlsMin[32];
    char tlsMax[32];
    char keyType[16];
    char verifyDepth[16];
    char verifyPeer[16];
    char verifyHost[16];
    char role[16];

    // Zeroing makes each field a valid empty string, so a tag that never appears can still be
    // copied into the record.
    Values() { std::memset(this, 0, sizeof *this); }
    // explicit_bzero is used because a plain memset just before the object dies could be optimized
    // away.
    ~Values() { explicit_bzero(password, sizeof password); }
};

// A read buffer that may hold a password: wiped when it goes.
struct ScratchText {
    char text[READ_SIZE] = {};
    ~ScratchText() { explicit_bzero(text, sizeof text); }
};

// Overwrites the characters in place and leaves the length as it was. The empty case is skipped
// because there is nothing to overwrite.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(&s[0], s.size());
}

// The character found is consumed too, so the next read starts right after it.
bool skipPast(std::fstream& file, char c) {
    for (int ch = file.get(); ch != EOF; ch = file.get())
        if (ch == c) return true;
    return false;
}

// Up to, not including, the delimiter.
bool readUntil(std::fstream& file, char delimiter, char* buffer, size_t size) {
    // The delimiter stays in the stream for the next skipPast. At most size - 1 characters are
    // read, and a longer run is cut without an error. Reading no character at all sets failbit, so
    // an empty run such as "<>" returns false, as does reaching the end of the file before the
    // delimiter.
    buffer[0] = '\0';
    file.get(buffer, static_cast<std::streamsize>(size), delimiter);
    return !SecureSocket::hasParsingError(file);
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool startsWithDigit(const char* text) { return text[0] >= '0' && text[0] <= '9'; }

// The leading decimal number, as atoi reads it but without its overflow.
long long leadingNumber(const char* text) {
    errno = 0;
    // strtoll saturates on overflow instead of being undefined, and the bounds below bring the
    // result into int range: "99999999999" gives 2147483647.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return v;
}

void store(char* buffer, size_t capacity, const char* value) {
    // strncpy pads with zeros up to capacity - 1, so a shorter value leaves no tail of a longer
    // one stored earlier. A longer value is cut, and the last byte is set by hand because strncpy
    // does not terminate in that case.
    std::strncpy(buffer, value, capacity - 1);
    buffer[capacity - 1] = '\0';
}

void storeNumber(char* buffer, size_t capacity, long long value) { store(buffer, capacity, std::to_string(value).c_str()); }

void storeTrimmed(char* buffer, size_t capacity, const char* value) {
    // The cut comes before the trim, so leading blanks count against the capacity.
    store(buffer, capacity, value);
    SecureSocket::stripData(buffer);
}

long long versionBits(const char* value, bool plainTls1Rule) {
    // A number is taken as a ready-made sum of bits with the lowest bit cleared: "48" stays 48 and
    // "49" becomes 48.
    if (startsWithDigit(value)) return leadingNumber(value) & ~1LL;
    long long bits = 0;
    // Names may appear in any order and with any separator, since each is looked for on its own:
    // "TLSv1.2,TLSv1.3" gives 16 + 32 = 48.
    if (std::strstr(value, "TLSv1.0")) bits += 4;
    if (std::strstr(value, "TLSv1.1")) bits += 8;
    if (std::strstr(value, "TLSv1.2")) bits += 16;
    if (std::strstr(value, "TLSv1.3")) bits += 32;
    // A bare "TLSv1" means 1.0, 1.1 and 1.2 together, 4 + 8 + 16 = 28, but only if no exact
    // version was named. Protocols uses this rule; the minimum and maximum versions do not, so
    // there it gives 0.
    if (bits == 0 && plainTls1Rule && std::strstr(value, "TLSv1")) bits = 28;
    return bits;
}

// A verification setting: a number, "yes" or "no". Anything else cannot be read, and a
// setting that cannot be read must not turn verification off.
bool verificationValue(const char* value, long long& out) {
    // The value is not trimmed first, so a blank before "yes" makes it unreadable. On false, out
    // is left untouched.
    if (startsWithDigit(value)) {
        out = leadingNumber(value);
        return true;
    }
    if (startsWith(value, "yes")) {
        out = 1;
        return true;
    }
    if (startsWith(value, "no")) {
        out = 0;
        return true;
    }
    return false;
}

// Allocated with new[], to match the delete[] in clearConfig.
char* copyText(const char* text) {
    size_t n = std::strlen(text);
    char* out = new char[n + 1];
    std::memcpy(out, text, n + 1);
    return out;
}

// The text is taken by value so that this function can wipe its own copy; a caller that keeps
// another copy has to wipe that itself. The decoded text is used as a C string, so it ends at its
// first zero byte.
void decodePassword(Values& values, std::string encoded) {
    std::string decoded = base64Decode(encoded);
    store(values.password, sizeof values.password, decoded.c_str());
    wipe(decoded);
    wipe(encoded);
}

// Ignored elements are still recognized, and their closing tags checked, but nothing of them is
// kept.
enum class Element {
    Ignored,
    Type,
    CAFilePath,
    CAFile,
    CertificateFile,
    CipherList,
    PrivateKeyFile,
    PrivateKeyType,
    Protocols,
    VerifyDepth,
    VerifyPeer,
    Password,
    VerifyHost,
    Ciphersuites,
    TLSMaxVersion,
    TLSMinVersion,
};

// The bit is what readElements adds to seenTags once the value is stored; 0 marks an element whose
// presence is not tracked.
struct ElementRow {
    const char* name;
    Element element;
    unsigned bit;
};

// In the order they are tried: CAFilePath before its prefix CAFile.
constexpr ElementRow elementRows[] = {
    {EnabledTag, Element::Ignored, 0},
    {NameTag, Element::Ignored, 0},
    {TypeTag, Element::Type, 0x4000},
    {DescriptionTag, Element::Ignored, 0},
    {CAFilePathTag, Element::CAFilePath, 0x1},
    {CAFileTag, Element::CAFile, 0x2},
    {CertificateFileTag, Element::CertificateFile, 0x4},
    {CipherListTag, Element::CipherList, 0x8},
    {PrivateKeyFileTag, Element::PrivateKeyFile, 0x10},
    {PrivateKeyTypeTag, Element::PrivateKeyType, 0x20},
    {ProtocolsTag, Element::Protocols, 0x40},
    {VerifyDepthTag, Element::VerifyDepth, 0x80},
    {VerifyPeerTag, Element::VerifyPeer, 0x100},
    {PasswordTag, Element::Password, 0x200},
    {VerifyHostTag, Element::VerifyHost, 0x400},
    {CiphersuitesTag, Element::Ciphersuites, 0x800},
    {TLSMaxVersionTag, Element::TLSMaxVersion, 0x1000},
    {TLSMinVersionTag, Element::TLSMinVersion, 0x2000},
};

// False when the value cannot be read.
bool storeValue(Values& values, Element element, const char* value) {
    // The value is the raw text after the opening tag's '>', with any blanks and line breaks still
    // in it.
    long long n = 0;
    switch (element) {
    case Element::Ignored: break;
    case Element::Type: store(values.role, sizeof values.role, startsWith(value, "true") ? "1" : "0"); break;
    case Element::CAFilePath: storeTrimmed(values.caPath, sizeof values.caPath, value); break;
    case Element::CAFile: storeTrimmed(values.caFile, sizeof values.caFile, value); break;
    case Element::CertificateFile: storeTrimmed(values.certFile, sizeof values.certFile, value); break;
    case Element::CipherList: storeTrimmed(values.cipherList, sizeof values.cipherList, value); break;
    case Element::PrivateKeyFile: storeTrimmed(values.keyFile, sizeof values.keyFile, value); break;
    case Element::PrivateKeyType:
        // A number is kept as it is, DSA becomes 1, RSA becomes 2, and other text becomes 0.
        n = startsWithDigit(value) ? leadingNumber(value) : startsWith(value, "DSA") ? 1 : startsWith(value, "RSA") ? 2 : 0;
        storeNumber(values.keyType, sizeof values.keyType, n);
        break;
    case Element::Protocols: storeNumber(values.protocols, sizeof values.protocols, versionBits(value, true)); break;
    case Element::VerifyDepth:
        n = startsWithDigit(value) ? leadingNumber(value) : 0;
        // Both an explicit 0 and text that does not start with a digit end up as the default depth
        // of 9.
        storeNumber(values.verifyDepth, sizeof values.verifyDepth, n != 0 ? n : 9);
        break;
    case Element::VerifyPeer:
        // Returning before anything is stored makes the whole parse fail, so the setting never
        // reaches a record as an empty string.
        if (!verificationValue(value, n)) return false;
        storeNumber(values.verifyPeer, sizeof values.verifyPeer, n);
        break;
    case Element::Password: {
        // Blanks around the encoded text have to go before decoding. The working copy is wiped
        // when this scope ends.
        ScratchText trimmed;
        store(trimmed.text, sizeof values.password, value);
        SecureSocket::stripData(trimmed.text);
        decodePassword(values, trimmed.text);
        break;
    }
    case Element::VerifyHost:
        if (!verificationValue(value, n)) return false;
        storeNumber(values.verifyHost, sizeof values.verifyHost, n);
        break;
    case Element::Ciphersuites: storeTrimmed(values.cipherSuites, sizeof values.cipherSuites, value); break;
    case Element::TLSMaxVersion: storeNumber(values.tlsMax, sizeof values.tlsMax, versionBits(value, false)); break;
    case Element::TLSMinVersion: storeNumber(values.tlsMin, sizeof values.tlsMin, versionBits(value, false)); break;
    }
    return true;
}

bool skipComment(std::fstream& file, std::streampos afterOpening) {
    file.clear();
    // The caller's read stopped at the first '<', which may lie inside the comment or beyond its
    // end, so the search starts again right after the opening. In "<!-- a<b -->" the inner '<' is
    // thus passed over.
    file.seekg(afterOpening);
    // Starting from zero means both dashes must come after the opening, so "<!-->" does not close
    // itself.
    int before = 0, last = 0;
    for (int ch = file.get(); ch != EOF; ch = file.get()) {
        if (ch == '>' && before == '-' && last == '-') return true;
        before = last;
        last = ch;
    }
    return false;
}

// The element loop; true when the closing tags ended it properly.
bool readElements(std::fstream& file, Values& values, unsigned& seenTags) {
    // Reused for each tag and value, the password among them, hence the self-wiping buffer.
    ScratchText scratch;
    char* text = scratch.text;
    for (;;) {
        if (!skipPast(file, '<')) return false;
        // Position just after the '<', from which the closing tags and comments below are read
        // again.
        std::streampos start = file.tellg();
        // Reads the tag name and its value in one piece: for "<Depth>5</Depth>" the text is
        // "Depth>5", and the stream waits at the '<' of the closing tag.
        if (!readUntil(file, '<', text, READ_SIZE)) return false;
        // Each element consumes its own closing tag further down, so a closing tag met here can
        // only be the end of the list. The list and then the root must close, in that order.
        if (text[0] == '/') {
            file.clear();
            file.seekg(start - std::streamoff(1));  // read this closing tag again
            return SecureSocket::isValidClosingTag(SSLConfigsTag, text, READ_SIZE, file) &&
                   SecureSocket::isValidClosingTag(configExportsTag, text, READ_SIZE, file);
        }
        if (startsWith(text, CommentTag)) {
            // Three characters after the '<', past the "!--".
            if (!skipComment(file, start + std::streamoff(3))) return false;
            continue;
        }
        const ElementRow* row = nullptr;
        for (const ElementRow& r : elementRows) {
            // This is a prefix test and the first match wins, which is why the order of
            // elementRows matters.
            if (startsWith(text, r.name)) {
                row = &r;
                break;
            }
        }
        if (row == nullptr) {
            // Consumes the '<' of the unknown element's closing tag, so the next pass finds the
            // element after it. This works for an element without children; with "<U><C>1</C></U>"
            // the next pass meets "/C", takes it for the end of the list and fails.
            if (!skipPast(file, '<')) return false;
            continue;
        }
        const char* close = std::strchr(text, '>');
        if (close == nullptr) return false;
        // Must come before the closing tag is checked, because that check reads into the same
        // buffer. A repeated tag overwrites the earlier value, so the last one counts.
        if (!storeValue(values, row->element, close + 1)) return false;
        seenTags |= row->bit;
        // The check first skips to the next '<', which also passes over the rest of a value too
        // long for the buffer.
        if (!SecureSocket::isValidClosingTag(row->name, text, READ_SIZE, file)) return false;
    }
}

VORNconnectSSLconfig* buildRecord(Values& values) {
    // The tag is required but may be empty, and that is the case the default covers.
    if (values.cipherList[0] == '\0') store(values.cipherList, sizeof values.cipherList, DEFAULT_CIPHERS);
    // Each field gets its own allocation, even when the text is empty, so no field of the finished
    // record is null because of a missing value.
    auto* record = new VORNconnectSSLconfig{};
    record->Protocols = copyText(values.protocols);
    record->KeyType = copyText(values.keyType);
    record->VerifyPeer = copyText(values.verifyPeer);
    record->VerifyDepth = copyText(values.verifyDepth);
    record->CipherList = copyText(values.cipherList);
    record->Password = copyText(values.password);
    record->CertFile = copyText(values.certFile);
    record->KeyFile = copyText(values.keyFile);
    record->CAfile = copyText(values.caFile);
    record->CApath = copyText(values.caPath);
    record->VerifyHost = copyText(values.verifyHost);
    record->TLSMinVersion = copyText(values.tlsMin);
    record->TLSMaxVersion = copyText(values.tlsMax);
    record->Ciphersuites = copyText(values.cipherSuites);
    record->Role = copyText(values.role);
    return record;
}

} // namespace

// The end of the file counts as an error because at each place this is asked, a delimiter must
// still follow.
bool SecureSocket::hasParsingError(std::fstream const& file) { return file.eof() || file.fail(); }

void SecureSocket::stripData(char* text) {
    if (text == nullptr) return;
    // Tabs are not in the set and stay.
    auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    size_t n = std::strlen(text);
    while (n > 0 && blank(text[n - 1])) text[--n] = '\0';
    size_t start = 0;
    while (start < n && blank(text[start])) ++start;
    // The ranges overlap, hence memmove; the + 1 moves the terminator as well. "  a b \n" becomes
    // "a b", with the inner blank kept.
    if (start > 0) std::memmove(text, text + start, n - start + 1);
}

bool SecureSocket::isValidClosingTag(char const* name, char* buffer, size_t size, std::fstream& file) {
    // The buffer needs room for at least one character and the terminator.
    if (buffer == nullptr || size < 2) return false;
    if (!skipPast(file, '<')) return false;
    if (!readUntil(file, '>', buffer, size)) return false;
    // Only a closing tag closes: "<X...>" is not "</X...>".
    return buffer[0] == '/' && std::strncmp(buffer + 1, name, std::strlen(name)) == 0;
}

size_t SecureSocket::passwordColon(std::wstring const& argument) {
    // An argument that ends in ".xml" is a path as a whole, even with a colon in it. Otherwise the
    // last colon separates: "site.xml:TEXT" gives 8, so the path is "site.xml" and the password
    // part "TEXT".
    bool endsXml = argument.size() >= 4 && argument.compare(argument.size() - 4, 4, L".xml") == 0;
    if (argument.size() < 5 || endsXml) return std::wstring::npos;
    return argument.rfind(L':');
}

bool SecureSocket::isRegularFile(std::wstring const& path) {
    std::string file;
    if (!fileNameBytes(path, file) || file.empty()) return false;
    struct stat info{};
    // stat follows links, so a link to a regular file is accepted.
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Returns a new record, or null when the file cannot be opened, the layout does not match, a value
// is unreadable, a required tag is missing or the password part holds a '#'. The caller frees the
// fields through clearConfig.
VORNconnectSSLconfig* SecureSocket::parseConfig(std::wstring argument) {
    std::wstring path = argument;
    std::wstring passwordText;
    bool hasPassword = false;
    size_t colon = passwordColon(argument);
    if (colon != std::wstring::npos) {
        path = argument.substr(0, colon);
        passwordText = argument.substr(colon + 1);
        hasPassword = true;
    }
    // Only a regular file: a device or pipe could make the scanner wait for ever.
    if (!isRegularFile(path)) return nullptr;
    std::string file;
    // The result needs no check: isRegularFile has just made the same conversion with success.
    fileNameBytes(path, file);
    std::fstream in(file, std::ios::in | std::ios::binary);
    if (!in.is_open()) return nullptr;

    Values values;
    unsigned seenTags = 0;
    bool ok = false;
    {
        // The inner scope wipes the buffer as soon as the scan ends.
        ScratchText scratch;
        char* text = scratch.text;
        // The declaration is passed over; the root and the configuration list must follow.
        ok = skipPast(in, '<') && skipPast(in, '<') && readUntil(in, '>', text, READ_SIZE) &&
             startsWith(text, configExportsTag) && skipPast(in, '<') && readUntil(in, '>', text, READ_SIZE) &&
             startsWith(text, SSLConfigsTag) && readElements(in, values, seenTags);
    }
    in.close();
    if (!ok) return nullptr;

    // A password in the argument is base64 like the one in the file, and replaces it because it is
    // stored later.
    if (hasPassword) {
        std::string narrow = narrowWithLocale(passwordText);
        // Wiped before the '#' test so that the early return leaves this copy cleared too.
        if (!passwordText.empty()) explicit_bzero(&passwordText[0], passwordText.size() * sizeof(wchar_t));
        if (narrow.find('#') != std::string::npos) {
            wipe(narrow);
            return nullptr;
        }
        decodePassword(values, narrow);
        wipe(narrow);
        seenTags |= 0x200;
    }
    if ((seenTags & REQUIRED_TAGS) != REQUIRED_TAGS) return nullptr;
    return buildRecord(values);
}

void SecureSocket::clearConfig(VORNconnectSSLconfig* record) {
    if (record == nullptr) return;
    // Pointers to the fields, not copies of them, so that the loop can set each one to null and a
    // second call finds nothing to free. The record itself is not deleted here.
    char** fields[] = {&record->Protocols, &record->KeyType,    &record->VerifyPeer,    &record->VerifyDepth,
                       &record->CipherList, &record->Password,  &record->CertFile,      &record->KeyFile,
                       &record->CAfile,    &record->CApath,     &record->VerifyHost,    &record->TLSMinVersion,
                       &record->TLSMaxVersion, &record->Ciphersuites, &record->Role};
    for (char** field : fields) {
        if (*field == nullptr) continue;
        // The wipe has to come before the delete, while the length can still be read.
        if (field == &record->Password) explicit_bzero(*field, std::strlen(*field));
        delete[] *field;
        *field = nullptr;
    }
}

} // namespace karvo
