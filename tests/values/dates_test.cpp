/*
 * Checks the conversions between date and time texts and their stored numbers, in both directions.
 * A date is a day count in which 1 is 1841-01-01, a time is a count of seconds since midnight, and
 * a timestamp is a count of microseconds from 1970 with marker bits that encode() sets or clears.
 * The helpers at the top wrap the calls, and those that produce text hand their array to take(),
 * which copies and frees it. Tables fix single results, round trips tie parsers and formatters
 * together, and the last test runs the parsers on cut-off texts.
 */
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "TypeConversions.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

using namespace karvo;
using coretest::sameRecord;

namespace {

// Stands for a refused date. It lies below -672045, the day number of 0001-01-01, so it cannot be
// mistaken for a supported day.
constexpr int invalid = -1000001;
constexpr long long epoch = 1152921504606846976LL;  // 1970-01-01 00:00:00

std::string take(char* p, long long n) {
    std::string s(p, static_cast<size_t>(n));
    // The length does not count the terminating zero, so p[n] is still inside the array and must
    // be read before the delete.
    EXPECT_EQ(p[n], '\0');
    delete[] p;
    return s;
}

std::string dateText(long long day) {
    char* p = nullptr;
    long long n = TypeConversions::toStringDateFromHorolog(day, &p);
    return take(p, n);
}

std::string timeText(long long seconds, long long fraction) {
    char* p = nullptr;
    long long n = TypeConversions::toStringTimeFromHorolog(seconds, fraction, &p);
    return take(p, n);
}

std::string timestampText(long long posix) {
    char* p = nullptr;
    long long n = TypeConversions::toStringTimestampFromHorolog(posix, &p);
    return take(p, n);
}

int date(const std::string& s) { return TypeConversions::GetDateFromString(static_cast<int>(s.size()), s.data()); }

long long posix(const std::string& s, bool& failed) {
    return TypeConversions::GetPosixFromTimestampString(s.data(), static_cast<int>(s.size()), failed);
}

// A count from 1970 on gets bit 60 set, so 0 becomes 2^60, the value of epoch. A negative one has
// bits 61 and 62 cleared and keeps its sign bit. Supported timestamps stay below 2^60 in size, so
// their own digits do not collide with the markers.
long long encode(long long t) { return t >= 0 ? (t | (1LL << 60)) : (t & ~(3LL << 61)); }

} // namespace

TEST(Dates, DayNumbersOfDateTexts) {
    const std::pair<const char*, int> rows[] = {
        {"1841-01-01", 1},
        {"1840-12-31", 0},
        {"1970-01-01", 47117},
        {"2024-02-29", 66899},
        {"2023-02-29", invalid},
        {"1900-02-29", invalid},
        {"2000-02-29", 58133},
        {"2024-1-5", 66844},
        {"2024-01-15 ", 66854},
        {"2024-01-15  ", invalid},
        {"2024-01-15T10:30", 66854},
        {"2024-01-15 10:30:00.123", 66854},
        {"2024-01-15 10:61", invalid},
        {"2024-1-5 10:00", invalid},
        {"12024-01-01", invalid},
        {"0000-01-01", invalid},
        {"0001-01-01", -672045},
        {"9999-12-31", 2980013},
        {"2024-13-01", invalid},
        {"2024-04-31", invalid},
        {"2024-001-01", invalid},
        {"2024-01-001", invalid},
        {"2024-01-", invalid},
        {"2024-01", invalid},
        {"2024", invalid},
        {"-2024-01-01", invalid},
        {"2024-01-15x", invalid},
        {"2024/01/15", invalid},
        {"", invalid},
    };
    // A date without a time may have a one-digit month and day, as 2024-1-5 does, but the same
    // date followed by a time is refused. One trailing blank passes and two do not.
    for (const auto& [text, day] : rows) EXPECT_EQ(date(text), day) << "'" << text << "'";
    // Only the given length is read.
    EXPECT_EQ(TypeConversions::ZdateH(10, "2024-01-15garbage"), 66854);
    EXPECT_EQ(TypeConversions::ZdateH(0, "2024-01-15"), invalid);
    EXPECT_EQ(TypeConversions::ZdateH(12, "2024-01-15  "), 66854);
}

TEST(Dates, TimeTextCheck) {
    const std::pair<const char*, bool> rows[] = {
        {"", true},          {"10:30", true},       {"10:30:15", true},  {"10:30:15.", true},   {"10:30:15.123456789012", true},
        {"10:3", false},     {"10:30:", false},     {"10:30:1", false},  {"23:59:59", true},    {"24:00", false},
        {"10:60", false},    {"10:30:60", false},   {"10-30", false},    {"10:30:15,5", false}, {"10:30:15.5x", false},
        {"1:30:15", false},
    };
    for (const auto& [text, valid] : rows)
        EXPECT_EQ(TypeConversions::ValidateTime(text, static_cast<int>(std::strlen(text))), valid) << "'" << text << "'";
}

TEST(Dates, SecondsOfTimeTexts) {
    struct Row { const char* text; int seconds; int fraction; int digits; };
    // The fraction comes back as a whole number with its digit count, since leading zeros would be
    // lost otherwise: .000120 gives 120 with 6 digits. At most nine digits are kept, so
    // .1234567890 gives 123456789.
    const Row rows[] = {
        {"10:30", 37800, 0, 0},
        {"10:30:", 37800, 0, 0},
        {"9:05:07", 32707, 0, 0},
        {"10:30:15.5", 37815, 5, 1},
        {"10:30:15.1234567890", 37815, 123456789, 9},
        {"10:30:15.", 37815, 0, 0},
        {"10:30:15.000120", 37815, 120, 6},
        {"00:00:00", 0, 0, 0},
        {"23:59:59.999999", 86399, 999999, 6},
        {"24:00:00", -1, 0, 0},
        {"10:60", -1, 0, 0},
        {"10", -1, 0, 0},
        {"10:", -1, 0, 0},
        {"x10:30", -1, 0, 0},
        {"10:30:60", -1, 0, 0},
        {"10:30:123", -1, 0, 0},
        {"10:30:15.x", -1, 0, 0},
        // A trailing blank neither breaks the fraction nor scales it.
        {"10:30:15.5 ", 37815, 5, 1},
    };
    for (const Row& r : rows) {
        int fraction = 77, digits = 77;
        int seconds = TypeConversions::HorologFromTimeConverter(r.text, static_cast<int>(std::strlen(r.text)), fraction, digits);
        EXPECT_EQ(seconds, r.seconds) << r.text;
        if (r.seconds >= 0) {
            EXPECT_EQ(fraction, r.fraction) << r.text;
            EXPECT_EQ(digits, r.digits) << r.text;
        }
    }
    // An empty text counts as midnight and leaves both outputs untouched, so callers must set them
    // before the call.
    int fraction = 77, digits = 77;
    EXPECT_EQ(TypeConversions::HorologFromTimeConverter("", 0, fraction, digits), 0);
    EXPECT_EQ(fraction, 77);
    EXPECT_EQ(digits, 77);
}

TEST(Dates, SecondsDecimalOfTimeOrTimestamp) {
    struct Row { const char* text; long long value; int scale; };
    // The result is value times ten to the scale: 10:00:00.25 is 36000.25 seconds, given as
    // 3600025 with scale -2. A date in front is dropped, and a bad time gives -1 with scale 0.
    const Row rows[] = {
        {"10:00:00.25", 3600025, -2},
        {"2024-01-15 10:30:15.25", 3781525, -2},
        {"2024-01-15 10:30:15", 37815, 0},
        {"10:30", 37800, 0},
        {"00:00:01.5", 15, -1},
        {"10:30:15.5 ", 378155, -1},
        {"25:00", -1, 0},
        {"", 0, 0},
    };
    for (const Row& r : rows) {
        int scale = 99;
        EXPECT_EQ(TypeConversions::HorologFromTimeStr(scale, r.text, static_cast<int>(std::strlen(r.text))), r.value) << r.text;
        EXPECT_EQ(scale, r.scale) << r.text;
    }
}

TEST(Dates, PosixValuesOfTimestampTexts) {
    struct Row { const char* text; long long value; };
    // The seventh fraction digit is cut, not rounded: .1234567 gives 123456 microseconds. The day
    // factor is the day number less 47117, so 66854 gives 19737.
    const Row rows[] = {
        {"1970-01-01 00:00:00", epoch},
        {"1970-01-01 00:00:00.000001", epoch + 1},
        {"1970-01-01T00:00:01", epoch + 1000000},
        {"1969-12-31 23:59:59", encode(-1000000)},
        {"1969-12-31 23:59:59.999999", encode(-1)},
        {"2024-01-15", encode(19737LL * 86400000000LL)},
        {"2024-01-15 10:30:15.1234567", encode((19737LL * 86400 + 37815) * 1000000 + 123456)},
        {"2024-01-15 10:30:15.5", encode((19737LL * 86400 + 37815) * 1000000 + 500000)},
        {"1841-01-01 00:00:00", encode(-(47116LL * 86400000000LL))},
        {"0001-01-01 00:00:00", encode(-(719162LL * 86400000000LL))},
    };
    for (const Row& r : rows) {
        bool failed = false;
        EXPECT_EQ(posix(r.text, failed), r.value) << r.text;
        EXPECT_FALSE(failed) << r.text;
    }
    // The sign bit survives while bits 61 and 62 are cleared. This also keeps -1 free as the
    // failure result, since -1 has both bits set.
    EXPECT_EQ(encode(-1000000) & (3LL << 61), 0);
    EXPECT_LT(encode(-1000000), 0);

    // Twelve fraction digits are refused here although ValidateTime accepts them, and a time with
    // no date is refused too.
    for (const char* bad : {"2024-01-15 10:30:15.123456789012", "2024-13-01 00:00", "2024-01-15 25:00",
                            "2024-01-15 10:61", "not a date", "", "10:30:00"}) {
        bool failed = false;
        EXPECT_EQ(posix(bad, failed), -1) << bad;
        EXPECT_TRUE(failed) << bad;
    }
    // The flag is only ever set here.
    bool failed = true;
    EXPECT_EQ(posix("1970-01-01 00:00:00", failed), epoch);
    // Success does not reset the flag, so a caller that reuses it has to clear it before each
    // call.
    EXPECT_TRUE(failed);
}

TEST(Dates, TrailingBlanksKeepTheTimeOfATimestamp) {
    bool failed = false;
    long long exact = posix("2024-01-15 10:30:00", failed);
    for (const char* padded : {"2024-01-15 10:30:00 ", "2024-01-15 10:30:00   ", "2024-01-15T10:30:00 "}) {
        EXPECT_EQ(posix(padded, failed), exact) << "'" << padded << "'";
        EXPECT_FALSE(failed);
    }
    EXPECT_EQ(posix("2024-01-15 ", failed), posix("2024-01-15", failed));
    EXPECT_FALSE(failed);
}

TEST(Dates, TextsOfDayNumbersTimesAndPosixValues) {
    const std::pair<long long, const char*> days[] = {
        {0, "1840-12-31"}, {1, "1841-01-01"}, {-672045, "0001-01-01"}, {2980013, "9999-12-31"},
        {47117, "1970-01-01"}, {66899, "2024-02-29"}, {58133, "2000-02-29"}, {21914, "1900-12-31"},
        {21915, "1901-01-01"}, {94964, "2101-01-01"}, {131488, "2201-01-01"},
    };
    for (const auto& [day, text] : days) EXPECT_EQ(dateText(day), text) << day;

    long long year = 0, month = 0, dayOfMonth = 0;
    TypeConversions::parseDateFromHorolog(47117, year, month, dayOfMonth);
    EXPECT_EQ(year, 1970);
    // The month counts from 0, so January is 0, while the day of the month counts from 1.
    EXPECT_EQ(month, 0);
    EXPECT_EQ(dayOfMonth, 1);

    // Hours are not wrapped at 24: 90000 seconds is 25 times 3600. The fraction is in
    // microseconds, padded to six digits and left out when it is 0.
    EXPECT_EQ(timeText(90000, 0), "25:00:00");
    EXPECT_EQ(timeText(37815, 500000), "10:30:15.500000");
    EXPECT_EQ(timeText(0, 0), "00:00:00");
    EXPECT_EQ(timeText(86399, 1), "23:59:59.000001");

    EXPECT_EQ(timestampText(encode(-1)), "1969-12-31 23:59:59.999999");
    EXPECT_EQ(timestampText(epoch), "1970-01-01 00:00:00");
    EXPECT_EQ(timestampText(encode(1705314615123456LL)), "2024-01-15 10:30:15.123456");
    EXPECT_EQ(timestampText(encode(-(719162LL * 86400000000LL))), "0001-01-01 00:00:00");
}

TEST(Dates, TextsDoNotOverflowTheirBuffers) {
    // Values outside the supported range print whatever they print, but within their array.
    std::string hours = timeText(LLONG_MAX, LLONG_MIN);
    // 9223372036854775807 seconds is 2562047788015215 hours and 1807 seconds, which is 30:07. With
    // the fraction the text is 43 characters long, far beyond the 15 of a usual time.
    EXPECT_EQ(hours, "2562047788015215:30:07.-9223372036854775808");
    EXPECT_EQ(timeText(-5, -5), "00:00:-5.-00005");
    std::string farDate = dateText(LLONG_MAX);
    EXPECT_GT(farDate.size(), 10u);
    std::string farTimestamp = timestampText(LLONG_MAX);
    EXPECT_GT(farTimestamp.size(), 19u);
    timestampText(LLONG_MIN);
}

TEST(Dates, DateTimeRecordsOfPosixValues) {
    std::unique_ptr<DateTimeRecord> r(TypeConversions::createDateTimeObjectFromPOSIX(encode(-1)));
    // Record fractions are nanoseconds, so 999999 microseconds become 999999000.
    EXPECT_TRUE(sameRecord(*r, {1969, 12, 31, 23, 59, 59, 999999000}));
    r.reset(TypeConversions::createDateTimeObjectFromPOSIX(encode(1705314615123456LL)));
    EXPECT_TRUE(sameRecord(*r, {2024, 1, 15, 10, 30, 15, 123456000}));
}

// Every supported day: the text agrees with the standard library's calendar and reads back.
TEST(Dates, EveryDayRoundTrips) {
    using namespace std::chrono;
    // These are the day numbers of 0001-01-01 and 9999-12-31, 3652059 days in all. ASSERT stops at
    // the first wrong day, which keeps one error from printing millions of failures.
    for (long long day = -672045; day <= 2980013; ++day) {
        long long year = 0, month = 0, dayOfMonth = 0;
        TypeConversions::parseDateFromHorolog(day, year, month, dayOfMonth);
        // The library counts days from 1970-01-01, which is day 47117 here.
        year_month_day ymd{sys_days{std::chrono::days{day - 47117}}};
        ASSERT_EQ(year, int(ymd.year())) << day;
        ASSERT_EQ(month + 1, unsigned(ymd.month())) << day;
        ASSERT_EQ(dayOfMonth, unsigned(ymd.day())) << day;
        if (day % 97 == 0 || day < -671000 || day > 2979000) {
            std::string text = dateText(day);
            ASSERT_EQ(TypeConversions::ZdateH(static_cast<int>(text.size()), text.data()), day) << text;
        }
    }
}

TEST(Dates, TimestampsRoundTrip) {
    // Both ends of the range are here: -62135596800000000 is 0001-01-01 00:00:00 and
    // 253402300799999999 is 9999-12-31 23:59:59.999999.
    const long long instants[] = {
        0, 1, -1, 999999, -1000000, 1705314615123456LL, -3786825600000000LL, 253402300799999999LL,
        -62135596800000000LL, 86399999999LL,
    };
    for (long long t : instants) {
        std::string text = timestampText(encode(t));
        bool failed = false;
        EXPECT_EQ(posix(text, failed), encode(t)) << text;
        EXPECT_FALSE(failed) << text;
    }
}

// Each text sits at the very end of its own allocation, so reading past the given length
// is caught by the address sanitizer.
TEST(Dates, ParsersReadOnlyTheGivenLength) {
    const char* texts[] = {
        "2024-01-15 10:30:15.123456", "2024-01-15T10:30", "10:30:15.5", "9:05:07", "1970-01-01 00:00:00 ",
        "2024-1-5", "10:30:", "10:", "1234567:89", "0001:56x", "10:30:15.1234567890123", "2024-01-15  ",
    };
    for (const char* full : texts) {
        size_t total = std::strlen(full);
        for (size_t n = 0; n <= total; ++n) {
            std::unique_ptr<char[]> exact(new char[n == 0 ? 1 : n]);
            // No terminator is copied, so a parser that looks for one runs off the array.
            std::memcpy(exact.get(), full, n);
            const char* p = exact.get();
            int length = static_cast<int>(n);
            int fraction = 0, digits = 0, scale = 0;
            bool failed = false;
            TypeConversions::ZdateH(length, p);
            TypeConversions::GetDateFromString(length, p);
            TypeConversions::ValidateTime(p, length);
            TypeConversions::HorologFromTimeConverter(p, length, fraction, digits);
            TypeConversions::HorologFromTimeStr(scale, p, length);
            TypeConversions::GetPosixFromTimestampString(p, length, failed);
            // With nine digits the fraction surely fits an int, as 999999999 is below 2147483647.
            EXPECT_LE(digits, 9);
        }
    }
}
