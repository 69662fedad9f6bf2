/*
 * Checks the error texts, the reference counting and the switches of the core types. The exception
 * tests build a CoreException from a code, a text or both, then read back code() and wwhat(), the
 * wide text that holds the message. The object tests use Counted, whose destructor adds one to a
 * counter in the test, so a deletion stays visible after the object is gone. An object starts with
 * one reference that belongs to its creator, and nothing may touch it once the last one is given
 * back.
 */
#include <gtest/gtest.h>

#include "CoreException.h"
#include "CoreObject.h"
#include "CoreOption.h"

#include <thread>
#include <vector>

using namespace karvo;

TEST(CoreException, EveryCodeHasItsFixedText) {
    struct Row { int code; const wchar_t* text; };
    const Row rows[] = {
        {0, L"<NO ERROR> No error"},
        {1000, L"<GENERAL ERROR> General error"},
        {1001, L"<SYSTEM ERROR> System exception"},
        {1002, L"<INTERNAL ERROR> Internal error"},
        {1003, L"<COMMUNICATION LINK ERROR> Server timed out"},
        {1004, L"<COMMUNICATION LINK ERROR> Shared connection error"},
        {1005, L"<COMMUNICATION LINK ERROR> Failed to connect to server"},
        {1006, L"<COMMUNICATION LINK ERROR> Failed to accept connection"},
        {1007, L"<COMMUNICATION LINK ERROR> Failed to send message"},
        {1008, L"<COMMUNICATION LINK ERROR> Failed to receive message"},
        {1009, L"<COMMUNICATION LINK ERROR> Failed to start server"},
        {1010, L"<COMMUNICATION LINK ERROR> Server disconnected"},
        {1011, L"<COMMUNICATION LINK ERROR> Communication link failure"},
        {1012, L"<COMMUNICATION LINK ERROR> Connection closed"},
        {1013, L"<COMMUNICATION LINK ERROR> Cursor closed"},
        {1014, L"<ARGUMENT ERROR> Bad argument given"},
        {1015, L"<ARGUMENT ERROR> Argument value too large"},
        {1016, L"<ARGUMENT ERROR> Empty argument given"},
        {1017, L"<ARGUMENT ERROR> Argument in wrong position"},
        {1018, L"<ARGUMENT ERROR> Parameter unterminated"},
        {1019, L"<DATA ERROR> Invalid number"},
        {1020, L"<DATA ERROR> Error converting to double"},
        {1021, L"<DATA ERROR> Error converting to float"},
        {1022, L"<DATA ERROR> Decimal out of range"},
        {1023, L"<DATA ERROR> Cannot convert NAN to integer"},
        {1024, L"<DATA ERROR> Cannot convert INF to integer"},
        {1025, L"<DATA ERROR> String encoding/decoding error"},
        {1026, L"<SUPPORT ERROR> connection failed: VORN xDBC protocol is not compatible"},
        {1027, L"<SUPPORT ERROR> Cannot connect to 8 bit server"},
        {1028, L"<SUPPORT ERROR> Unimplemented method"},
        {1029, L"<SUPPORT ERROR> Feature is not supported"},
        {1030, L"<SUPPORT ERROR> Unknown error occured"},
        {1031, L"<LIST ERROR> Buffer does not contain an VORN list"},
        {1032, L"<LIST ERROR> List index out of bounds"},
        {1033, L"<LIST ERROR> Incorrect list format, unsupported type for VORNList"},
        {1034, L"<LIST ERROR> Cannot write argument in list: unknown list type detected"},
        {1035, L"<LIST ERROR> List index out of bounds: End of list"},
        {1036, L"<LIST ERROR> List item is undefined"},
        {1037, L"<LIST ERROR> Cannot embed an VORNList with Compact Double enabled into an VORNList with Compact Double disabled"},
        {1038, L"<COMMUNICATION ERROR> Unknown Message type"},
        {1039, L"<COMMUNICATION ERROR> Invalid Message received"},
        {1040, L"<COMMUNICATION ERROR> Message out of order"},
        {1041, L"<COMMUNICATION ERROR> Message too large"},
        {1042, L"<BUFFER ERROR> Buffer overflowed, buffer size too small"},
        {1043, L"<BUFFER ERROR> Memory can not be reallocated, see used constructor"},
        {1044, L"<SQL ERROR>"},
        {1045, L"<PARAMETER ERROR>"},
        {1046, L"<SQL STATEMENT ERROR>"},
        {1047, L"<USAGE ERROR>"},
    };
    // Code 0 plus the 48 codes 1000 to 1047 make 49 entries. The size check catches a code that is
    // added to the map without a row here, which the loop alone would not notice.
    EXPECT_EQ(errorCodeDescription.size(), 49u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        CoreException plain(static_cast<ErrorCode>(row.code));
        EXPECT_EQ(plain.code(), row.code);
        EXPECT_EQ(plain.wwhat(), row.text);
        CoreException detailed(static_cast<ErrorCode>(row.code), std::wstring(L"why"));
        EXPECT_EQ(detailed.wwhat(), std::wstring(row.text) + L"; Details: why");
        // The narrow what() stays empty even with details, so a handler has to read wwhat() to
        // learn the reason.
        EXPECT_STREQ(detailed.what(), "");
    }
}

// The casts make codes just outside the table, 999 below 1000 and 1048 above 1047. The text falls
// back to that of code 1000, while code() still gives the number passed in.
TEST(CoreException, UnknownCodeKeepsCodeAndUsesGeneralText) {
    CoreException plain(static_cast<ErrorCode>(999));
    EXPECT_EQ(plain.code(), 999);
    EXPECT_EQ(plain.wwhat(), L"<GENERAL ERROR> General error");
    CoreException detailed(static_cast<ErrorCode>(1048), std::string("x"));
    EXPECT_EQ(detailed.code(), 1048);
    EXPECT_EQ(detailed.wwhat(), L"<GENERAL ERROR> General error; Details: x");
}

// Empty details are not the same as no details: the constructor with two arguments adds the
// separator anyway, so the message ends in a blank after the colon.
TEST(CoreException, DetailsSeparatorStaysForEmptyDetails) {
    EXPECT_EQ(CoreException(ERROR_USAGE, std::wstring()).wwhat(), L"<USAGE ERROR>; Details: ");
    EXPECT_EQ(CoreException(ERROR_LINK_CONNECT_FAILED, "timeout").wwhat(),
              L"<COMMUNICATION LINK ERROR> Failed to connect to server; Details: timeout");
}

TEST(CoreException, TextConstructorsWidenEachByte) {
    // Byte 0xE9 becomes the character U+00E9, with no UTF-8 decoding. The byte must be widened as
    // an unsigned value: where char is signed, 0xE9 is -23 and would turn into a quite different
    // wide character.
    CoreException e("abc\xE9");
    EXPECT_EQ(e.code(), 1000);
    EXPECT_EQ(e.wwhat(), std::wstring(L"abc\u00E9"));
    EXPECT_EQ(CoreException(std::string("\xFF", 1)).wwhat(), std::wstring(1, L'\u00FF'));
    EXPECT_EQ(CoreException(std::wstring(L"wide")).wwhat(), L"wide");
    CoreException empty;
    EXPECT_EQ(empty.code(), 1000);
    EXPECT_TRUE(empty.wwhat().empty());
    EXPECT_EQ(CoreException(ERROR_SQL, std::string("\xE9")).wwhat(), L"<SQL ERROR>; Details: \u00E9");
}

TEST(CoreException, CopiesCarryCodeAndMessage) {
    CoreException a(ERROR_LIST_END, std::wstring(L"d"));
    CoreException b(a);
    CoreException c;
    c = a;
    EXPECT_EQ(b.code(), 1035);
    EXPECT_EQ(c.wwhat(), a.wwhat());
}

// The SQL code travels beside the general code: code() is 1044 for -400 and for 30 alike, so
// getSqlCode() is needed to tell them apart.
TEST(SQLException, CarriesSqlCodeUnderCode1044) {
    SQLException e(-400, std::string("bad"));
    EXPECT_EQ(e.code(), 1044);
    EXPECT_EQ(e.getSqlCode(), -400);
    EXPECT_EQ(e.wwhat(), L"<SQL ERROR>; Details: bad");
    try {
        throw SQLException(30, std::wstring(L"table missing"));
    } catch (const CoreException& caught) {
        EXPECT_EQ(caught.code(), 1044);
        EXPECT_EQ(caught.wwhat(), L"<SQL ERROR>; Details: table missing");
        EXPECT_STREQ(caught.what(), "");
    }
}

namespace {
struct Counted : CoreObject {
    explicit Counted(int* deaths) : deaths(deaths) {}
    // The count is written through a pointer to a variable of the test, which must outlive the
    // object.
    ~Counted() override { ++*deaths; }
    int* deaths;
};
}

TEST(CoreObject, DeletesItselfWhenLastReferenceGoes) {
    int deaths = 0;
    auto* o = new Counted(&deaths);
    EXPECT_EQ(o->get_reference_count(), 1);
    o->increment_reference_count();
    EXPECT_EQ(o->decrement_reference_count(), 1);
    EXPECT_EQ(deaths, 0);
    // The returned count is the last thing that may be read, since o dangles from here on.
    EXPECT_EQ(o->decrement_reference_count(), 0);
    EXPECT_EQ(deaths, 1);
}

TEST(CoreOption, SwitchesStartOffAndToggle) {
    // This holds provided that no earlier test in the process left a switch on, which is why the
    // test ends by turning both off.
    EXPECT_FALSE(CoreOption::get_CHAR16_OUT());
    EXPECT_FALSE(CoreOption::get_BORROW_BUFFER_ELEMENTS());
    CoreOption::set_CHAR16_OUT(true);
    CoreOption::set_BORROW_BUFFER_ELEMENTS(true);
    EXPECT_TRUE(CoreOption::get_CHAR16_OUT());
    EXPECT_TRUE(CoreOption::get_BORROW_BUFFER_ELEMENTS());
    CoreOption::set_CHAR16_OUT(false);
    CoreOption::set_BORROW_BUFFER_ELEMENTS(false);
}

TEST(CoreObject, ConcurrentReferencesDeleteExactlyOnce) {
    int deaths = 0;
    auto* o = new Counted(&deaths);
    constexpr int threads = 8, rounds = 20000;
    // Each worker is handed a reference up front, so the count is 9 before any thread starts: 8
    // for the workers and 1 for the creator.
    for (int i = 0; i < threads; ++i) o->increment_reference_count();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([o] {
            for (int i = 0; i < rounds; ++i) {
                o->increment_reference_count();
                o->decrement_reference_count();
            }
            o->decrement_reference_count();
        });
    // After the joins no worker touches the object, so the count must be exactly 9 - 8 = 1. A lost
    // update would leave another number or delete the object early.
    for (auto& w : workers) w.join();
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(o->get_reference_count(), 1);
    o->decrement_reference_count();
    EXPECT_EQ(deaths, 1);
}
