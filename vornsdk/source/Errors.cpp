// Core errors as Python exceptions (built-in classes, or the PEP 249 classes of vorn.dbapi),
// and the server character sets as Python codec names.

#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

#include "Binding.h"

namespace vornsdk {

namespace {

// Turns the core's last error record into a raised Python exception, and maps codec names to
// server locale numbers and back. set_PyRuntimeError_from_core fetches the record,
// exception_class_for picks the class from its code (for server errors in DB-API mode, from the
// SQL code), and set_PyError_from_wstring raises it with the record's text. The class arrives as a
// new reference in both modes, so the raising code drops it the same way. The lookup tables are
// local statics, filled on first use and only read afterwards.
PyObject* builtinClassFor(int code) {
    switch (code) {
    case 1014: return PyExc_ValueError;
    case 1015: return PyExc_OverflowError;
    case 1016: case 1017: case 1018: case 1019: case 1020: case 1021: return PyExc_ValueError;
    case 1022: return PyExc_OverflowError;
    case 1023: return PyExc_ValueError;
    case 1024: return PyExc_OverflowError;
    case 1025: return PyExc_ValueError;
    case 1028: return PyExc_NotImplementedError;
    case 1031: return PyExc_TypeError;
    case 1032: return PyExc_IndexError;
    case 1033: return PyExc_TypeError;
    case 1034: return PyExc_ValueError;
    case 1035: return PyExc_IndexError;
    case 1036: case 1037: return PyExc_ValueError;
    case 1042: case 1043: return PyExc_MemoryError;
    default: return PyExc_RuntimeError;  // 1026, 1027, 1029, 1030, 1038 to 1041 and all others
    }
}

// The numeric value of each enumerator is the index into dbNames, so both lists must keep the same
// order: DataError is 3 and finds "DataError".
enum class Db : unsigned char { Error, InterfaceError, DatabaseError, DataError, OperationalError, IntegrityError,
                                InternalError, ProgrammingError, NotSupportedError };

constexpr char const* dbNames[] = {"Error",          "InterfaceError",   "DatabaseError",
                                   "DataError",      "OperationalError", "IntegrityError",
                                   "InternalError",  "ProgrammingError", "NotSupportedError"};

// The class of every server SQL code from 1 to 500, given as lists of codes and ranges.
struct SqlClassList {
    Db cls;
    // Decimal codes and inclusive ranges, separated by single commas. Another separator, such as a
    // semicolon, would keep the parse loop in sqlClassTable from advancing.
    char const* codes;
};
constexpr SqlClassList sqlClassLists[] = {
    {Db::ProgrammingError,
     "1,3-6,8-36,38,39,41-62,64-66,69-72,74-78,80-94,97,101-103,107,111,116,118,126,128,129,142-144,148,151-153,"
     "155,159,161,162,165,180-184,186,187,189,191-194,201,233-235,250,300-303,306-309,311,312,315,324,326-329,333,"
     "334,340-343,356-366,370,371,373-378,380-383,386,411,422,427-429,431,432,463,471-473,475,476,482,483"},
    {Db::DataError, "2,7,63,104,105,140,141,146,147,185,465-468"},
    {Db::NotSupportedError, "37,40,67,68,73,96,117,163,188,190,313,372,385,469,474,481"},
    {Db::IntegrityError, "79,106,108,109,119-125,127,136-138,154,304,305,310,314,316,317,319-322,325"},
    {Db::OperationalError,
     "95,98,99,110,112-115,130-135,139,149,150,219-223,225-232,237,241,242,251-253,344,350,401,402,404-410,412,413,"
     "416,417,425,426,430,450,451,453,454,456,459,461,462,470,500"},
    {Db::InternalError, "160,164,166,178,415,452,464,478"},
    {Db::DatabaseError,
     "100,145,156-158,167-177,179,195-200,202-218,224,236,238-240,243-249,254-299,318,323,330-332,335-339,345-349,"
     "351-355,367-369,379,384,387-400,403,414,418-421,423,424,433-449,455,457,458,460,477,479,480,484-499"},
};

// Codes above 500 that are operational (network failures); every other one is DatabaseError.
constexpr int operationalAbove500[] = {10050, 10051, 10052, 10054, 10055, 10056, 10057, 10058, 10060, 10061,
                                       10064, 10065, 10070, 10091, 10092, 10093, 11001, 11002};

// Expands the lists into one entry per code. With 501 entries a code is its own index up to 500;
// index 0 is not used by sqlClassFor.
std::array<Db, 501> const& sqlClassTable() {
    static std::array<Db, 501> const table = [] {
        std::array<Db, 501> t{};
        // Filled first, so a code that no list names still has a class.
        t.fill(Db::DatabaseError);
        for (SqlClassList const& list : sqlClassLists) {
            char const* p = list.codes;
            while (*p != '\0') {
                char* end = nullptr;
                long first = std::strtol(p, &end, 10);
                long last = first;
                // For "3-6" the first number stops at the dash and the second parse gives 6, so
                // entries 3 to 6 are set; for a lone "37" last stays equal to first and one entry
                // is set.
                if (*end == '-') last = std::strtol(end + 1, &end, 10);
                // The bound of 500 keeps a mistyped range from writing past the table. A code
                // named twice takes the class of the later list.
                for (long c = first; c <= last && c <= 500; ++c) t[static_cast<std::size_t>(c)] = list.cls;
                p = *end == ',' ? end + 1 : end;
            }
        }
        return t;
    }();
    return table;
}

// The range check guards the table index; zero and negative codes fall through to the search and
// end as DatabaseError, as 501 does, while 10054 gives OperationalError.
Db sqlClassFor(int sqlcode) {
    if (sqlcode >= 1 && sqlcode <= 500) return sqlClassTable()[static_cast<std::size_t>(sqlcode)];
    for (int code : operationalAbove500)
        if (code == sqlcode) return Db::OperationalError;
    return Db::DatabaseError;
}

// The SQL code counts only for core code 1044: with SQL code 79 that gives IntegrityError, whereas
// 1015 gives ProgrammingError whatever the SQL code is.
Db dbapiClassFor(int code, int sqlcode) {
    if (code == 1001 || code == 1002) return Db::InterfaceError;
    if (code >= 1003 && code <= 1011) return Db::OperationalError;
    if (code >= 1012 && code <= 1018) return Db::ProgrammingError;
    if (code >= 1019 && code <= 1025) return Db::DataError;
    if (code == 1026 || code == 1027) return Db::OperationalError;
    if (code == 1028 || code == 1029) return Db::NotSupportedError;
    if (code >= 1031 && code <= 1037) return Db::DataError;
    if (code >= 1038 && code <= 1043) return Db::OperationalError;
    if (code == 1044) return sqlClassFor(sqlcode);
    if (code >= 1045 && code <= 1047) return Db::ProgrammingError;
    return Db::Error;  // 1030, 0, 1000 and every other code
}

// Looks the class up by name at each call and returns a new reference, or null with the import or
// attribute error set.
PyObject* dbapiClass(Db cls) {
    PyObject* module = PyImport_ImportModule("vorn.dbapi");
    if (module == nullptr) return nullptr;
    PyObject* found = PyObject_GetAttrString(module, dbNames[static_cast<int>(cls)]);
    Py_DECREF(module);
    return found;
}

} // namespace

// The built-in classes are borrowed globals, so a reference is added to match what dbapiClass
// returns. The caller must release the result and, in DB-API mode, check it for null.
PyObject* exception_class_for(int code, int sqlcode, bool dbapi) {
    if (!dbapi) return Py_NewRef(builtinClassFor(code));
    return dbapiClass(dbapiClassFor(code, sqlcode));
}

// If the text cannot be converted, the conversion's own exception stays set in place of the
// requested one.
void set_PyError_from_wstring(PyObject* type, std::wstring const& text) {
    PyObject* message = PyUnicode_FromWideChar(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message == nullptr) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

// The result is null on every path, so a caller can raise and return in one statement.
PyObject* set_PyRuntimeError_from_core(bool dbapi) {
    karvo::ErrorDescriptor const* record = coreCall([] { return karvocore_getLastError(); });
    if (record == nullptr) {
        PyObject* cls = dbapi ? dbapiClass(Db::Error) : Py_NewRef(PyExc_RuntimeError);
        if (cls == nullptr) return nullptr;
        PyErr_SetString(cls, "Unknown karvocore error");
        Py_DECREF(cls);
        return nullptr;
    }
    PyObject* cls = exception_class_for(record->code, record->sqlcode, dbapi);
    // A failed class lookup has already set its own exception, which then reaches the caller
    // instead of the core's error.
    if (cls == nullptr) return nullptr;
    set_PyError_from_wstring(cls, record->message);
    Py_DECREF(cls);
    return nullptr;
}

// ---- locale names ----

karvo::VORNLocale convert_to_VORNLocale(char const* name) {
    static std::map<std::string, int> const names = [] {
        std::map<std::string, int> m{{"unicode", 0}, {"ascii", 1}, {"utf_8", 2}, {"latin_1", 24}, {"latin1", 24},
                                     {"cp866", 34},  {"cp874", 35}};
        // ISO 8859 part n is locale n + 2, so part 15 is 17. Part 12 does not exist, which leaves
        // 14 unused. Both spellings are entered because the normalisation below does not add or
        // remove underscores.
        for (int n = 1; n <= 16; ++n) {
            if (n == 12) continue;
            m["iso8859_" + std::to_string(n)] = n + 2;
            m["iso_8859_" + std::to_string(n)] = n + 2;
        }
        // latin2 to latin10 become 25 to 33, and cp1250 to cp1258 become 36 to 44. The latin names
        // have numbers of their own, apart from the ISO ones: latin1 is 24 but iso8859_1 is 3.
        for (int n = 2; n <= 10; ++n) m["latin" + std::to_string(n)] = n + 23;
        for (int n = 0; n <= 8; ++n) m["cp125" + std::to_string(n)] = n + 36;
        return m;
    }();
    if (name == nullptr) return karvo::LOCALE_LATIN_1;
    std::string key(name);
    // "ISO-8859-1" becomes "iso_8859_1" and is found as 3. The cast to unsigned char is needed
    // because tolower is undefined for negative char values.
    for (char& c : key) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = names.find(key);
    // An unknown name is not an error: it gets Latin-1, as a null name does.
    return static_cast<karvo::VORNLocale>(found != names.end() ? found->second : karvo::LOCALE_LATIN_1);
}

// The text belongs to a static map or is a literal, so the caller must not free it and may keep
// it. Each name other than "unknown" converts back to the same locale number.
char const* convert_from_VORNLocale(int locale) {
    static std::map<int, std::string> const codecs = [] {
        std::map<int, std::string> m{{0, "unicode"}, {1, "ascii"}, {2, "utf_8"}, {24, "latin1"},
                                     {34, "cp866"},  {35, "cp874"}};
        // The reverse of n + 2: 3 gives iso_8859_1 and 18 gives iso_8859_16, with 14 left out for
        // the absent part 12.
        for (int n = 3; n <= 18; ++n)
            if (n != 14) m[n] = "iso_8859_" + std::to_string(n - 2);
        for (int n = 25; n <= 33; ++n) m[n] = "latin" + std::to_string(n - 23);
        for (int n = 36; n <= 44; ++n) m[n] = "cp125" + std::to_string(n - 36);
        return m;
    }();
    auto found = codecs.find(locale);
    return found != codecs.end() ? found->second.c_str() : "unknown";
}

} // namespace vornsdk
