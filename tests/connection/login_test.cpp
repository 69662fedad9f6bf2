// Login over plain TCP against the test server: the handshake and login items, the server
// facts, the credentials, refusals and their errors, disconnecting, and the small rules the
// login uses (feature options, version text, character-set names, credential items).

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"
#include "DBList.h"
#include "Device.h"
#include "ListItem.h"
#include "LogFileStream.h"

using namespace connection_test;
using karvo::Connection;
using karvo::ConnectionInformation;
using karvo::CoreException;

namespace {

// The server's inverse of the scramble, for the units of a credential item.
std::vector<unsigned> unscramble(const std::vector<unsigned>& units) {
    size_t n = units.size();
    std::vector<unsigned> out(n);
    for (size_t j = 0; j < n; ++j) {
        // The units travel in reverse order, so the first one received belongs at the end.
        size_t i = n - 1 - j;
        unsigned u = units[j];
        // Rotates the low byte right by three bits within eight.
        unsigned s = ((u & 0xFF) >> 3 | (u & 0xFF) << 5) & 0xFF;
        // The offset depends on position and length; unsigned wrap-around is harmless because only
        // the low byte is kept. With n = 1 and i = 0 a received 0xD0 rotates to 0x1A, less 17 is
        // 0x09, and the XOR gives 0x53, "S".
        unsigned b = ((s - 31 * i - 17 * n) & 0xFF) ^ 0x5A;
        // The high byte of a 16-bit unit was not scrambled and is copied as it came.
        out[i] = (u & 0xFF00) | b;
    }
    return out;
}

// The type byte and the units of an encoded credential item.
std::pair<int, std::vector<unsigned>> itemUnits(std::vector<unsigned char> item) {
    karvo::ListItem li(item.data(), item.size());
    // Fills in the type, the start and the length of the data, which the lines below rely on.
    karvo::DBList::getListElement(&li);
    std::vector<unsigned> units;
    const unsigned char* d = item.data() + li.dataStart;
    // Type 2 holds two bytes per unit, low byte first, so 0xAC 0x20 reads as 0x20AC. Other types
    // are read as one byte per unit.
    if (li.type == 2)
        for (int k = 0; k + 1 < li.dataLength; k += 2) units.push_back(d[k] | (d[k + 1] << 8));
    else
        for (int k = 0; k < li.dataLength; ++k) units.push_back(d[k]);
    return {li.type, units};
}

// Units are UTF-16 code units, so a character above U+FFFF counts as two.
std::vector<unsigned> unitsOf(const std::u16string& s) { return std::vector<unsigned>(s.begin(), s.end()); }

// Every byte that the hex dumps of a trace show, in order.
std::string dumpedBytes(const std::string& trace) {
    // Bytes of successive dump lines are joined, so a search also finds a sequence that runs over
    // the end of a line.
    std::string bytes;
    size_t start = 0;
    while (start < trace.size()) {
        size_t end = trace.find('\n', start);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(start, end - start);
        start = end + 1;
        // A dump line has two leading spaces and a colon in column 6; other trace lines are
        // skipped.
        if (line.size() < 8 || line.compare(0, 2, "  ") != 0 || line[6] != ':') continue;
        std::string hex = line.substr(7, 64);
        // Each byte takes four columns, two spaces and two hex digits, so 64 columns hold 16
        // bytes. The first group of another shape, as after a short last row, ends the line.
        for (size_t k = 0; k + 4 <= hex.size(); k += 4) {
            if (hex[k] != ' ' || hex[k + 1] != ' ' || hex[k + 2] == ' ') break;
            bytes += static_cast<char>(std::stoi(hex.substr(k + 2, 2), nullptr, 16));
        }
    }
    return bytes;
}

} // namespace

// ---- rules of the login ----

TEST(FeatureOptions, TextsGiveTheirBitsOrAreRefused) {
    struct Case {
        const wchar_t* text;
        int bits;
    };
    // Without a sign the number replaces the default of 32. "+" adds its bits to the default and
    // "-" takes them away, so "+1" gives 33, "-32" gives 0 and "-1" leaves 32. Text after the
    // digits is ignored.
    for (Case c : {Case{L"", 32}, {L"1", 1}, {L"+1", 33}, {L"33", 33}, {L"-32", 0}, {L"-1", 32}, {L"-0", 32},
                   {L"32", 32}, {L"1abc", 1}})
        EXPECT_EQ(karvo::parseFeatureOptions(c.text), c.bits) << narrow(c.text);
    // "3" is refused although its bit 1 alone would pass. The others include a number too large
    // for an int and the least 32-bit int, whose positive counterpart does not fit one either.
    for (const wchar_t* text : {L"2", L"64", L"x", L"99999999999", L"3", L"-2147483648", L" -2147483648"}) {
        CoreException e = thrown([&] { karvo::parseFeatureOptions(text); });
        EXPECT_EQ(e.code(), karvo::ERROR_ARG_BAD);
        // The message repeats the request exactly as given, leading space included.
        EXPECT_EQ(details(e), std::wstring(L"Invalid Feature Option request: ") + text);
    }
}

TEST(ServerVersion, VersionDirectoryAndNumbers) {
    struct Case {
        const wchar_t* text;
        const wchar_t* version;
        const wchar_t* directory;
        long long major, minor;
    };
    // The major number is looked for after the word "Version". "Server 2024.2" lacks that word and
    // gives 0 and 0, yet its directory is still split off at the bar.
    for (Case c : {
             Case{L"VORN Server Version 2023.1.0 (Build 7)|/opt/vorn", L"VORN Server Version 2023.1.0 (Build 7)",
                  L"/opt/vorn", 2023, 1},
             // No "." after the major: the minor is the number the text begins with.
             {L"3 Version 7|", L"3 Version 7", L"", 7, 3},
             {L"Version 7", L"Version 7", L"", 7, 0},
             {L"Server 2024.2|/srv", L"Server 2024.2", L"/srv", 0, 0},
             {L"VORN Version 12.34", L"VORN Version 12.34", L"", 12, 34},
         }) {
        ConnectionInformation info;
        // A leftover from an earlier login: parsing must overwrite it even when the text names no
        // directory.
        info.serverDirectory = L"/stale";
        info.parseServerVersion(c.text);
        EXPECT_EQ(info.serverVersion, c.version);
        EXPECT_EQ(info.serverDirectory, c.directory) << narrow(c.text);
        EXPECT_EQ(info.majorVersion, c.major) << narrow(c.text);
        EXPECT_EQ(info.minorVersion, c.minor) << narrow(c.text);
    }
}

TEST(ServerVersion, CharacterSetNamesAreExact) {
    const auto& table = ConnectionInformation::toVORNLocale;
    EXPECT_EQ(table.size(), 21u);
    EXPECT_EQ(table.at("UNICODE"), karvo::LOCALE_UNICODE);
    EXPECT_EQ(table.at("Latin1"), karvo::LOCALE_LATIN_1);
    EXPECT_EQ(table.at("LatinC"), karvo::LOCALE_CYRILLIC);
    EXPECT_EQ(table.at("CP1252"), karvo::LOCALE_CP1252);
    // Case matters in this table: "Latin1" is a key and "latin1" is not. count asks without the
    // exception that at throws for a missing key.
    EXPECT_EQ(table.count("latin1"), 0u);
    EXPECT_EQ(table.count("Unicode"), 0u);
}

TEST(Split, PiecesBetweenDelimiters) {
    // Four delimiters give five pieces; neighbouring and trailing delimiters leave empty ones, and
    // a text without a delimiter comes back as one piece.
    EXPECT_EQ(karvo::split(L"a|b||c|", L"|"), (std::vector<std::wstring>{L"a", L"b", L"", L"c", L""}));
    EXPECT_EQ(karvo::split(L"", L"|"), (std::vector<std::wstring>{L""}));
    EXPECT_EQ(karvo::split(L"x", L"|"), (std::vector<std::wstring>{L"x"}));
}

TEST(Credential, UnicodeServerGetsUtf16UnitsSoNoCharacterLosesBits) {
    // One vector serves all the calls; each encoding replaces what the previous one left in it.
    std::vector<unsigned char> item;
    // ASCII only: the scrambled units fit bytes and go as 8-bit text.
    karvo::encodeCredential(L"SYS", karvo::LOCALE_UNICODE, item);
    auto plain = itemUnits(item);
    EXPECT_EQ(plain.first, 1);
    EXPECT_EQ(unscramble(plain.second), unitsOf(u"SYS"));
    // A character above U+FFFF travels as its surrogate pair, scrambled unit by unit.
    karvo::encodeCredential(L"p\u00e4\U0001D11E\u20ac", karvo::LOCALE_UNICODE, item);
    auto wide = itemUnits(item);
    // One unit that does not fit a byte is enough to send the whole credential as 16-bit text.
    EXPECT_EQ(wide.first, 2);
    EXPECT_EQ(unscramble(wide.second), unitsOf(u"p\u00e4\U0001D11E\u20ac"));
    karvo::encodeCredential(L"", karvo::LOCALE_UNICODE, item);
    // An empty credential is still an item: a two-byte header with type 1 and no units after it.
    EXPECT_EQ(item, (std::vector<unsigned char>{2, 1}));
}

TEST(Credential, EightBitServerGetsTheBytesOfItsCharacterSet) {
    std::vector<unsigned char> item;
    // é is 0xE9 in Latin-1; € is not in it and becomes '#'.
    karvo::encodeCredential(L"\u00e9\u20acx", karvo::LOCALE_LATIN_1, item);
    auto latin = itemUnits(item);
    EXPECT_EQ(latin.first, 1);
    EXPECT_EQ(unscramble(latin.second), (std::vector<unsigned>{0xE9, '#', 'x'}));
    // In Windows-1251 € is 0x88: the exact byte goes, not a character re-narrowed later.
    karvo::encodeCredential(L"\u20ac", karvo::LOCALE_CP1251, item);
    EXPECT_EQ(unscramble(itemUnits(item).second), (std::vector<unsigned>{0x88}));
    // A character set the platform cannot convert.
    CoreException e = thrown([&] { karvo::encodeCredential(L"x", karvo::LOCALE_CP1252, item); });
    // Called directly, the encoder reports this code itself. A login that meets such a server
    // reports ERROR_LINK_CONNECT_FAILED with the same text inside, as the refusals test shows.
    EXPECT_EQ(e.code(), karvo::ERROR_SUPPORT_FEATURE);
    EXPECT_EQ(details(e), L"Locale not supported");
}

// ---- against the test server ----

class TcpLogin : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so no two tests share a folder.
    TempFolder folder;
};

TEST_F(TcpLogin, ServerFactsAndLoginItems) {
    VornTestServer server({"--server-version", "2023.4.1", "--server-dir", folder.dir(), "--job", "4321"});
    ConnectionRef c;
    Login login = loginTo(server);
    // These values differ from the defaults of Login, so finding them in the parameters and in the
    // server's report shows that they were passed on.
    login.autoCommit = false;
    login.isolation = 1;
    login.features = L"+1";
    login.sharedMemory = false;
    login.into(*c);

    const ConnectionInformation& info = c->information;
    EXPECT_EQ(info.protocolVersion, 69);
    EXPECT_EQ(info.serverVersion, L"VORN Server for Debian (x86-64) Version 2023.4.1 (Build 100)");
    // Only the first two numbers of 2023.4.1 are kept as numbers; the full version stays in the
    // text.
    EXPECT_EQ(info.majorVersion, 2023);
    EXPECT_EQ(info.minorVersion, 4);
    EXPECT_EQ(info.serverDirectory, widen(folder.dir()));
    EXPECT_EQ(info.jobNumber, L"4321");
    EXPECT_EQ(c->jobNumberValue, 4321);
    EXPECT_EQ(info.locale, karvo::LOCALE_UNICODE);
    EXPECT_FALSE(info.compactDouble);
    EXPECT_EQ(info.delimitedIdentifiers, 1);
    // The requested "+1" on top of the default 32.
    EXPECT_EQ(info.serverFeatureOptions, 33);
    EXPECT_FALSE(c->isUsingSharedMemory());

    const karvo::ConnectionParameters& p = c->parameters;
    EXPECT_EQ(p.host, server.whost());
    EXPECT_EQ(p.port, server.port());
    EXPECT_EQ(p.namespaceName, L"USER");
    EXPECT_EQ(p.timeout, 10);
    EXPECT_FALSE(p.sharedMemory);
    EXPECT_FALSE(p.autoCommit);
    EXPECT_EQ(p.isolationLevel, 1);
    EXPECT_EQ(p.featureOptions, 33);
    // With 33 the general and the select option are on, while the insert option is off.
    EXPECT_TRUE(c->isFastOption());
    EXPECT_TRUE(c->isFastSelectOption());
    EXPECT_FALSE(c->isFastInsertOption());
    EXPECT_TRUE(c->connected);
    EXPECT_TRUE(c->xdbcInitialized);
    EXPECT_FALSE(c->isClosed());
    // The time-out of 10 applied to the login; afterwards the device is back at -1, although the
    // parameters still report 10.
    EXPECT_EQ(c->getDevice()->getTimeout(), -1);
    EXPECT_EQ(c->getMaximumStreamSize(true), -1);
    EXPECT_EQ(c->toString(), L"Connection {\n\thost: " + server.whost() + L",\n\tport: " +
                                 std::to_wstring(server.port()) + L",\n\tns: USER,\n\ttimeout: 10,\n\tlogfile: }\n");

    // "HS" went as 1 and "CN" as 3: the first request after the login carries 5.
    EXPECT_EQ(c->sequenceNumber, 3);
    // This is itself a request and moves the sequence number on, so the value after the login has
    // to be checked before it.
    auto facts = loginFacts(*c);
    EXPECT_EQ(c->sequenceNumber, 5);
    EXPECT_EQ(facts["handshake"], "4500");
    EXPECT_EQ(facts["namespace"], "USER");
    EXPECT_EQ(facts["os-user"], narrow(karvo::getUserName()));
    EXPECT_EQ(facts["machine"], narrow(karvo::getMachineName()));
    EXPECT_EQ(facts["program"], narrow(karvo::getExecutableName()));
    // Keeps the comparison above from passing on two empty names.
    EXPECT_FALSE(facts["os-user"].empty());
    EXPECT_EQ(facts["reserved"], std::string(24, '0') + "/text8");
    EXPECT_EQ(facts["shm"], "/null");
    EXPECT_EQ(facts["item9"], "/null");
    // Auto-commit off is sent as 2, not as 0.
    EXPECT_EQ(facts["autocommit"], "2");
    EXPECT_EQ(facts["isolation"], "1");
    EXPECT_EQ(facts["features"], "33");
    c->disconnect();
    EXPECT_EQ(server.violations(), 0u) << server.errorText();
}

TEST_F(TcpLogin, HostFactsAreGatheredOnceForTheProcess) {
    // The first login gathers them; a program that renames itself afterwards still logs in
    // with the name it had then.
    char original[17] = {};
    // The name read here belongs to the calling thread.
    ASSERT_EQ(prctl(PR_GET_NAME, original), 0);
    // Puts the name back on every way out, including a failed assertion. It is declared before the
    // server and the connections and so runs after they are gone.
    struct Restore {
        char* name;
        ~Restore() { prctl(PR_SET_NAME, name); }
    } restore{original};
    VornTestServer server;
    std::string first;
    // The first round keeps the original name and records what the server saw; the second renames
    // the thread and must still report the recorded name.
    for (const char* name : {static_cast<const char*>(original), "vorn-renamed"}) {
        ASSERT_EQ(prctl(PR_SET_NAME, name), 0);
        ConnectionRef c;
        loginTo(server).into(*c);
        auto facts = loginFacts(*c);
        if (first.empty()) first = facts["program"];
        EXPECT_EQ(facts["program"], first);
        c->disconnect();
    }
    EXPECT_EQ(first, std::string(original));
    EXPECT_EQ(narrow(karvo::getExecutableName()), "vorn-renamed"); // the look-up itself is live
}

TEST_F(TcpLogin, HandshakeFactsOfTheServerTable) {
    struct Case {
        std::vector<std::string> options;
        karvo::VORNLocale locale;
        bool compact;
        int protocol;
    };
    // Compact doubles need protocol 65 or later: the same server option is ignored at 64. 61 is
    // accepted here, while the refusals test has 60 turned down.
    for (const Case& k : {Case{{"--locale", "24"}, karvo::LOCALE_LATIN_1, false, 69},
                          {{"--locale", "37"}, karvo::LOCALE_CP1251, false, 69},
                          {{"--protocol", "64", "--compact-double"}, karvo::LOCALE_UNICODE, false, 64},
                          {{"--protocol", "65", "--compact-double"}, karvo::LOCALE_UNICODE, true, 65},
                          {{"--protocol", "61"}, karvo::LOCALE_UNICODE, false, 61}}) {
        VornTestServer server(k.options);
        ConnectionRef c;
        loginTo(server).into(*c);
        EXPECT_EQ(c->information.locale, k.locale) << k.options[1];
        EXPECT_EQ(c->information.compactDouble, k.compact) << k.options[1];
        EXPECT_EQ(c->information.protocolVersion, k.protocol) << k.options[1];
        // A request after the login shows that the streams work with the character set and
        // protocol just agreed.
        EXPECT_EQ(callInt(*c, "%Test.Server", "JobNumber"), 1000);
    }
}

TEST_F(TcpLogin, CredentialsSurviveEveryCharacter) {
    // The server checks the scrambled credentials: a character above U+FFFF and one that
    // differs only there must give different answers.
    VornTestServer unicode({"--account", "Tester:p\u00e4\U0001D11E\u00df"});
    ConnectionRef c;
    Login login = loginTo(unicode);
    // The account is "Tester": the case of the user name does not count.
    login.user = L"tester";
    login.password = L"p\u00e4\U0001D11E\u00df";
    login.into(*c);
    EXPECT_TRUE(c->connected);
    EXPECT_EQ(loginFacts(*c)["password-item"], "text16");
    c->disconnect();
    // U+1D11E and U+1D11F share their high surrogate and differ only in the last bit of the low
    // one.
    login.password = L"p\u00e4\U0001D11F\u00df";
    CoreException e = thrown([&] { login.into(*c); });
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECT_FAILED);

    // An 8-bit server: the bytes of its character set, '#' for what it lacks.
    VornTestServer latin({"--locale", "24", "--account", "Tester:\u00e9t\u00e9\u20ac"});
    Login eight = loginTo(latin);
    eight.user = L"tester";
    // The euro sign is not in Latin-1 and goes as '#', so the login succeeds on that substitute.
    eight.password = L"\u00e9t\u00e9\u20ac";
    ConnectionRef d;
    eight.into(*d);
    EXPECT_EQ(loginFacts(*d)["password-item"], "text8");
    d->disconnect();
    // The last letter now exists in Latin-1 and keeps its own byte, which no longer matches the
    // '#'.
    eight.password = L"\u00e9t\u00e9\u00e9";
    EXPECT_EQ(thrown([&] { eight.into(*d); }).code(), karvo::ERROR_LINK_CONNECT_FAILED);
    // A refused password is an ordinary answer and does not count as a protocol violation.
    EXPECT_EQ(unicode.violations() + latin.violations(), 0u);
}

TEST_F(TcpLogin, RefusalsMapToTheirErrorsAndLeaveNothingOpen) {
    VornTestServer server({"--fault", "low-protocol=60*", "--namespace", "USER"});
    VornTestServer good;
    VornTestServer stalled({"--fault", "stall=5@HS*"});
    VornTestServer cp1252({"--locale", "38"});
    int closedPort = freePort();
    struct Case {
        const char* what;
        Login login;
        const wchar_t* inDetails;
    };
    // Each case is a full copy of a working login with one thing changed, so that change alone
    // explains the refusal.
    Login wrongPassword = loginTo(good);
    wrongPassword.password = L"not-the-password";
    Login noNamespace = loginTo(good);
    noNamespace.ns = L"NOWHERE";
    Login lowProtocol = loginTo(server);
    Login refusedPort = loginTo(good);
    refusedPort.port = closedPort;
    Login timedOut = loginTo(stalled);
    timedOut.timeout = 1;
    Login noLocale = loginTo(cp1252);
    for (const Case& k : {Case{"wrong password", wrongPassword, L"Access Denied"},
                          {"no namespace", noNamespace, L"Namespace NOWHERE does not exist"},
                          {"protocol 60", lowProtocol, L"protocol is not compatible"},
                          {"closed port", refusedPort, L"Error code: "},
                          {"time-out", timedOut, L"Error code: 60"},
                          {"no narrowing locale", noLocale, L"Locale not supported"}}) {
        ConnectionRef c;
        auto started = std::chrono::steady_clock::now();
        CoreException e = thrown([&] { k.login.into(*c); });
        double seconds = vorn_test::secondsSince(started);
        // All refusals share this outer code; the particular cause is found only in the details.
        EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECT_FAILED) << k.what << ": " << narrow(e.wwhat());
        EXPECT_NE(details(e).find(k.inDetails), std::wstring::npos) << k.what << ": " << narrow(e.wwhat());
        // The error text must not repeat the password that was tried.
        EXPECT_EQ(e.wwhat().find(L"not-the-password"), std::wstring::npos);
        // A failed login drops its device, which is what lets the same connection object log in
        // again below.
        EXPECT_TRUE(c->isClosed()) << k.what;
        EXPECT_EQ(c->getDevice(), nullptr) << k.what;
        EXPECT_FALSE(c->connected) << k.what;
        // The stalled server is given a time-out of 1, and the bound leaves room for a slow
        // machine.
        EXPECT_LT(seconds, 4.5) << k.what;
        // The same connection logs in afterwards.
        loginTo(good).into(*c);
        EXPECT_EQ(callInt(*c, "%Test.Server", "JobNumber") >= 1000, true) << k.what;
    }
    // The refused login's reply type came with the server's text inside 1039.
    Login again = wrongPassword;
    ConnectionRef c;
    CoreException e = thrown([&] { again.into(*c); });
    // The details of the outer error are the complete text of the inner one, so an error built the
    // same way gives the expected string.
    EXPECT_EQ(details(e), CoreException(karvo::ERROR_COMM_INVALID_MESSAGE, L"Access Denied").wwhat());
    CoreException low = thrown([&] { lowProtocol.into(*c); });
    EXPECT_EQ(details(low), CoreException(karvo::ERROR_SUPPORT_PROTOCOL).wwhat());
}

TEST_F(TcpLogin, ArgumentsAreCheckedBeforeAnythingOpens) {
    VornTestServer server;
    struct Case {
        const char* what;
        Login login;
        int code;
        const wchar_t* text;
    };
    Login base = loginTo(server);
    // Changes a copy, so base stays valid for the other cases and for the last login.
    auto with = [&](auto change) {
        Login l = base;
        change(l);
        return l;
    };
    // An empty text is not the same as the default null pointer, which asks for no SSL
    // configuration. Login keeps only the pointer, so the array has to outlive it.
    static const wchar_t empty[] = L"";
    // Sizes and ports are tried one past their limits, 256 and 65536. Malformed values give 1014,
    // empty ones 1016 and overlong ones 1015.
    std::vector<Case> cases = {
        {"port 0", with([](Login& l) { l.port = 0; }), 1014, L"invalid port: port should be > 0 and <= 65535"},
        {"port 65536", with([](Login& l) { l.port = 65536; }), 1014, L"invalid port: port should be > 0 and <= 65535"},
        {"empty host", with([](Login& l) { l.host = L""; }), 1016, L"invalid hostname : non-empty string required"},
        {"long host", with([](Login& l) { l.host = std::wstring(256, L'h'); }), 1015, L"invalid hostname : value too large"},
        {"empty namespace", with([](Login& l) { l.ns = L""; }), 1016, L"invalid namespace : non-empty string required"},
        {"long namespace", with([](Login& l) { l.ns = std::wstring(256, L'n'); }), 1015,
         L"invalid namespace : value too large"},
        {"empty ssl", with([](Login& l) { l.ssl = empty; }), 1016, L"invalid ssl configuration : non-empty string required"},
        {"features", with([](Login& l) { l.features = L"2"; }), 1014, L"Invalid Feature Option request: 2"},
    };
    for (const Case& k : cases) {
        ConnectionRef c;
        CoreException e = thrown([&] { k.login.into(*c); });
        EXPECT_EQ(e.code(), k.code) << k.what;
        EXPECT_EQ(details(e), k.text) << k.what;
        // No device and a sequence number still at -1 show that the check came before any opening
        // or sending.
        EXPECT_EQ(c->getDevice(), nullptr) << k.what;
        EXPECT_EQ(c->sequenceNumber, -1) << k.what;
    }
    // 255 characters pass the checks (and then fail where they lead).
    ConnectionRef c;
    CoreException e = thrown([&] { with([](Login& l) { l.ns = std::wstring(255, L'n'); }).into(*c); });
    // The length is accepted, and the login then fails with the wrapped error instead of an
    // argument code.
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECT_FAILED);
    // A negative time-out is refused by the device, which stays, not connected.
    CoreException t = thrown([&] { with([](Login& l) { l.timeout = -1; }).into(*c); });
    // Unlike a refusal by the server, this error comes out with its own code and is not wrapped.
    EXPECT_EQ(t.code(), karvo::ERROR_ARG_BAD);
    EXPECT_EQ(details(t), L"Invalid timeout: timeout should be 0 or greater");
    EXPECT_NE(c->getDevice(), nullptr);
    EXPECT_TRUE(c->isClosed());
    // The device left behind does not stand in the way of a later login.
    base.into(*c);
    EXPECT_FALSE(c->isClosed());
}

TEST_F(TcpLogin, DisconnectAndTheLastReferenceSendDC) {
    // In verbose mode the server reports how each connection closed, which is the text counted
    // below.
    VornTestServer server({"--verbose"});
    auto disconnects = [&] {
        std::string text = server.errorText();
        size_t n = 0;
        for (size_t at = text.find("closed: disconnect"); at != std::string::npos;
             at = text.find("closed: disconnect", at + 1))
            ++n;
        return n;
    };
    // The server writes its report in its own time, so this polls for up to about two seconds. It
    // returns the count reached, and a missing report shows up as a failed comparison.
    auto waitFor = [&](size_t n) {
        for (int i = 0; i < 200 && disconnects() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return disconnects();
    };
    {
        ConnectionRef c;
        loginTo(server).into(*c);
        c->disconnect();
        EXPECT_EQ(waitFor(1), 1u);
        EXPECT_TRUE(c->isClosed());
        EXPECT_EQ(c->getDevice(), nullptr);
        c->disconnect();  // closed: nothing is sent
        EXPECT_EQ(thrown([&] { c->setTimeout(3); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
    }
    // A plain pointer, because ConnectionRef would drop a reference of its own and this test has
    // to drop the last one itself.
    Connection* c = Connection::createConnection();
    loginTo(server).into(*c);
    // setTimeout returns the previous value, so the two calls give -1 and then the 7 just set.
    EXPECT_EQ(c->setTimeout(7), -1);
    EXPECT_EQ(c->setTimeout(-1), 7);
    c->increment_reference_count();
    // Two references go down to one, and the connection stays open.
    EXPECT_EQ(c->decrement_reference_count(), 1);
    c->decrement_reference_count();  // the last one: "DC" and closed
    // The count runs over the whole life of the server: one for the first connection and one for
    // this release.
    EXPECT_EQ(waitFor(2), 2u);
    EXPECT_EQ(server.violations(), 0u) << server.errorText();
}

TEST_F(TcpLogin, TraceShowsTheLoginWithoutItsCredentials) {
    VornTestServer server({"--account", "Tracer:Secret-Pass-1"});
    ConnectionRef c;
    Login login = loginTo(server);
    login.user = L"Tracer";
    // Thirteen characters, the length of the run of asterisks looked for at the end.
    login.password = L"Secret-Pass-1";
    login.logFile = L"+" + widen(folder.path("trace.log"));
    login.into(*c);
    c->disconnect();
    std::string trace = folder.read("trace.log");
    // Without any recorded sending, the searches for absent text below would succeed on an empty
    // trace.
    ASSERT_NE(trace.find("Sent:"), std::string::npos);
    std::string bytes = dumpedBytes(trace);
    std::vector<unsigned char> item;
    karvo::encodeCredential(L"Secret-Pass-1", karvo::LOCALE_UNICODE, item);
    // Skips the two header bytes, so the search is for the scrambled units alone.
    std::string scrambled(item.begin() + 2, item.end());
    // The scrambled form can be turned back into the password, so it must be missing from the dump
    // as much as the plain text is from the trace.
    EXPECT_EQ(bytes.find(scrambled), std::string::npos);
    EXPECT_EQ(trace.find("Secret-Pass-1"), std::string::npos);
    // The items are there, blanked out.
    EXPECT_NE(bytes.find(std::string(13, '*')), std::string::npos);
    // This login ran over plain TCP, so the trace has no line about a secure socket.
    EXPECT_EQ(trace.find("Secure Socket Established"), std::string::npos);
}
