/*
 * Maps the server's character set codes to the names that Windows, POSIX and iconv use for them.
 * One constant table holds the three names of a code side by side; column cuts it into the three
 * lookup maps while static objects are being built, and unixLocaleName searches the table itself.
 * A new character set therefore needs one new row and no other change here.
 */
#include "DBList.h"

namespace karvo {

namespace {

// A name that does not exist is the literal "unknown", not a null pointer, so a caller has to
// compare the text to notice it.
struct LocaleRow {
    VORNLocale locale;
    const char* windows;
    const char* posix;
    const char* iconv;
};

// One row per character set the server may report (LOCALE_UTF8 has none).
constexpr LocaleRow localeRows[] = {
    {LOCALE_UNICODE, "UNICODE", "UNICODE", "UNICODE"},
    {LOCALE_ASCII, ".20127", "en_US", "ASCII"},
    {LOCALE_ISO8859_1, "english.28591", "en_US.ISO8859-1", "ISO8859-1"},
    {LOCALE_ISO8859_2, "polish.28592", "pl_PL.ISO8859-2", "ISO8859-2"},
    {LOCALE_ISO8859_3, "turkish.28593", "unknown", "ISO8859-3"},
    {LOCALE_ISO8859_4, "unknown", "unknown", "ISO8859-4"},
    {LOCALE_ISO8859_5, "russian.28595", "ru_RU.ISO8859-5", "ISO8859-5"},
    {LOCALE_ISO8859_6, "arabic.28596", "ar_SA.ISO8859-6", "ISO8859-6"},
    {LOCALE_ISO8859_7, "greek.28597", "el_GR.ISO8859-7", "ISO8859-7"},
    {LOCALE_ISO8859_8, "hebrew.28598", "he_IL.ISO8859-8", "ISO8859-8"},
    {LOCALE_ISO8859_9, "turkish.28599", "tr_TR.ISO8859-9", "ISO8859-9"},
    {LOCALE_ISO8859_10, "unknown", "unknown", "ISO8859-10"},
    {LOCALE_ISO8859_11, "unknown", "unknown", "ISO8859-11"},
    {LOCALE_ISO8859_12, "unknown", "unknown", "ISO8859-12"},
    {LOCALE_ISO8859_13, "estonian.28603", "lt_LT.ISO8859-13", "ISO8859-13"},
    {LOCALE_ISO8859_14, "unknown", "cy_GB.ISO8859-14", "ISO8859-14"},
    {LOCALE_ISO8859_15, "unknown", "gd_GB.ISO8859-15", "ISO8859-15"},
    {LOCALE_ISO8859_16, "unknown", "unknown", "ISO8859-16"},
    {LOCALE_ARABIC, "arabic.28596", "ar_SA.ISO8859-6", "ARABIC"},
    {LOCALE_CYRILLIC, "russian.28595", "ru_RU.ISO8859-5", "CYRILLIC"},
    {LOCALE_GREEK, "greek.28597", "el_GR.ISO8859-7", "GREEK"},
    {LOCALE_HEBREW, "hebrew.28598", "he_IL.ISO8859-8", "HEBREW"},
    {LOCALE_THAI, "thai.874", "th_TH", "unknown"},
    {LOCALE_LATIN_1, "english.28591", "en_US.ISO8859-1", "LATIN-1"},
    {LOCALE_LATIN_2, "polish.28592", "pl_PL.ISO8859-2", "LATIN-2"},
    {LOCALE_LATIN_3, "turkish.28593", "unknown", "LATIN-3"},
    {LOCALE_LATIN_4, "unknown", "unknown", "LATIN-4"},
    {LOCALE_LATIN_5, "turkish.28599", "tr_TR.ISO8859-9", "LATIN-5"},
    {LOCALE_LATIN_6, "unknown", "unknown", "LATIN-6"},
    {LOCALE_LATIN_7, "estonian.28603", "lt_LT.ISO8859-13", "LATIN-7"},
    {LOCALE_LATIN_8, "unknown", "cy_GB.ISO8859-14", "LATIN-8"},
    {LOCALE_LATIN_9, "unknown", "gd_GB.ISO8859-15", "LATIN-9"},
    {LOCALE_LATIN_10, "unknown", "unknown", "LATIN-10"},
    {LOCALE_CP866, "russian.866", "unknown", "CP866"},
    {LOCALE_CP874, "thai.874", "th_TH", "CP874"},
    {LOCALE_CP1250, "polish.ACP", "unknown", "CP1250"},
    {LOCALE_CP1251, "russian.ACP", "bg_BG", "CP1251"},
    {LOCALE_CP1252, "english.ACP", "unknown", "CP1252"},
    {LOCALE_CP1253, "greek.ACP", "unknown", "CP1253"},
    {LOCALE_CP1254, "turkish.ACP", "unknown", "CP1254"},
    {LOCALE_CP1255, "hebrew.ACP", "yi_US", "CP1255"},
    {LOCALE_CP1256, "arabic.ACP", "unknown", "CP1256"},
    {LOCALE_CP1257, ".1257", "unknown", "CP1257"},
    {LOCALE_CP1258, "vietnamese.ACP", "unknown", "CP1258"},
};

// The member pointer picks which of the three names is copied. emplace keeps the first entry for a
// repeated code, the same row that unixLocaleName would find.
std::map<VORNLocale, std::string> column(const char* LocaleRow::*name) {
    std::map<VORNLocale, std::string> table;
    for (const LocaleRow& row : localeRows) table.emplace(row.locale, row.*name);
    return table;
}

} // namespace

// Returns the literal itself, valid for the whole run. LOCALE_ISO8859_3 gives "unknown", while a
// code without a row, such as LOCALE_UTF8, gives nullptr.
const char* DBList::unixLocaleName(VORNLocale locale) {
    for (const LocaleRow& row : localeRows)
        if (row.locale == locale) return row.posix;
    return nullptr;
}

// These maps are filled at start-up by running column, so a static object of another source file
// must not count on finding them filled. localeRows is constexpr and is ready before them.
const std::map<VORNLocale, std::string> DBList::toWinLocale = column(&LocaleRow::windows);
const std::map<VORNLocale, std::string> DBList::toUnixLocale = column(&LocaleRow::posix);
const std::map<VORNLocale, std::string> DBList::toICONVLocale = column(&LocaleRow::iconv);
// DBList::get hands out c_str() of the empty strings as borrowed payloads, so they have to outlive
// the values that point at them.
const std::string DBList::emptyString;
const std::wstring DBList::emptyWString;

} // namespace karvo
