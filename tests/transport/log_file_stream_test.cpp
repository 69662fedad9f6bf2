/*
 * Opens a log on a temporary file, writes entries through it and compares the bytes that reach the
 * disk with exact expected text. The fixture opens a truncated file before each of its tests, and
 * afterBanner() cuts off the start banner so that a test sees only its own entries. Times, thread
 * numbers and addresses change from run to run, so lines holding them are matched against a shape
 * instead of a fixed string. Later tests cover file names and modes, concurrent writers and memory
 * use.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <string>
#include <thread>
#include <vector>

#include "LogFileStream.h"
#include "MessageHeader.h"
#include "TransportTestSupport.h"

using karvo::LogFileStream;
using transport_test::count;
using transport_test::readFile;
using transport_test::TempDir;

namespace {

// A log opened with "+" on a fresh file; text() is what reached the file.
struct TraceFile : ::testing::Test {
    // Declaration order matters: file is built from dir, and log is destroyed before dir, so the
    // stream is gone before its folder.
    TempDir dir;
    std::string file = dir.path("trace.log");
    LogFileStream log;

    void SetUp() override { log.setLogFile(L"+" + transport_test::wide(file)); }
    // Reads while log is still open, so these tests also require that an entry is in the file by
    // the time the logging call returns.
    std::string text() const { return readFile(file); }
    // What was written after the banner.
    std::string afterBanner() const {
        std::string t = text();
        // The banner ends with a run of "=-", so the last such pair marks its end. An entry
        // containing "=-" itself would be cut here too, so test data must avoid it.
        size_t end = t.rfind("=-");
        return end == std::string::npos ? t : t.substr(end + 2);
    }
};

// Matches text against a shape: 'A' a letter, '9' a digit, '_' a digit or a blank, 'H' one
// or more hexadecimal digits; any other character stands for itself.
bool shaped(const std::string& text, const std::string& shape) {
    // t is the position in text. It advances by one for each shape character, except for 'H',
    // which may take several.
    size_t t = 0;
    for (char c : shape) {
        if (c == 'H') {
            // 'H' takes as many hexadecimal digits as it can, so the shape must go on with a
            // character that is no such digit. In "0xH]" the bracket stops it.
            size_t start = t;
            while (t < text.size() && std::isxdigit(static_cast<unsigned char>(text[t]))) ++t;
            if (t == start) return false;
            continue;
        }
        if (t >= text.size()) return false;
        char x = text[t++];
        // The class letters also act inside fixed words: the 'A' of "Action" in a shape accepts
        // any letter at that place.
        bool ok = c == 'A'   ? std::isalpha(static_cast<unsigned char>(x)) != 0
                  : c == '9' ? std::isdigit(static_cast<unsigned char>(x)) != 0
                  : c == '_' ? (x == ' ' || std::isdigit(static_cast<unsigned char>(x)))
                             : x == c;
        if (!ok) return false;
    }
    // Text left over after the shape has run out is a mismatch too.
    return t == text.size();
}

const std::string RULE = [] {
    std::string r;
    // 35 pairs make a rule of 70 characters.
    for (int i = 0; i < 35; ++i) r += "=-";
    return r;
}();

} // namespace

TEST_F(TraceFile, BannerNamesStartAndBuild) {
    // '_' covers a day of the month padded with a blank, so both " 5" and "15" fit "_9". The shape
    // ends with the rule and no line break, which is why entries bring their own "\n\n" in front.
    std::string shape = "\n" + RULE + "\n\tStarted At:\tAAA AAA _9 99:99:99 9999\n\n" +
                        "\tKARVOCORE\tCompiled At:\tAAA _9 9999 99:99:99\n" + RULE;
    EXPECT_TRUE(shaped(text(), shape)) << text();
}

TEST_F(TraceFile, EntryLinesCarryTypeTimeThreadJobAndDevice) {
    int device = 0;
    // Job and device are both given, so both brackets appear. In the next call both are null and
    // each bracket is left out whole.
    log.logInfo(LogFileStream::LOG_SENT, L"28124", &device);
    log.logInfo(LogFileStream::LOG_RECEIVED, nullptr, nullptr);
    // A type value given as a bare 7 is expected to come out under the label "Action".
    log.logInfo(static_cast<LogFileStream::LogType>(7), L"1", nullptr);
    const std::string time = "(99/99-99:99:99:999)";
    std::string shape = "\n\nSent: " + time + " [ThreadID = 0xH] [JobNumber = 28124] [DeviceID = 0xH]\n" +
                        "\n\nReceived: " + time + " [ThreadID = 0xH]\n" +
                        "\n\nAction: " + time + " [ThreadID = 0xH] [JobNumber = 1]\n";
    EXPECT_TRUE(shaped(afterBanner(), shape)) << afterBanner();
}

TEST_F(TraceFile, HexDumpsFollowTheLineLayout) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::string expected;
    };
    // 14 bytes fill 7 + 14 * 4 = 63 columns, and 13 blanks bring the text part to column 76.
    std::vector<unsigned char> header = {0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x53};
    std::vector<unsigned char> seventeen;
    // Bytes 0x41 to 0x51, 'A' to 'Q': one more than a line holds, so 'Q' must open a second line
    // at offset 0010.
    for (int i = 0; i < 17; ++i) seventeen.push_back(static_cast<unsigned char>(0x41 + i));
    std::string fullLine = "  0000:";
    for (int i = 0; i < 16; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "  %02X", 0x41 + i);
        fullLine += hex;
    }
    // The text part starts at column 76 whatever the number of bytes: a full line is 71 wide and
    // gets 5 blanks, a single byte is 11 wide and gets 65. An empty buffer still writes one line
    // break. In the last case 0x20 and 0x7E are printed as they are, while 0x00, 0x7F and 0xFF
    // become dots.
    const Case cases[] = {
        {header, "  0000:  0E  00  00  00  01  00  00  00  00  00  00  00  48  53" + std::string(13, ' ') +
                     "............HS\n\n"},
        {seventeen, fullLine + std::string(76 - 71, ' ') + "ABCDEFGHIJKLMNOP\n  0010:  51" + std::string(76 - 11, ' ') +
                        "Q\n\n"},
        {{}, "\n"},
        {{0x00, 0x7F, 0x20, 0x7E, 0xFF}, "  0000:  00  7F  20  7E  FF" + std::string(76 - 27, ' ') + ".. ~.\n\n"},
    };
    for (const Case& c : cases) {
        TempDir d;
        LogFileStream one;
        one.setLogFile(L"+" + transport_test::wide(d.path("t.log")));
        // The banner is already on disk here, so its size is where the dump will begin.
        size_t bannerEnd = readFile(d.path("t.log")).size();
        one.logBuffer(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(readFile(d.path("t.log")).substr(bannerEnd), c.expected);
    }
}

TEST_F(TraceFile, LargeDumpsWidenTheOffset) {
    // 70000 is 0x11170, which needs five hexadecimal digits, so every line must use five, the
    // first included.
    std::vector<unsigned char> bytes(70000, 0x61);
    log.logBuffer(bytes.data(), bytes.size());
    std::string t = afterBanner();
    EXPECT_EQ(t.rfind("  00000:  61", 0), 0u);
    EXPECT_NE(t.find("\n  11160:  61"), std::string::npos);  // 70000 bytes end in the line at 0x11160
    EXPECT_EQ(t.find("  0000:"), std::string::npos);
    // 70000 / 16 gives 4375 lines. The first follows the banner without a line break, so only 4374
    // are counted.
    EXPECT_EQ(count(t, "\n  "), 70000u / 16 - 1);
}

TEST_F(TraceFile, LabelsTextsNumbersAndErrors) {
    unsigned char data[] = {'x'};
    log.logMessage(nullptr, 5);  // no data: nothing, not even the label
    log.log(data, 1, "Body:");
    log.log(42, "n=");
    // A null label writes the value alone, which is why "7" and "abc" follow "n=42" with nothing
    // between them.
    log.log(7, static_cast<const char*>(nullptr));
    log.log("abc", static_cast<const char*>(nullptr));
    log.log(L"abc", L"|");
    log.logError("bad");
    // The text's own blank follows the one after "ERROR:", hence two blanks in the expected
    // string.
    log.logError(L" worse");
    log.logMessage(data, 1);
    std::string expected = "Body:  0000:  78" + std::string(76 - 11, ' ') + "x\n\nn=427abc|abcERROR: badERROR:  worse" +
                           "Message:\n  0000:  78" + std::string(76 - 11, ' ') + "x\n\n";
    EXPECT_EQ(afterBanner(), expected);
}

TEST_F(TraceFile, WideTextIsWrittenWholeAsUtf8WhateverTheLocale) {
    // The process stays in the "C" locale, where no character above 0x7F has a multibyte form.
    std::wstring text = L"Z\u00FCrich \u20AC \U0001F600 ";
    // Added through a cast because a string literal cannot name a surrogate by its code.
    text += static_cast<wchar_t>(0xD800);  // a lone surrogate is no character
    text += L" end";
    log.log(text.c_str(), L"|");
    log.logError(L"\u00E9chec");
    // The last literal is split because a hexadecimal escape would otherwise swallow the 'c' of
    // "chec".
    EXPECT_EQ(afterBanner(), "|Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80 ? endERROR: \xC3\xA9" "chec");
}

TEST_F(TraceFile, HeaderEntriesDumpTheFourteenBytes) {
    unsigned char bytes[14] = {0x02, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'C', 'N'};
    karvo::MessageHeader header(bytes);
    log.logHeader(header, LogFileStream::LOG_SENT, L"9", nullptr);
    std::string t = afterBanner();
    EXPECT_NE(t.find("\n\nSent: ("), std::string::npos);
    EXPECT_NE(t.find("]\nHeader:\n  0000:  02  00  00  00  05"), std::string::npos) << t;
    // The first twelve bytes are unprintable and show as dots; the search needs only the last ten
    // of them before "CN".
    EXPECT_NE(t.find("..........CN\n\n"), std::string::npos) << t;
}

TEST(TraceLog, NamesChooseTruncateAppendOrNothing) {
    TempDir dir;
    std::string file = dir.write("trace.log", "old entries\n");
    {
        // The inner scope destroys the stream before the file is read back.
        LogFileStream log;
        log.setLogFile(transport_test::wide(file));  // appends
        EXPECT_TRUE(log.isOpen());
    }
    std::string appended = readFile(file);
    EXPECT_EQ(appended.rfind("old entries\n", 0), 0u);
    EXPECT_NE(appended.find("Started At:"), std::string::npos);
    {
        LogFileStream log;
        log.setLogFile(L"+" + transport_test::wide(file));  // truncates
    }
    EXPECT_EQ(readFile(file).find("old entries"), std::string::npos);
    // One banner, not two: truncation also removed the one written by the appending stream.
    EXPECT_EQ(count(readFile(file), "Started At:"), 1u);

    // Three ways to end up without a log: a leading "-", an empty name and a folder that does not
    // exist.
    for (std::wstring name : {L"-" + transport_test::wide(dir.path("off.log")), std::wstring(),
                              transport_test::wide(dir.path("missing/dir/trace.log"))}) {
        LogFileStream log;
        log.setLogFile(name);
        EXPECT_FALSE(log.isOpen());
        log.logInfo(LogFileStream::LOG_SENT, L"1", nullptr);  // silent, no error
        unsigned char b = 0;
        log.logBuffer(&b, 1);
    }
    // A name with "-" must create no file, neither under the bare name nor with the sign kept as
    // part of it.
    EXPECT_FALSE(std::filesystem::exists(dir.path("off.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("-off.log")));
}

TEST(TraceLog, FileIsPrivateToItsOwnerAndReopenable) {
    TempDir dir;
    LogFileStream log;
    log.setLogFile(transport_test::wide(dir.path("a.log")));
    struct stat info {};
    ASSERT_EQ(stat(dir.path("a.log").c_str(), &info), 0);
    // Compared for equality, so a missing owner right fails as well as an extra one for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    log.setLogFile(transport_test::wide(dir.path("b.log")));  // the first is closed
    log.logInfo(LogFileStream::LOG_ACTION, nullptr, nullptr);
    log.closeLogFile();
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(count(readFile(dir.path("a.log")), "Action"), 0u);
    EXPECT_EQ(count(readFile(dir.path("b.log")), "Action"), 1u);
}

TEST_F(TraceFile, EntriesOfThreadsNeverInterleave) {
    // 40 bytes take three dump lines (16, 16 and 8), so an entry has several places where another
    // thread could cut in.
    std::vector<unsigned char> a(40, 'a'), b(40, 'b');
    auto writer = [this](LogFileStream::LogType type, const std::vector<unsigned char>& bytes) {
        for (int i = 0; i < 200; ++i) log.log(bytes.data(), bytes.size(), type == LogFileStream::LOG_SENT ? "S:" : "R:");
    };
    // std::cref hands over the vector without a copy; the joins below keep both vectors alive long
    // enough.
    std::thread t1(writer, LogFileStream::LOG_SENT, std::cref(a));
    std::thread t2(writer, LogFileStream::LOG_RECEIVED, std::cref(b));
    t1.join();
    t2.join();
    // Every entry is its label followed by a dump of its own bytes only.
    auto alone = [](const std::vector<unsigned char>& bytes, const char* label) {
        TempDir d;
        LogFileStream one;
        one.setLogFile(L"+" + transport_test::wide(d.path("t.log")));
        size_t bannerEnd = readFile(d.path("t.log")).size();
        one.log(bytes.data(), bytes.size(), label);
        return readFile(d.path("t.log")).substr(bannerEnd);
    };
    const std::string entryA = alone(a, "S:"), entryB = alone(b, "R:");
    std::string t = afterBanner();
    size_t at = 0;
    // Takes one whole entry at a time in whatever order the threads wrote them. The first torn
    // entry matches neither text and stops the walk short of the end.
    while (at < t.size()) {
        if (t.compare(at, entryA.size(), entryA) == 0) at += entryA.size();
        else if (t.compare(at, entryB.size(), entryB) == 0) at += entryB.size();
        else break;
    }
    EXPECT_EQ(at, t.size()) << t.substr(at, 200);
    EXPECT_EQ(count(t, "S:"), 200u);
    EXPECT_EQ(count(t, "R:"), 200u);
}

// The trace of a large message is written as it is composed: its memory does not grow with
// the message (a wide-text dump takes some twenty bytes for every byte dumped).
TEST_F(TraceFile, LargeMessageIsTracedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address-space limit cannot hold under the address sanitizer";
#else
    // A dump line is 93 characters for 16 bytes. As four-byte wide text, 16 MiB would need about
    // 372 MiB, more than the 256 MiB allowed below.
    constexpr size_t size = 16u << 20;
    std::vector<unsigned char> bytes(size, 0x41);
    int code = vorn_test::exitCodeWithMemoryHeadroom(256u << 20, [&] {
        try {
            log.logMessage(bytes.data(), bytes.size());
        } catch (...) {
            return 1;
        }
        return 0;
    });
    ASSERT_EQ(code, 0);
    std::string t = afterBanner();
    EXPECT_EQ(t.rfind("Message:\n  0000000:  41", 0), 0u);
    // Here "Message:" and a line break come before the first dump line, so every line is counted,
    // without the "- 1" of the smaller dump.
    EXPECT_EQ(count(t, "\n  "), size / 16);
    EXPECT_NE(t.find("\n  0FFFFF0:  41"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 3), "A\n\n");
#endif
}
