// A host program as an outside user writes one: compiled against the published headers
// alone (karvocore/include: the flat interface and the value type) and linked against
// libkarvocore.so. It connects to the server named by VORN_SERVER_HOST and
// VORN_SERVER_PORT, logs in, builds and reads lists, passes a by-reference holder, calls
// native operations, commits and rolls back, and checks every answer. Exit status 0 when
// all held.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "karvocore.h"

namespace {

using karvo::Variable;
using Value = std::unique_ptr<Variable>;

// Failed checks are only counted, so one run reports them all; main turns a nonzero count into
// exit status 1.
int failures = 0;

// On failure this also prints the library's last error record. That record may come from an
// earlier call when the failed check was a plain comparison, such as a wrong list count.
void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) {
        karvocore_error* e = karvocore_getLastError();
        std::printf("  last error %d:", e->code);
        // The message is wide text; characters from 0x80 up are printed as a question mark so the
        // output stays ASCII.
        for (wchar_t c : e->message) std::putchar(c < 0x80 ? static_cast<char>(c) : '?');
        std::putchar('\n');
        ++failures;
    }
}

// Gives placeholder text for a null value or a null conversion result, so a failed call makes the
// comparison fail instead of crashing the program.
std::wstring wide(Variable const* v) {
    if (v == nullptr) return L"<null>";
    Value w(v->convert_to_wstring_variable());
    // The length is passed explicitly, so the text needs no terminator; it is copied before w
    // frees the converted value.
    return w ? std::wstring(w->as<wchar_t>(), w->size) : L"<no text>";
}

// Items go in at indexes from 0 in the order given. Callers keep no pointer to them and free only
// the array.
Variable* array(std::initializer_list<Variable*> items) {
    Variable* a = Variable::new_array(items.size());
    unsigned long i = 0;
    for (Variable* item : items) a->set_array_item(i++, item);
    return a;
}

// One native call on the native-call object; the argument values are freed after it.
Value native(karvocore_object* vorn, int code, int type, Variable* target, Variable* method, Variable* arguments,
             Variable* extra) {
    Value t(target), m(method), a(arguments), e(extra);
    return Value(karvocore_executeNative(vorn, code, type, t.get(), m.get(), a.get(), e.get()));
}

// Takes ownership of index and value, like native, so callers pass freshly made values or clones.
Value list(int code, karvocore_object* handle, Variable* index, Variable* value, int type = karvo::MetaType_VARIANT) {
    Value i(index), v(value);
    return Value(karvocore_executeVORNList(code, handle, type, i.get(), v.get()));
}

// The callback handed to createConnection: it returns null for an error text request and a none
// value for every other code.
Variable* host(karvo::ExtensionCallbackCode code, Variable*, Variable*) {
    return code == karvo::CALLBACK_GET_ERROR_TEXT ? nullptr : Variable::new_none();
}

} // namespace

int main() {
    char const* hostText = std::getenv("VORN_SERVER_HOST");
    char const* portText = std::getenv("VORN_SERVER_PORT");
    std::string address = hostText != nullptr ? hostText : "127.0.0.1";
    // Widens byte by byte, which suits ASCII host names and addresses.
    std::wstring wideHost(address.begin(), address.end());
    // Text that is not a number gives port 0, which c_program.c expects to be refused with code
    // 1014.
    int port = portText != nullptr ? std::atoi(portText) : 1972;
    std::printf("libkarvocore %d.%d.%d\n", karvocore_getMajorVersion(), karvocore_getMinorVersion(),
                karvocore_getPatchVersion());

    karvocore_object* connection = karvocore_createConnection(&host, wideHost.c_str(), port, L"USER", L"_SYSTEM", L"SYS",
                                                              10, false, nullptr, nullptr, true, 0, nullptr);
    check(connection != nullptr, "connect and log in");
    // Everything below needs the connection, so this is the one failure that ends the run early.
    if (connection == nullptr) return 1;
    Value version(karvocore_executeVORNConnection(connection, karvo::CONNECTION_SERVER_VERSION, nullptr));
    check(wide(version.get()).find(L"Version") != std::wstring::npos, "server version");
    karvocore_object* vorn = karvocore_createVORN(connection);
    check(vorn != nullptr, "native-call object");

    // A list built through the dispatcher, stored in a global and read back.
    Value made(karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, nullptr));
    // This handle comes from inside made, which stays in scope for every use of it and is never
    // released separately here.
    karvocore_object* items = made->core_object();
    list(LIST_ADD, items, nullptr, Variable::new_integer(7LL));
    list(LIST_ADD, items, nullptr, Variable::new_string(L"seven"));
    list(LIST_ADD, items, nullptr, Variable::new_double(7.5));
    check(list(LIST_COUNT, items, nullptr, nullptr)->as_integer() == 3, "list of three items");
    // List positions start at 1: after adding 7, "seven" and 7.5, position 2 is "seven".
    check(wide(list(LIST_GET, items, Variable::new_integer(2LL), nullptr, karvo::MetaType_STRING).get()) == L"seven",
          "list item 2");
    // native frees its arguments, so a clone is passed; made is still needed for the comparison
    // below.
    Value stored = native(vorn, karvo::NATIVE_SET, karvo::MetaType_NONE, Variable::new_string(L"^host"), nullptr,
                          array({Variable::new_string(L"list")}), made->make_clone_COPY());
    check(stored != nullptr, "store the list in a global");
    Value back = native(vorn, karvo::NATIVE_GET, karvo::MetaType_VORNLIST, Variable::new_string(L"^host"), nullptr,
                        array({Variable::new_string(L"list")}), nullptr);
    check(back != nullptr && back->type == Variable::VORNLIST, "read the list back");
    // check does not stop the run, so the type is tested again before the core object is used.
    if (back && back->type == Variable::VORNLIST)
        check(list(LIST_EQUALS, back->core_object(), nullptr, made->make_clone_COPY())->as_bool(), "same list");

    // A by-reference holder: the server doubles its number.
    Value holder(karvocore_executeVORNReference(REFERENCE_NEW, nullptr, karvo::MetaType_INTEGER,
                                                Value(Variable::new_integer(21LL)).get()));
    // Twice is expected to return the old number, 21, and leave 42 in its argument. Only a clone
    // is passed and then freed, so the change is visible through holder only if both refer to the
    // same reference object.
    Value before = native(vorn, karvo::NATIVE_CLASS_METHOD_VALUE, karvo::MetaType_INTEGER,
                          Variable::new_string(L"%Test.Server"), Variable::new_string(L"Twice"),
                          array({holder->make_clone_COPY()}), nullptr);
    // Type 0 reads the value as the holder's declared type, here INTEGER.
    Value after(karvocore_executeVORNReference(REFERENCE_GET_VALUE, holder->core_object(), 0, nullptr));
    check(before && before->as_integer() == 21 && after && after->as_integer() == 42, "by-reference argument");

    // Transactions: rolled back, then committed.
    auto tstart = [&] { native(vorn, karvo::NATIVE_TSTART, 0, nullptr, nullptr, nullptr, nullptr); };
    // The result is dropped, so a failed write shows up only when the node is read back.
    auto setNode = [&](long long subscript, wchar_t const* text) {
        native(vorn, karvo::NATIVE_SET, 0, Variable::new_string(L"^host"), nullptr,
               array({Variable::new_integer(subscript)}), Variable::new_string(text));
    };
    auto getNode = [&](long long subscript) {
        return native(vorn, karvo::NATIVE_GET, karvo::MetaType_STRING, Variable::new_string(L"^host"), nullptr,
                      array({Variable::new_integer(subscript)}), nullptr);
    };
    // The transaction must be open before the node is set, or the rollback would have nothing to
    // undo.
    tstart();
    setNode(1, L"undone");
    check(Value(karvocore_executeVORNConnection(connection, karvo::CONNECTION_ROLLBACK, nullptr)) != nullptr, "rollback");
    Value undone = getNode(1);
    // A missing node reads as a none value; a null result would mean that the read itself failed.
    check(undone && undone->type == Variable::NONE, "rolled-back node is gone");
    tstart();
    setNode(2, L"kept");
    check(Value(karvocore_executeVORNConnection(connection, karvo::CONNECTION_COMMIT, nullptr)) != nullptr, "commit");
    check(wide(getNode(2).get()) == L"kept", "committed node stays");

    // A failure is recorded, not thrown.
    Value refused = native(vorn, karvo::NATIVE_CLASS_METHOD_VALUE, karvo::MetaType_STRING,
                           Variable::new_string(L"No.Such"), Variable::new_string(L"M"), nullptr, nullptr);
    // The record is read straight after the call, before another failure can replace its code.
    check(!refused && karvocore_getLastError()->code == 1000, "server error recorded");

    // The native-call object goes first, because the last check expects a single remaining
    // reference to the connection.
    karvocore_deleteObject(vorn);
    Value closed(karvocore_executeVORNConnection(connection, karvo::CONNECTION_CLOSE, nullptr));
    // Closing ends the session but not the handle, which can still be queried until its reference
    // is released below.
    check(Value(karvocore_executeVORNConnection(connection, karvo::CONNECTION_IS_CLOSED, nullptr))->as_bool(), "closed");
    check(karvocore_decrementReferenceCount(connection) == 0, "connection released");
    std::printf("%s\n", failures == 0 ? "host program: all checks held" : "host program: checks failed");
    return failures == 0 ? 0 : 1;
}
