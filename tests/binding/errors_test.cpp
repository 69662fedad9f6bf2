// Core errors to Python exceptions in both families, and locale names both ways.

#include <map>
#include <set>

#include "EmbeddedPython.h"

namespace binding_test {
namespace {

// Puts a core error or a locale number in and checks what the binding makes of it. The fixture
// writes code, SQL code and message into the record that karvocore_getLastError returns, lets
// set_PyRuntimeError_from_core raise from it, then takes the exception off the interpreter, so
// that the next call starts with no error pending. The error tests compare the class name and text
// that come back, for the built-in and for the DB-API family. The locale tests use no fixture and
// call the two conversions directly, in both directions.
class ErrorMapping : public Embedded {
protected:
    // Records an error for this thread as a failed core call would, then raises it.
    std::pair<std::string, std::string> raised(int code, int sqlcode, std::wstring const& message, bool dbapi) {
        karvo::ErrorDescriptor* record = karvocore_getLastError();
        record->code = code;
        record->sqlcode = sqlcode;
        record->message = message;
        EXPECT_EQ(vornsdk::set_PyRuntimeError_from_core(dbapi), nullptr);
        PyObject *type, *value, *trace;
        // Fetching clears the pending error and hands over its three references, which are given
        // back below.
        PyErr_Fetch(&type, &value, &trace);
        EXPECT_NE(type, nullptr);
        // Normalizing and naming need a real type; the empty pair makes the caller's comparison
        // fail instead of crashing the run.
        if (type == nullptr) return {"", ""};
        // A fetched value may still be a bare string or null; only after this step is it an
        // exception instance with args.
        PyErr_NormalizeException(&type, &value, &trace);
        std::string name = qualifiedName(type);
        Ref args(PyObject_GetAttrString(value, "args"));
        // The text is copied out while args still owns the tuple. "?" marks an exception that does
        // not have exactly one argument.
        std::string text = PyTuple_GET_SIZE(args.get()) == 1 ? PyUnicode_AsUTF8(PyTuple_GET_ITEM(args.get(), 0)) : "?";
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return {name, text};
    }
    std::string builtin(int code) { return raised(code, 0, L"m", false).first; }
    std::string dbapi(int code, int sqlcode = 0) { return raised(code, sqlcode, L"m", true).first; }
};

TEST_F(ErrorMapping, EveryCoreCodeHasItsBuiltinAndDbapiClass) {
    struct Row {
        int first, last;
        char const* builtin;
        char const* dbapi;
    };
    // Both ends of a range count, so {1003, 1011} covers nine codes. 1044 has no row because its
    // DB-API class depends on the SQL code as well; 0 and -1 probe values outside the block that
    // starts at 1000.
    Row const rows[] = {
        {0, 0, "RuntimeError", "vorn.dbapi.Error"},
        {1000, 1000, "RuntimeError", "vorn.dbapi.Error"},
        {1001, 1002, "RuntimeError", "vorn.dbapi.InterfaceError"},
        {1003, 1011, "RuntimeError", "vorn.dbapi.OperationalError"},
        {1012, 1013, "RuntimeError", "vorn.dbapi.ProgrammingError"},
        {1014, 1014, "ValueError", "vorn.dbapi.ProgrammingError"},
        {1015, 1015, "OverflowError", "vorn.dbapi.ProgrammingError"},
        {1016, 1018, "ValueError", "vorn.dbapi.ProgrammingError"},
        {1019, 1021, "ValueError", "vorn.dbapi.DataError"},
        {1022, 1022, "OverflowError", "vorn.dbapi.DataError"},
        {1023, 1023, "ValueError", "vorn.dbapi.DataError"},
        {1024, 1024, "OverflowError", "vorn.dbapi.DataError"},
        {1025, 1025, "ValueError", "vorn.dbapi.DataError"},
        {1026, 1027, "RuntimeError", "vorn.dbapi.OperationalError"},
        {1028, 1028, "NotImplementedError", "vorn.dbapi.NotSupportedError"},
        {1029, 1029, "RuntimeError", "vorn.dbapi.NotSupportedError"},
        {1030, 1030, "RuntimeError", "vorn.dbapi.Error"},
        {1031, 1031, "TypeError", "vorn.dbapi.DataError"},
        {1032, 1032, "IndexError", "vorn.dbapi.DataError"},
        {1033, 1033, "TypeError", "vorn.dbapi.DataError"},
        {1034, 1034, "ValueError", "vorn.dbapi.DataError"},
        {1035, 1035, "IndexError", "vorn.dbapi.DataError"},
        {1036, 1037, "ValueError", "vorn.dbapi.DataError"},
        {1038, 1041, "RuntimeError", "vorn.dbapi.OperationalError"},
        {1042, 1043, "MemoryError", "vorn.dbapi.OperationalError"},
        {1045, 1047, "RuntimeError", "vorn.dbapi.ProgrammingError"},
        {1048, 1048, "RuntimeError", "vorn.dbapi.Error"},
        {-1, -1, "RuntimeError", "vorn.dbapi.Error"},
    };
    for (Row const& row : rows)
        for (int code = row.first; code <= row.last; ++code) {
            EXPECT_EQ(builtin(code), row.builtin) << code;
            EXPECT_EQ(dbapi(code), row.dbapi) << code;
        }
    // An SQL error is a RuntimeError in the built-in family whatever its SQL code.
    EXPECT_EQ(builtin(1044), "RuntimeError");
}

TEST_F(ErrorMapping, TheMessageIsTheRecordsWholeText) {
    // An accented letter and a character above U+FFFF show that the wide text reaches Python's
    // UTF-8 whole.
    std::wstring text = L"<COMMUNICATION LINK ERROR> Connection closed; Details: caf\u00e9 \U0001F600";
    auto [name, message] = raised(1012, 0, text, false);
    EXPECT_EQ(name, "RuntimeError");
    EXPECT_EQ(message, "<COMMUNICATION LINK ERROR> Connection closed; Details: caf\u00e9 \U0001F600");
    // The class comes from the record's field, which holds 79 without a sign, while the text shows
    // -79. A negative field would give DatabaseError, as the probes of the next test show.
    auto [dbName, dbMessage] = raised(1044, 79, L"[SQLCODE: <-79>] duplicate key", true);
    EXPECT_EQ(dbName, "vorn.dbapi.IntegrityError");
    EXPECT_EQ(dbMessage, "[SQLCODE: <-79>] duplicate key");
}

TEST_F(ErrorMapping, SqlCodesFollowTheTable) {
    // Every code from 1 to 500 has exactly one class; the counts per class are the table's.
    std::map<std::string, int> counts;
    for (int sqlcode = 1; sqlcode <= 500; ++sqlcode) ++counts[dbapi(1044, sqlcode)];
    // The counts add up to 500, one for each code tried. Comparing whole maps also catches a class
    // that is not listed here.
    std::map<std::string, int> const expected = {
        {"vorn.dbapi.ProgrammingError", 186}, {"vorn.dbapi.DataError", 14},     {"vorn.dbapi.NotSupportedError", 16},
        {"vorn.dbapi.IntegrityError", 27},    {"vorn.dbapi.OperationalError", 64}, {"vorn.dbapi.InternalError", 8},
        {"vorn.dbapi.DatabaseError", 185},
    };
    EXPECT_EQ(counts, expected);
    struct Probe {
        int sqlcode;
        char const* cls;
    };
    // Two codes that traded classes would leave the counts equal, so single codes are pinned too.
    // They include both sides of an edge, such as 483 and 484, codes above 10000, and 0, -79 and
    // 501, which fall back to DatabaseError.
    Probe const probes[] = {
        {1, "ProgrammingError"},   {2, "DataError"},          {37, "NotSupportedError"}, {79, "IntegrityError"},
        {95, "OperationalError"},  {100, "DatabaseError"},    {160, "InternalError"},    {254, "DatabaseError"},
        {299, "DatabaseError"},    {483, "ProgrammingError"}, {484, "DatabaseError"},    {500, "OperationalError"},
        {10050, "OperationalError"}, {10053, "DatabaseError"}, {10054, "OperationalError"}, {10070, "OperationalError"},
        {10093, "OperationalError"}, {11002, "OperationalError"}, {11003, "DatabaseError"}, {0, "DatabaseError"},
        {-79, "DatabaseError"},     {501, "DatabaseError"},
    };
    for (Probe const& probe : probes) EXPECT_EQ(dbapi(1044, probe.sqlcode), std::string("vorn.dbapi.") + probe.cls) << probe.sqlcode;
}

TEST_F(ErrorMapping, AMissingDbapiModuleIsTheErrorRaised) {
    // A None entry in sys.modules makes an import of that name raise ModuleNotFoundError. The real
    // module is imported first so that there is one to save.
    run("import sys, vorn.dbapi\n_saved = sys.modules['vorn.dbapi']\nsys.modules['vorn.dbapi'] = None\n");
    karvocore_getLastError()->code = 1014;
    vornsdk::set_PyRuntimeError_from_core(true);
    // The error has to be taken before Python code runs again, since run must not start with an
    // exception pending.
    std::string error = takeError();
    run("sys.modules['vorn.dbapi'] = _saved\n");
    EXPECT_EQ(error.rfind("ModuleNotFoundError", 0), 0u) << error;
}

TEST(LocaleNames, NamesToLocales) {
    using vornsdk::convert_to_VORNLocale;
    std::map<std::string, int> expected = {{"unicode", 0}, {"ascii", 1}, {"utf_8", 2}, {"latin_1", 24}, {"latin1", 24},
                                           {"cp866", 34},  {"cp874", 35}};
    // Part n has locale n + 2 under both spellings, so iso8859_1 is 3 and iso_8859_16 is 18. Part
    // 12 is left out, which leaves locale 14 without a name.
    for (int n = 1; n <= 16; ++n)
        if (n != 12) expected["iso8859_" + std::to_string(n)] = expected["iso_8859_" + std::to_string(n)] = n + 2;
    for (int n = 2; n <= 10; ++n) expected["latin" + std::to_string(n)] = n + 23;
    for (int n = 0; n <= 8; ++n) expected["cp125" + std::to_string(n)] = n + 36;
    // 7 fixed names, 30 ISO spellings, 9 Latin and 9 code pages. A key written twice would make
    // the map smaller and stop the test here.
    ASSERT_EQ(expected.size(), 55u);
    for (auto const& [name, locale] : expected) EXPECT_EQ(convert_to_VORNLocale(name.c_str()), locale) << name;
    // Hyphens read as underscores and case is ignored; anything unknown is Latin-1.
    EXPECT_EQ(convert_to_VORNLocale("ISO-8859-5"), 7);
    EXPECT_EQ(convert_to_VORNLocale("Latin-1"), 24);
    EXPECT_EQ(convert_to_VORNLocale("CP1251"), 37);
    // Near misses of real names: one past the end of a series, the skipped part 12, and "utf8"
    // without the underscore that "utf_8" has.
    for (char const* unknown : {"utf-16", "iso8859_12", "iso8859_17", "latin11", "cp1259", "", "utf8"})
        EXPECT_EQ(convert_to_VORNLocale(unknown), 24) << unknown;
    EXPECT_EQ(convert_to_VORNLocale(nullptr), 24);
}

TEST(LocaleNames, LocalesToNamesAndBack) {
    using vornsdk::convert_from_VORNLocale;
    EXPECT_STREQ(convert_from_VORNLocale(3), "iso_8859_1");
    EXPECT_STREQ(convert_from_VORNLocale(18), "iso_8859_16");
    EXPECT_STREQ(convert_from_VORNLocale(24), "latin1");
    EXPECT_STREQ(convert_from_VORNLocale(33), "latin10");
    EXPECT_STREQ(convert_from_VORNLocale(44), "cp1258");
    int named = 0;
    // The range runs past both ends of the table. Of its 53 values 14 have no name: two negative
    // ones, 14, 19 to 23 and 45 to 50.
    for (int locale = -2; locale <= 50; ++locale) {
        std::string name = convert_from_VORNLocale(locale);
        bool unnamed = locale < 0 || locale == 14 || (locale >= 19 && locale <= 23) || locale > 44;
        if (unnamed) {
            EXPECT_EQ(name, "unknown") << locale;
            // "unknown" would convert back to 24, the fallback, so the way back is tried for named
            // locales only.
            continue;
        }
        ++named;
        EXPECT_EQ(vornsdk::convert_to_VORNLocale(name.c_str()), locale) << name;
    }
    EXPECT_EQ(named, 39);
}

} // namespace
} // namespace binding_test
