/*
 * Checks how SecureSocket turns an exported TLS configuration into a record of text fields, and
 * when it refuses to. The fixture's tests build an export in memory with TlsExport, write it to a
 * temporary folder and hand the path to parse(), which wraps the outcome in an owning Record. A
 * null Record means the input was refused, so tests assert that it is not null before they read a
 * field. The two tests at the end need no file: they call clearConfig and stripData directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SecureSocket.h"
#include "TlsExport.h"
#include "TransportTestSupport.h"

using karvo::SecureSocket;
using transport_test::TempDir;
using transport_test::TlsExport;
using transport_test::wide;

namespace {

// Frees a record in two steps whose order matters: clearConfig needs the record alive to release
// the texts it points to, and only then may delete release the record itself. unique_ptr does not
// call its deleter on a null pointer, so a refused export needs no special handling.
struct RecordDeleter {
    void operator()(VORNconnectSSLconfig* r) const {
        SecureSocket::clearConfig(r);
        delete r;
    }
};
using Record = std::unique_ptr<VORNconnectSSLconfig, RecordDeleter>;

// Takes ownership of the raw pointer at once, so an assertion that ends a test early still frees
// the record.
Record parse(const std::wstring& argument) { return Record(SecureSocket::parseConfig(argument)); }

// GoogleTest builds a new fixture object for each test, so no test works in the TempDir object of
// another.
struct ExportFile : ::testing::Test {
    TempDir dir;
    // The default name ends in .xml, which makes the parser take the whole argument as a path. A
    // colon in the folder's name can then not be mistaken for the start of a password.
    std::string write(const std::string& text, const std::string& name = "config.xml") { return dir.write(name, text); }
    Record read(const TlsExport& e) { return parse(wide(write(e.text()))); }
};

} // namespace

// Several values are stored in another form than they are written: yes becomes 1, RSA becomes 2, a
// depth of 0 becomes 9 and the password is decoded from Base64. Paths pass unchanged. What is not
// set here, such as the cipher list, comes from TlsExport::client.
TEST_F(ExportFile, CompleteExportFillsEveryField) {
    TlsExport e = TlsExport::client("/etc/ca.pem");
    e.set("CertificateFile", "/etc/client.pem").set("PrivateKeyFile", "/etc/client.key");
    e.set("PrivateKeyType", "RSA").set("VerifyPeer", "yes").set("VerifyDepth", "0").set("Type", "true");
    e.set("PrivateKeyPassword", "c2VjcmV0").set("CAFilePath", "/etc/certs");
    Record r = read(e);
    ASSERT_NE(r, nullptr);
    // Protocols is a sum of version bits kept as decimal text: 48 is 16 + 32, the same two bits
    // that the minimum and maximum version hold below.
    EXPECT_STREQ(r->Protocols, "48");
    EXPECT_STREQ(r->KeyType, "2");
    EXPECT_STREQ(r->VerifyPeer, "1");
    EXPECT_STREQ(r->VerifyDepth, "9");
    EXPECT_STREQ(r->CipherList, "ALL:!aNULL:!eNULL:!EXP:!SSLv2");
    EXPECT_STREQ(r->Password, "secret");
    EXPECT_STREQ(r->CertFile, "/etc/client.pem");
    EXPECT_STREQ(r->KeyFile, "/etc/client.key");
    EXPECT_STREQ(r->CAfile, "/etc/ca.pem");
    EXPECT_STREQ(r->CApath, "/etc/certs");
    EXPECT_STREQ(r->VerifyHost, "1");
    EXPECT_STREQ(r->TLSMinVersion, "16");
    EXPECT_STREQ(r->TLSMaxVersion, "32");
    EXPECT_STREQ(r->Ciphersuites, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
    EXPECT_STREQ(r->Role, "1");
}

TEST_F(ExportFile, OptionalElementsMayBeMissing) {
    TlsExport e = TlsExport::client("/ca.pem");
    e.remove("Protocols").remove("VerifyHost").remove("Name").remove("Description").remove("Enabled");
    Record r = read(e);
    ASSERT_NE(r, nullptr);
    // EXPECT_STREQ tells a null pointer from an empty string, so this also proves that a missing
    // element leaves a readable empty text.
    for (const char* field : {r->Protocols, r->Password, r->CApath, r->VerifyHost}) EXPECT_STREQ(field, "");
    EXPECT_STREQ(r->Role, "0");
}

// Each element has its own way with odd values. Unknown bits and names are dropped: 5 is 4 + 1 and
// is stored as 4, while SSLv3 gives 0. TLSv1 means 4 + 8 + 16 = 28 in Protocols but gives 0 as a
// maximum version. An unreadable depth falls back to 9. Type is compared by its first characters
// and without trimming, so "truely" counts as true and " true" does not.
TEST_F(ExportFile, ValuesFollowTheirRules) {
    struct Case {
        const char* element;
        const char* value;
        // A pointer to member lets one loop check a different field for each row; the loop applies
        // it to the record with .* below.
        char* VORNconnectSSLconfig::*field;
        const char* stored;
    } const cases[] = {
        {"Protocols", "TLSv1", &VORNconnectSSLconfig::Protocols, "28"},
        {"Protocols", "5", &VORNconnectSSLconfig::Protocols, "4"},
        {"Protocols", "TLSv1.0 TLSv1.1", &VORNconnectSSLconfig::Protocols, "12"},
        {"Protocols", "SSLv3", &VORNconnectSSLconfig::Protocols, "0"},
        {"TLSMinVersion", "17", &VORNconnectSSLconfig::TLSMinVersion, "16"},
        {"TLSMaxVersion", "TLSv1", &VORNconnectSSLconfig::TLSMaxVersion, "0"},
        {"PrivateKeyType", "DSA", &VORNconnectSSLconfig::KeyType, "1"},
        {"PrivateKeyType", "EC", &VORNconnectSSLconfig::KeyType, "0"},
        {"VerifyDepth", "4", &VORNconnectSSLconfig::VerifyDepth, "4"},
        {"VerifyDepth", "deep", &VORNconnectSSLconfig::VerifyDepth, "9"},
        {"VerifyPeer", "3", &VORNconnectSSLconfig::VerifyPeer, "3"},
        {"VerifyPeer", "no", &VORNconnectSSLconfig::VerifyPeer, "0"},
        {"VerifyHost", "0", &VORNconnectSSLconfig::VerifyHost, "0"},
        {"Type", "truely", &VORNconnectSSLconfig::Role, "1"},
        {"Type", " true", &VORNconnectSSLconfig::Role, "0"},
        {"CAFile", "\n  /x/ca.pem \r\n", &VORNconnectSSLconfig::CAfile, "/x/ca.pem"},
        {"CAFile", "\t/x\t", &VORNconnectSSLconfig::CAfile, "\t/x\t"},
        {"CipherList", "HIGH:!aNULL", &VORNconnectSSLconfig::CipherList, "HIGH:!aNULL"},
        {"PrivateKeyPassword", " cGFzcw== ", &VORNconnectSSLconfig::Password, "pass"},
    };
    for (const Case& c : cases) {
        // Built afresh for each row, so a value set by one row cannot influence the next.
        TlsExport e = TlsExport::client("/ca.pem");
        e.set(c.element, c.value);
        Record r = read(e);
        ASSERT_NE(r, nullptr) << c.element << "=" << c.value;
        EXPECT_STREQ((*r).*c.field, c.stored) << c.element << "=" << c.value;
    }
}

// Values that are too long are shortened, not refused. The cipher list keeps 127 of 300 characters
// and the CA path 1016 of 2000. The rest must still be skipped up to the closing tag, since an
// element without its closing tag gives no record.
TEST_F(ExportFile, LongValuesAreCutToTheirBuffers) {
    TlsExport e = TlsExport::client("/ca.pem");
    e.set("CipherList", std::string(300, 'C')).set("CAFile", std::string(2000, 'f'));
    Record r = read(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->CipherList), std::string(127, 'C'));
    // One read takes 1023 bytes, the element name and its ">" among them.
    EXPECT_EQ(std::string(r->CAfile), std::string(1023 - 7, 'f'));
}

// A comment ends only at "-->", so the bare "--" inside this one must not end it, and the CAFile
// it contains must not count.
TEST_F(ExportFile, CommentsUnknownAndRepeatedElements) {
    TlsExport e = TlsExport::client("/first.pem");
    e.prologue += "    <!-- exported <CAFile>/commented.pem</CAFile> -- still comment -->\n";
    e.prologue += "    <Extra>ignored</Extra>\n";
    e.elements.emplace_back("CAFile", "/second.pem");  // a repeated element overwrites
    Record r = read(e);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->CAfile, "/second.pem");
}

// The argument can carry a password after the path, separated by a colon. Neither file name here
// ends in .xml, and both the element and the argument hold Base64.
TEST_F(ExportFile, PasswordAfterColonIsBase64AndWins) {
    TlsExport e = TlsExport::client("/ca.pem");
    e.set("PrivateKeyPassword", "ZWxlbWVudA==");
    std::string path = write(e.text(), "exported.conf");
    Record r = parse(wide(path) + L":dm9ybi10ZXN0LXBhc3NwaHJhc2U=");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->Password, "vorn-test-passphrase");
    // Without the element, the argument's password still counts.
    std::string bare = write(TlsExport::client("/ca.pem").text(), "bare.conf");
    // The assignment frees the record from the first half of the test before r takes the new one.
    r = parse(wide(bare) + L":cGFzcw==");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->Password, "pass");
}

TEST_F(ExportFile, ArgumentFormsSplitOnlyWhereTheyShould) {
    std::filesystem::create_directories(dir.path("a:b"));
    std::string colonPath = dir.write("a:b/config.xml", TlsExport::client("/ca.pem").text());
    EXPECT_NE(parse(wide(colonPath)), nullptr);  // ".xml" at the end: the whole text is the path
    std::string shortName = "a.xm";
    std::string cwdFile = std::filesystem::current_path().string() + "/" + shortName;
    // A file of this name that is already in the working directory is neither overwritten nor
    // removed; the short-name check is then skipped.
    bool made = !std::filesystem::exists(cwdFile);
    if (made) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before parse() opens it.
        std::ofstream(cwdFile) << TlsExport::client("/ca.pem").text();
        EXPECT_NE(parse(wide(shortName)), nullptr);  // four characters: always a path
        std::filesystem::remove(cwdFile);
    }
    Record r = parse(wide(colonPath) + L":cGFzcw==");  // the last colon splits off the password
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->Password, "pass");
}

// Apart from the last two cases, each row damages a good export in one place, so a refusal points
// to that rule alone. Unreadable peer or host verification refuses the whole export, unlike an
// unreadable depth, which gets a default.
TEST_F(ExportFile, MalformedExportsGiveNoRecord) {
    std::string good = TlsExport::client("/ca.pem").text();
    // If the text is not found, find returns npos and erase throws, so a pattern that no longer
    // matches the export fails the test and does not slip through as undamaged. The same holds for
    // replace below.
    auto without = [&](const std::string& what) {
        std::string t = good;
        t.erase(t.find(what), what.size());
        return t;
    };
    auto replaced = [&](const std::string& what, const std::string& by) {
        std::string t = good;
        t.replace(t.find(what), what.size(), by);
        return t;
    };
    struct Case {
        const char* why;
        std::string text;
    } const cases[] = {
        {"no declaration before the root", without("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")},
        {"wrong root", replaced("<SSLConfigsExport>", "<Configs>")},
        {"wrong configuration tag", replaced("<SSLConfigs>", "<Other>")},
        {"required element missing", without("<CAFile>/ca.pem</CAFile>")},
        {"closing tag missing", replaced("<CAFile>/ca.pem</CAFile>", "<CAFile>/ca.pem")},
        {"wrong closing tag", replaced("</CAFile>", "</CertificateFile>")},
        {"opening tag where the closing one belongs", replaced("</CAFile>", "<CAFile>")},
        {"end of file inside the elements", good.substr(0, good.find("<VerifyDepth>"))},
        {"final closing tags missing", without("</SSLConfigsExport>\n")},
        {"closing tags swapped", replaced("  </SSLConfigs>\n</SSLConfigsExport>", "</SSLConfigsExport>\n</SSLConfigs>")},
        {"comment never closed", replaced("<Name>", "<!-- <Name>")},
        {"peer verification unreadable", replaced("<VerifyPeer>1<", "<VerifyPeer>maybe<")},
        {"peer verification empty", replaced("<VerifyPeer>1<", "<VerifyPeer><")},
        {"host verification unreadable", replaced("<VerifyHost>1<", "<VerifyHost>strict<")},
        {"empty file", ""},
        {"not XML at all", std::string(5000, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(wide(write(c.text))), nullptr) << c.why;
}

TEST_F(ExportFile, FilesThatCannotBeReadGiveNoRecord) {
    std::string path = write(TlsExport::client("/ca.pem").text());
    EXPECT_EQ(parse(wide(dir.path("missing.xml"))), nullptr);
    EXPECT_EQ(parse(wide(dir.dir())), nullptr);  // a folder
    EXPECT_EQ(parse(L"/dev/zero"), nullptr);     // never ends: refused before reading
    EXPECT_EQ(parse(wide(path) + L"\u20AC"), nullptr);
    // The export itself is good, so only the password can be the cause of the refusal in the next
    // check.
    std::string conf = write(TlsExport::client("/ca.pem").text(), "c.conf");
    EXPECT_EQ(parse(wide(conf) + L":cGFz\u20ACcw=="), nullptr);  // a password character without an 8-bit form
}

// The record lives on the stack, so clearConfig must release the texts only and leave the record
// alone. It sets the pointers to null, which is what makes the second call harmless. The empty
// braces start the other pointers at null as well.
TEST(ExportRecord, ClearConfigFreesEachTextOnce) {
    VORNconnectSSLconfig record{};
    record.Password = new char[4]{'a', 'b', 'c', '\0'};
    record.Role = new char[2]{'1', '\0'};
    SecureSocket::clearConfig(&record);
    EXPECT_EQ(record.Password, nullptr);
    EXPECT_EQ(record.Role, nullptr);
    SecureSocket::clearConfig(&record);  // nothing left to free
    SecureSocket::clearConfig(nullptr);
}

TEST(ExportRecord, StripDataTrimsBlanksButNotTabs) {
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {{"  a b  ", "a b"}, {"\r\n\tx\t\n", "\tx\t"}, {"   ", ""}, {"", ""}};
    for (const Case& c : cases) {
        // stripData changes the text in place, so each literal is copied to a writable buffer; 32
        // characters hold the longest case with room to spare.
        char text[32];
        std::strcpy(text, c.in);
        SecureSocket::stripData(text);
        EXPECT_STREQ(text, c.out);
    }
}
