/*
 * Converts between day numbers, seconds of the day, encoded 64-bit timestamps and their texts. Day
 * numbers put 1970-01-01 at 47117, and a timestamp is a count of microseconds since 1970 with some
 * high bits changed by encodePosix and restored by decodePosix. On the way out a value is split
 * with floorDiv, the day goes through parseDateFromHorolog, and handOut copies the text into a new
 * array that the caller must release with delete[]. On the way in ZdateH reads the date and
 * HorologFromTimeConverter the time, and GetPosixFromTimestampString joins both. Bad text is
 * reported by invalidDate, by -1 or by the failed flag, depending on the method.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "TypeConversions.h"

namespace karvo {

// These macros repeat a month index once per day of the month, so that the two day-to-month tables
// below are laid out by the compiler.
#define KARVO_M4(m) m, m, m, m
#define KARVO_M28(m) KARVO_M4(m), KARVO_M4(m), KARVO_M4(m), KARVO_M4(m), KARVO_M4(m), KARVO_M4(m), KARVO_M4(m)
#define KARVO_M29(m) KARVO_M28(m), m
#define KARVO_M30(m) KARVO_M29(m), m
#define KARVO_M31(m) KARVO_M30(m), m

// February has its common length here; ZdateH handles the leap year itself.
const signed char days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days of the year before each zero-based month. The thirteenth entry is filler, as month indexes
// end at 11.
const short nonleap_months_day_offsetsEx[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0};
const short leap_months_day_offsetsEx[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 0};
// Maps the zero-based day of the year to the zero-based month. The last entry is filler: a common
// year ends at index 364, a leap year at 365.
const signed char nonleap_days_month[366] = {
    KARVO_M31(0), KARVO_M28(1), KARVO_M31(2), KARVO_M30(3), KARVO_M31(4),  KARVO_M30(5),  KARVO_M31(6),
    KARVO_M31(7), KARVO_M30(8), KARVO_M31(9), KARVO_M30(10), KARVO_M31(11), 0};
const signed char leap_days_month[367] = {
    KARVO_M31(0), KARVO_M29(1), KARVO_M31(2), KARVO_M30(3), KARVO_M31(4),  KARVO_M30(5),  KARVO_M31(6),
    KARVO_M31(7), KARVO_M30(8), KARVO_M31(9), KARVO_M30(10), KARVO_M31(11), 0};

#undef KARVO_M31
#undef KARVO_M30
#undef KARVO_M29
#undef KARVO_M28
#undef KARVO_M4

namespace {

// Lies outside what ZdateH can compute: 0001-01-01 is -672045 and 9999-12-31 is 2980013.
constexpr int invalidDate = -1000001;
constexpr long long dayOfEpoch = 47117;  // 1970-01-01
constexpr long long microsPerDay = 86400000000LL;

bool isLeap(long long year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Rounds toward minus infinity where '/' rounds toward zero, so that with a positive divisor the
// remainder is never negative. This keeps times before 1970 right.
long long floorDiv(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Year and zero-based day of the year, by the 400-, 100-, 4- and 1-year cycles from 0001-01-01.
void yearAndDayOfYear(long long day, long long& year, long long& dayOfYear) {
    // Far outside the supported range the result is unspecified; keep the arithmetic defined.
    day = std::clamp(day, -1000000000000000LL, 1000000000000000LL);
    // Example: day 47117 gives n = 719162, which is 4 cycles of 400 years, 3 of 100, 17 of 4 and 1
    // year with 0 days left, hence 1 + 1600 + 300 + 68 + 1 = 1970.
    long long n = day + 672045;  // 0 is 0001-01-01
    long long cycles400 = floorDiv(n, 146097);
    long long r = n - cycles400 * 146097;
    // The last day of a 400-year cycle has r = 146096, and 146096 / 36524 is 4. The cap at 3 keeps
    // that day, such as 2000-12-31, in the old cycle.
    long long cycles100 = std::min(r / 36524, 3LL);
    r -= cycles100 * 36524;
    long long cycles4 = r / 1461;
    r -= cycles4 * 1461;
    // The same cap for the 366th day of a leap year, where 1460 / 365 would give 4. It leaves r =
    // 365, the last index of the leap table.
    long long years = std::min(r / 365, 3LL);
    r -= years * 365;
    year = 1 + cycles400 * 400 + cycles100 * 100 + cycles4 * 4 + years;
    dayOfYear = r;
}

// Microseconds since 1970 of a POSIX time value.
long long decodePosix(long long posix) {
    // For times from 1970 on, encodePosix sets bit 60 and this clears it: 0 is stored as
    // 1152921504606846976.
    if (posix >= 0) return posix ^ (1LL << 60);
    // Earlier times are stored with bits 61 and 62 cleared. Setting the four top bits restores the
    // sign extension, which holds as long as the time is not below -2^60.
    return static_cast<long long>(static_cast<unsigned long long>(posix) | 0xF000000000000000ULL);
}

long long encodePosix(long long t) {
    if (t >= 0) return t | (1LL << 60);
    return static_cast<long long>(static_cast<unsigned long long>(t) & ~(3ULL << 61));
}

// printf "%0<width>lld": the sign counts toward the width.
void appendPadded(std::string& out, long long value, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    long long length = r.ptr - buf;
    size_t at = out.size();
    out.append(buf, r.ptr);
    // The zeros go behind a minus sign: -5 at width 4 becomes -005.
    if (length < width) out.insert(value < 0 ? at + 1 : at, static_cast<size_t>(width - length), '0');
}

// A new terminated array of at least minimum bytes, sized to the text so that it cannot overflow.
long long handOut(const std::string& text, size_t minimum, char** out) {
    size_t size = std::max(minimum, text.size() + 1);
    char* p = new char[size];
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    *out = p;
    // The length leaves out the terminator and does not tell the size of the array, which may be
    // larger.
    return static_cast<long long>(text.size());
}

std::string dateText(long long day) {
    long long year = 0, month0 = 0, dayOfMonth = 0;
    TypeConversions::parseDateFromHorolog(day, year, month0, dayOfMonth);
    std::string text;
    appendPadded(text, year, 4);
    text += '-';
    // parseDateFromHorolog counts months from 0, texts count from 1.
    appendPadded(text, month0 + 1, 2);
    text += '-';
    appendPadded(text, dayOfMonth, 2);
    return text;
}

void appendClock(std::string& text, long long hour, long long minute, long long second, long long fraction) {
    appendPadded(text, hour, 2);
    text += ':';
    appendPadded(text, minute, 2);
    text += ':';
    appendPadded(text, second, 2);
    // A zero fraction leaves out the point as well. Otherwise the value is taken as microseconds
    // and padded in front: 5000 becomes .005000.
    if (fraction != 0) {
        text += '.';
        appendPadded(text, fraction, 6);
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Value of the digits that start at p (before end), saturating just above cap.
int leadingValue(const char* p, const char* end, int cap) {
    int value = 0;
    for (; p < end && isDigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        // Stopping here keeps value from overflowing with the small caps. With the cap 999999999
        // the caller must pass at most nine digits, because the test comes after the
        // multiplication.
        if (value > cap) return cap + 1;
    }
    return value;
}

int twoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Returns null on a miss where std::find returns end, so callers can choose their own fallback.
const char* findIn(const char* begin, const char* end, char c) {
    const char* p = std::find(begin, end, c);
    return p == end ? nullptr : p;
}

} // namespace

// ---- day numbers, times and POSIX values to dates and texts ----

void TypeConversions::parseDateFromHorolog(long long day, long long& year, long long& month, long long& dayOfMonth) {
    long long dayOfYear = 0;
    yearAndDayOfYear(day, year, dayOfYear);
    bool leap = isLeap(year);
    // The index stays inside the table because yearAndDayOfYear gives 365 only for leap years.
    int month0 = (leap ? leap_days_month : nonleap_days_month)[dayOfYear];
    month = month0;
    // Example: day 59 of a leap year falls in month 1, and 59 - 31 + 1 = 29, February 29. In a
    // common year it falls in month 2, and 59 - 59 + 1 = 1, March 1.
    dayOfMonth = dayOfYear - (leap ? leap_months_day_offsetsEx : nonleap_months_day_offsetsEx)[month0] + 1;
}

DateTimeRecord* TypeConversions::createDateTimeObjectFromPOSIX(long long posix) {
    long long t = decodePosix(posix);
    long long seconds = floorDiv(t, 1000000);
    long long micros = t - seconds * 1000000;
    // Floor division matters before 1970: t = -1 gives second -1 and 999999 microseconds, then day
    // -1 and second of day 86399, that is 1969-12-31 23:59:59.999999.
    long long day = floorDiv(seconds, 86400);
    long long secondOfDay = seconds - day * 86400;
    // The caller takes over this record and must delete it.
    auto* record = new DateTimeRecord{};
    long long month0 = 0;
    parseDateFromHorolog(day + dayOfEpoch, record->year, month0, record->day);
    record->month = month0 + 1;
    record->hour = secondOfDay / 3600;
    record->minute = (secondOfDay % 3600) / 60;
    record->second = secondOfDay % 60;
    record->nanosecond = micros * 1000;
    return record;
}

long long TypeConversions::toStringDateFromHorolog(long long day, char** out) {
    return handOut(dateText(day), 20, out);
}

long long TypeConversions::toStringTimeFromHorolog(long long seconds, long long fraction, char** out) {
    std::string text;
    // The hour is not limited to 23: 90000 seconds give 25:00:00.
    appendClock(text, seconds / 3600, (seconds % 3600) / 60, seconds % 60, fraction);
    return handOut(text, 20, out);
}

long long TypeConversions::toStringTimestampFromHorolog(long long posix, char** out) {
    long long t = decodePosix(posix);
    long long seconds = floorDiv(t, 1000000);
    long long micros = t - seconds * 1000000;
    long long day = floorDiv(seconds, 86400);
    long long secondOfDay = seconds - day * 86400;
    std::string text = dateText(day + dayOfEpoch);
    text += ' ';
    appendClock(text, secondOfDay / 3600, (secondOfDay % 3600) / 60, secondOfDay % 60, micros);
    return handOut(text, 50, out);
}

// ---- texts to day numbers, seconds and POSIX values ----

int TypeConversions::ZdateH(int length, const char* text) {
    if (length <= 0 || text == nullptr) return invalidDate;
    while (length > 0 && text[length - 1] == ' ') --length;
    const char* p = text;
    const char* end = text + length;

    int year = 0;
    int n = 0;
    for (; p < end && isDigit(*p); ++p, ++n) {
        // A fifth year digit is refused before it is added.
        if (n == 4) return invalidDate;
        year = year * 10 + (*p - '0');
    }
    if (p == end || *p != '-') return invalidDate;
    ++p;

    int month = 0;
    n = 0;
    for (; p < end && isDigit(*p); ++p, ++n) {
        if (n == 2) return invalidDate;
        month = month * 10 + (*p - '0');
    }
    if (p == end || *p != '-') return invalidDate;
    ++p;
    if (p == end) return invalidDate;

    int dayOfMonth = 0;
    n = 0;
    for (; p < end && isDigit(*p); ++p, ++n) {
        if (n == 2) return invalidDate;
        dayOfMonth = dayOfMonth * 10 + (*p - '0');
    }
    // Whatever follows a 'T' or blank is not examined here; callers that accept a time part check
    // it themselves.
    if (p != end && *p != 'T' && *p != ' ') return invalidDate;

    // A part without digits has stayed 0 and is refused by these limits too.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || dayOfMonth < 1) return invalidDate;
    bool leap = isLeap(year);
    int monthLength = month == 2 ? (leap ? 29 : 28) : days[month - 1];
    if (dayOfMonth > monthLength) return invalidDate;

    int y = year - 1;
    int before = (leap ? leap_months_day_offsetsEx : nonleap_months_day_offsetsEx)[month - 1];
    // Days of the full years before, with their leap days, plus the days of this year. For
    // 1970-01-01: 718685 + 492 - 19 + 4 + 0 + 1 - 672046 = 47117.
    return 365 * y + y / 4 - y / 100 + y / 400 + before + dayOfMonth - 672046;
}

int TypeConversions::GetDateFromString(int length, const char* text) {
    int day = ZdateH(length, text);
    if (day == invalidDate) return invalidDate;
    if (length > 10) {
        // ZdateH takes one-digit months and days, but a time part is accepted only behind a date
        // of full ten characters, with its separator at index 10.
        if (text[10] != 'T' && text[10] != ' ') return invalidDate;
        if (!ValidateTime(text + 11, length - 11)) return invalidDate;
    }
    return day;
}

bool TypeConversions::ValidateTime(const char* text, int length) {
    // An empty time is valid. Otherwise the forms are HH:MM, HH:MM:SS and HH:MM:SS followed by a
    // point and digits, with both digits of each part required.
    if (length == 0) return true;
    if (length < 5 || text == nullptr) return false;
    if (!isDigit(text[0]) || !isDigit(text[1]) || text[2] != ':' || !isDigit(text[3]) || !isDigit(text[4]))
        return false;
    if (twoDigits(text) > 23 || twoDigits(text + 3) > 59) return false;
    if (length == 5) return true;
    if (length < 8) return false;
    if (text[5] != ':' || !isDigit(text[6]) || !isDigit(text[7]) || twoDigits(text + 6) > 59) return false;
    if (length == 8) return true;
    if (text[8] != '.') return false;
    return std::all_of(text + 9, text + length, isDigit);
}

int TypeConversions::HorologFromTimeConverter(const char* text, int length, int& fraction, int& fractionDigits) {
    // Returns before fraction and fractionDigits are set, so callers must initialise them.
    if (length == 0) return 0;
    if (length < 0 || text == nullptr) return -1;
    fraction = 0;
    fractionDigits = 0;
    const char* end = text + length;
    // The colons are sought in the first seven characters and the point in the first eight, which
    // is enough for HH:MM:SS. Example: 10:30:15.25 gives 37815 seconds, fraction 25 and two
    // digits.
    const char* end7 = text + std::min(length, 7);
    const char* end8 = text + std::min(length, 8);
    if (!isDigit(text[0])) return -1;

    const char* colon1 = findIn(text, end7, ':');
    int hours = leadingValue(text, colon1 != nullptr ? colon1 : end7, 23);
    if (hours > 23 || colon1 == nullptr) return -1;

    const char* minuteStart = colon1 + 1;
    const char* colon2 = findIn(minuteStart, end7, ':');
    const char* minuteEnd = colon2 != nullptr ? colon2 : std::max(minuteStart, end7);
    if (minuteStart >= end || !isDigit(*minuteStart) || minuteEnd - minuteStart > 2) return -1;
    int minutes = leadingValue(minuteStart, minuteEnd, 59);
    if (minutes > 59) return -1;
    if (colon2 == nullptr) {
        // Text that goes on past the minutes without a ':' is no time.
        return minuteEnd == end ? hours * 3600 + minutes * 60 : -1;
    }
    // A colon at the very end counts as if no seconds were given.
    if (colon2 + 1 == end) return hours * 3600 + minutes * 60;

    const char* secondStart = colon2 + 1;
    if (!isDigit(*secondStart)) return -1;
    const char* point = findIn(secondStart, end8, '.');
    const char* secondEnd = point != nullptr ? point : std::max(secondStart, end8);
    if (secondEnd - secondStart > 2) return -1;
    int seconds = leadingValue(secondStart, end, 59);
    if (seconds > 59) return -1;

    // A point with nothing behind it is ignored.
    if (secondEnd < end && *secondEnd == '.' && secondEnd + 1 < end) {
        const char* f = secondEnd + 1;
        if (!isDigit(*f)) return -1;
        // Count digits, not characters, so that a trailing blank cannot scale the fraction.
        const char* limit = std::min(end, f + 9);
        const char* last = f;
        while (last < limit && isDigit(*last)) ++last;
        fractionDigits = static_cast<int>(last - f);
        // Holds at most nine digits, so it fits an int; later digits are dropped without rounding.
        fraction = leadingValue(f, last, 999999999);
    }
    return hours * 3600 + minutes * 60 + seconds;
}

long long TypeConversions::HorologFromTimeStr(int& scale, const char* text, int length) {
    scale = 0;
    // Text longer than 18 characters is taken as a timestamp, and the part up to the first blank
    // is skipped.
    if (length > 18 && text != nullptr) {
        const char* blank = findIn(text, text + length, ' ');
        if (blank != nullptr) {
            length -= static_cast<int>(blank + 1 - text);
            text = blank + 1;
        }
    }
    int fraction = 0;
    int digits = 0;
    int seconds = HorologFromTimeConverter(text, length, fraction, digits);
    if (seconds == -1) return -1;
    if (digits == 0) return seconds;
    long long power = 1;
    for (int i = 0; i < digits; ++i) power *= 10;
    // The time is the result times 10^scale: 10:30:15.25 gives 3781525 with scale -2. Without
    // fraction digits the scale stays 0.
    scale = -digits;
    return seconds * power + fraction;
}

long long TypeConversions::GetPosixFromTimestampString(const char* text, int length, bool& failed) {
    // failed is set on errors and never reset, so the caller must pass it in as false.
    if (length > 30 || length < 0 || (text == nullptr && length > 0)) {
        failed = true;
        return -1;
    }
    // Trailing blanks would otherwise leave an empty time part and silently give midnight.
    while (length > 0 && text[length - 1] == ' ') --length;
    // Looks for the last separator, working back from the end. Without one the whole text is the
    // date and the time is midnight.
    int split = length - 1;
    while (split >= 0 && text[split] != 'T' && text[split] != ' ') --split;
    int dateLength = split >= 0 ? split : length;
    const char* time = split >= 0 ? text + split + 1 : text + length;
    int timeLength = split >= 0 ? length - split - 1 : 0;

    int day = ZdateH(dateLength, text);
    if (day == invalidDate) {
        failed = true;
        return -1;
    }
    // ZdateH stops at the first separator, so a date part that still holds one has its remainder
    // checked here.
    if (dateLength > 10 &&
        ((text[10] != 'T' && text[10] != ' ') || !ValidateTime(text + 11, dateLength - 11))) {
        failed = true;
        return -1;
    }
    if (timeLength == 0) return encodePosix((day - dayOfEpoch) * microsPerDay);

    int fraction = 0;
    int digits = 0;
    int seconds = HorologFromTimeConverter(time, timeLength, fraction, digits);
    if (seconds < 0) {
        failed = true;
        return -1;
    }
    // Brings the fraction to six digits: 5 with one digit becomes 500000, and 1234567 with seven
    // digits is cut to 123456, not rounded.
    long long micros = fraction;
    for (int i = digits; i < 6; ++i) micros *= 10;
    for (int i = 6; i < digits; ++i) micros /= 10;
    long long t = ((day - dayOfEpoch) * 86400 + seconds) * 1000000 + micros;
    return encodePosix(t);
}

} // namespace karvo
