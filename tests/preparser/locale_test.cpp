// Keyword recognition and name matching must not follow the process locale: under a
// Turkish locale the C library turns "i" into a dotted capital I.

#include <gtest/gtest.h>

#include "ParameterCollection.h"
#include "PreparseTestSupport.h"
#include "Scanner.h"
#include "TurkishLocale.h"

using namespace karvo;
using preparser_test::preparse;

// glibc's newlocale never frees the path list it builds from LOCPATH; not ours to free.
// The exported names, which a stock C library reports, also match the internal ones.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:newlocale\nleak:argz_add_sep\n";
}

using UnderTurkishLocale = preparser_test::TurkishLocale;

TEST_F(UnderTurkishLocale, ScannerUpperCopyChangesOnlyAsciiLetters) {
    Scanner s(L"insert is \x00e9t\x0131");
    s.Skip(6);
    EXPECT_EQ(s.EndUpperLexeme(), L"INSERT");
    s.SkipWhitespace();
    s.BeginLexeme();
    s.Skip(2);
    EXPECT_EQ(s.EndUpperLexeme(), L"IS");
    s.SkipWhitespace();
    s.BeginLexeme();
    s.Skip(3);
    EXPECT_EQ(s.EndUpperLexeme(), L"\x00e9T\x0131");
}

TEST_F(UnderTurkishLocale, KeywordsAndStatementWordsAreStillFound) {
    auto insert = preparse(L"insert into t (a) values (1)");
    EXPECT_EQ(insert.type, STATEMENT_UPDATE);
    EXPECT_EQ(insert.text, L"INSERT INTO t ( a ) VALUES ( :%qpar(1) )");

    // IS keeps the NULL after it as text; WHERE and IN are written back in capitals.
    auto select = preparse(L"select * from t where a is null and b in (select c from u where d = 'i')");
    EXPECT_EQ(select.type, STATEMENT_QUERY);
    EXPECT_EQ(select.text, L"SELECT * FROM t WHERE a IS NULL AND b IN ( SELECT c FROM u WHERE d = :%qpar(1) )");

    auto ddl = preparse(L"drop index idx");
    EXPECT_EQ(ddl.type, STATEMENT_DDL_ALTER);
    auto noNull = preparse(L"select * from t where a is not null");
    EXPECT_EQ(noNull.text, L"SELECT * FROM t WHERE a IS NOT NULL");
    EXPECT_TRUE(noNull.parameters.empty());
}

TEST_F(UnderTurkishLocale, ParameterNamesStillMatchWithoutRegardToCase) {
    ParameterCollection c;
    auto* p = new Parameter(Parameter::PARAM_IN);
    p->SetName(L"id");
    c.add(p);
    c.updateNames();
    EXPECT_EQ(c.get(std::wstring(L"ID")), p);
    EXPECT_EQ(c.getParameterIndex(L"Id"), 0);
}
