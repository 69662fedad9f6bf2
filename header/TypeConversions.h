#pragma once

#include <cstddef>
#include <string>

#include "CoreException.h"
#include "CoreTypes.h"
#include "DateTimeRecord.h"
#include "Export.h"

namespace karvo {

// Stateless conversions: number text and decimals, 8-bit server text, server dates and times.
//
// Number text never depends on the process locale: the decimal point is always "." and
// no digit grouping is ever written or read.
//
// A decimal is a mantissa and a power-of-ten scale: value = mantissa * 10^scale.
// A value that does not fit 64 bits is not lost: its exact text goes to the std::string
// out-parameter (which the caller passes in empty) and the function returns 0.
//
// Text returned through a const char**, const wchar_t** or const char16_t** argument is a
// new array (new[]) that the caller frees with delete[].
class KARVO_EXPORT TypeConversions {
public:
    // ---- number text and decimals ----

    // Plain decimal text: no exponent, no trailing fraction zeros, no zero before the point
    // (.5, -.005). Zero is "0"; doubles give "INF", "-INF" and "NAN". Each returns the length.
    static size_t toString(double value, const char** out);
    static size_t toString(long long value, const char** out);
    static size_t toString(long long mantissa, int scale, const char** out);
    // digits may be null (empty text).
    static size_t toString(const char* digits, int scale, const char** out);

    // Plain text of canonical numeric text (1.5E3 gives 1500). Throws 1022 "Decimal exponent
    // too large" for an exponent beyond 32 bits, or one that would pad the text with more
    // than maxExponentPadding zeros (so a short text cannot grow into a huge one).
    static std::string removeScientificNotation(const std::string& text);
    static constexpr long long maxExponentPadding = 1024;

    // Moves the decimal point of a digit string (optionally led by "-") by exponent places.
    static void applyExponent(int exponent, std::string& digits);

    // Sign, digits without leading or trailing zeros (or "0") and exponent of canonical text.
    static std::string toDecimalComponents(int& exponent, bool& negative, std::string text);

    // The server's canonical numeric text: upper case, special words INF, -INF, NAN, -NAN,
    // SNAN, -SNAN, otherwise [-]digits[.digits][E[sign]digits]; text that is not a number
    // gives the empty text.
    static std::string parseVORNNumeric(std::string text);

    // One byte per unit: units below 128 stay, any other becomes '#'.
    static std::string convertWideNumeric(const wchar_t* text, size_t length);
    static std::string convertUnicodeNumeric(const char16_t* text, size_t length);

    // Integer of numeric text, truncated toward zero. When the value does not fit 64 bits
    // (or has no digit before the point, as in .5), out receives its plain text and the
    // result is the nearest 64-bit limit (or 0).
    static long long parseInt(std::string& out, const char* text, size_t length);
    static long long parseInt(std::string& out, const wchar_t* text, size_t length);
    static long long parseInt(std::string& out, const char16_t* text, size_t length);

    // Double of numeric text; text out of the double range and non-numbers give 0.0.
    static double parseDouble(const char* text, size_t length);
    static double parseDouble(const wchar_t* text, size_t length);
    static double parseDouble(const char16_t* text, size_t length);

    // Decimal of numeric text, at most 19 significant digits (half away from zero) and a
    // scale from -128 to 127. Special words go to out and give 0. Throws 1019 for a sign or
    // point alone, 1022 when the scale cannot come down to 127 (out holds the canonical text).
    static long long parseDecimal(int& scale, std::string& out, const char* text, size_t length);
    static long long parseDecimal(int& scale, std::string& out, const wchar_t* text, size_t length);
    static long long parseDecimal(int& scale, std::string& out, const char16_t* text, size_t length);

    // Decimal of a double (its 25-digit text); NaN, infinities and -0 also go to out as text.
    static long long toDecimal(int& scale, double value, std::string& out);

    static double toDouble(long long mantissa, int scale);
    static double toDouble(const char* digits, size_t length, int scale);

    // Integer of a decimal or double, half away from zero by the first digit dropped.
    // Values beyond 64 bits give 0 with their plain text in out. The digit-text form throws
    // std::out_of_range for an integer part beyond 64 bits. NaN and infinities give 0.
    static long long toInteger(const char* digits, int scale, std::string& out);
    static long long toInteger(long long mantissa, int scale, std::string& out);
    static long long toInteger(double value, std::string& out);

    // ---- 8-bit server text ----
    //
    // LOCALE_UNICODE text is Latin-1 (each byte is its code point). Every other set converts
    // through its own table; a set without a locale name in DBList::toUnixLocale (or with
    // "unknown") raises 1029 "Locale not supported". A byte the set leaves undefined becomes
    // U+FFFD.

    // count bytes into count characters of buffer (no terminator). False, nothing written,
    // when capacity < count.
    static bool translateToWstring(const char* bytes, size_t count, VORNLocale locale, wchar_t* buffer,
                                   size_t capacity);
    static bool translateToUstring(const char* bytes, size_t count, VORNLocale locale, char16_t* buffer,
                                   size_t capacity);

    // New terminated text of count characters; 7-bit text needs no table. A null bytes pointer
    // gives a null out and 0; a conversion error leaves out null and passes on.
    static size_t toString(const unsigned char* bytes, size_t count, VORNLocale locale, const wchar_t** out);
    static size_t toString(const unsigned char* bytes, size_t count, VORNLocale locale, const char16_t** out);
    // Copy of 7-bit bytes (terminated); any byte of 0x80 or above gives a null out and 0.
    static size_t toString(const unsigned char* bytes, size_t count, const char** out);

    // Each byte as one unit of its value, then a terminator; 0 when count + 1 > capacity.
    static int widenToWstring(const char* bytes, size_t count, wchar_t* buffer, size_t capacity);
    static int widenToUstring(const char* bytes, size_t count, char16_t* buffer, size_t capacity);

    // Narrowing, the reverse of the translations, for writing text to an 8-bit server.
    //
    // narrowCharacter: the byte (0 to 255) of character in the set, or -1 when the set cannot
    // represent it (LOCALE_UNICODE: Latin-1, so every code point below 256). Surrogates and
    // characters above U+FFFF are never representable.
    // narrowToBytes: narrows count units into count bytes at out. Returns count when all are
    // representable; otherwise the position of the first that is not (the bytes before it are
    // written, none after).
    // Both raise 1029 "Locale not supported" as the translations do, even for 7-bit text.
    // notRepresentable builds the error for a character narrowToBytes stopped at:
    // 1025 with details such as "Character U+20AC cannot be represented in character set ISO8859-5".
    static int narrowCharacter(unsigned int character, VORNLocale locale);
    static size_t narrowToBytes(const wchar_t* text, size_t count, VORNLocale locale, char* out);
    static size_t narrowToBytes(const char16_t* text, size_t count, VORNLocale locale, char* out);
    static CoreException notRepresentable(unsigned int character, VORNLocale locale);

    // ---- server dates and times ----
    //
    // Day numbers count from 1841-01-01 (day 1; 1970-01-01 is day 47117) in the proleptic
    // Gregorian calendar. POSIX time values hold microseconds since 1970 with bit 60 set from
    // 1970 on and bits 61 and 62 cleared before. Parsers read exactly length characters and
    // report bad text through their result, never by an exception. Returned texts are new
    // terminated char arrays; the result is their length.

    static long long toStringDateFromHorolog(long long day, char** out);   // YYYY-MM-DD
    static long long toStringTimeFromHorolog(long long seconds, long long fraction, char** out);
    static long long toStringTimestampFromHorolog(long long posix, char** out);

    // Month comes back zero-based.
    static void parseDateFromHorolog(long long day, long long& year, long long& month, long long& dayOfMonth);
    // A new record (owned by the caller) for a POSIX time value.
    static DateTimeRecord* createDateTimeObjectFromPOSIX(long long posix);

    // Day number of a date text (trailing blanks ignored), -1000001 when it is not a date.
    static int ZdateH(int length, const char* text);
    // Day number of a date or timestamp text, -1000001 when it is not valid.
    static int GetDateFromString(int length, const char* text);
    // HH:MM, HH:MM:SS, HH:MM:SS. or HH:MM:SS.digits (or empty).
    static bool ValidateTime(const char* text, int length);
    // Seconds of the day, -1 when the text is not a time; fraction and its digit count beside.
    static int HorologFromTimeConverter(const char* text, int length, int& fraction, int& fractionDigits);
    // Seconds of the day as a decimal with scale (10:00:00.25 gives 3600025, scale -2); -1 when bad.
    static long long HorologFromTimeStr(int& scale, const char* text, int length);
    // POSIX time value of a timestamp text; -1 with failed set when it is not valid.
    static long long GetPosixFromTimestampString(const char* text, int length, bool& failed);
};

// Calendar tables: month lengths of a common year, days before each month (then 0), and
// the zero-based month of each zero-based day of the year (then 0).
extern const signed char days[12];
extern const short nonleap_months_day_offsetsEx[13];
extern const short leap_months_day_offsetsEx[13];
extern const signed char nonleap_days_month[366];
extern const signed char leap_days_month[367];

// True unless a high surrogate (D800 to DBFF) is last or is not followed by a low one.
bool isValidUnicode(const wchar_t* text, size_t count);
bool isValidUnicode(const char16_t* text, size_t count);

// One byte per character (its low 8 bits) and one character per byte (its value);
// neither encodes nor decodes UTF-8.
void UTF16wideStringtoUTF8(const std::wstring& in, std::string& out);
void UTF8toUC2wideString(const std::string& in, std::wstring& out);

} // namespace karvo
