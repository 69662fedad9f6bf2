/* The flat header seen from C: it compiles as C, and the entry points that take no values
   work from C (versions, reference counts, the codes of the last error). Exit status 0 when
   every check held. */

#include <stdio.h>
#include <wchar.h>

#include "karvocore.h"

static int failures = 0;

static void check(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

int main(void) {
    karvocore_error* record = karvocore_getLastError();
    karvocore_object* connection;
    karvocore_object* nothing = NULL;

    check(karvocore_getMajorVersion() == 2 && karvocore_getMinorVersion() == 4 && karvocore_getPatchVersion() == 0,
          "version 2.4.0");
    check(record != NULL && record->code == 0 && record->sqlcode == 0, "a new thread has no error");

    /* Null handles are ignored by the reference counts. */
    karvocore_incrementReferenceCount(nothing);
    check(karvocore_decrementReferenceCount(nothing) == 0 && karvocore_deleteObject(nothing) == 0,
          "reference counts of no object");

    /* A failure is a null result and codes in the record. */
    check(karvocore_createVORN(NULL) == NULL && record->code == 1014, "null connection refused with 1014");
    connection = karvocore_createConnection(NULL, L"127.0.0.1", 0, L"USER", L"u", L"p", 5, false, NULL, NULL, true, 0,
                                            NULL);
    check(connection == NULL && record->code == 1014 && record->sqlcode == 0, "bad port refused with 1014");
    check(karvocore_executeVORNList(LIST_GET_CHARSET + 1, NULL, 0, NULL, NULL) == NULL && record->code == 1029,
          "list code out of range: 1029");
    check(karvocore_getLastError() == record, "one record per thread");

    printf("%s\n", failures == 0 ? "C program: all checks held" : "C program: checks failed");
    return failures == 0 ? 0 : 1;
}
