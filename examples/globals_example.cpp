// Globals and server calls through the core library: connects, sets, reads, increments
// and kills nodes of a global with subscripts of several kinds, walks the subscripts in
// order (forwards, as subscript and value pairs, and backwards), calls a class method and
// routine functions, and prints each step.
//
//     globals_example [host [port [namespace [user [password]]]]]
//
// Without arguments it takes the host and port from VORN_SERVER_HOST and VORN_SERVER_PORT
// (as tests/server/with_server.py sets them), namespace USER, user _SYSTEM, password SYS.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "CoreException.h"
#include "UnicodeText.h"
#include "VORN.h"
#include "Variable.h"

using karvo::MetaType;
using karvo::NativeCode;
using karvo::Variable;

namespace {

using Value = std::unique_ptr<Variable>;

std::string utf8(std::wstring const& text) {
    std::string out;
    for (wchar_t wc : text) {
        // Four bytes hold the longest UTF-8 sequence. No terminator is written, which is why
        // append takes the count.
        char bytes[4];
        out.append(bytes, karvo::putUtf8(bytes, static_cast<uint32_t>(wc)));
    }
    return out;
}

// A value as the server would print it: text as it stands, numbers in their text form.
std::string text(Variable const* v) {
    // A null pointer and a value of type NONE print alike, so callers can pass the result of any
    // call without testing it first.
    if (v == nullptr || v->type == Variable::NONE) return "(undefined)";
    // The converted variable is a new object that is freed here. When there is no conversion,
    // toString supplies the text instead.
    Value wide(v->convert_to_wstring_variable());
    if (!wide) return utf8(v->toString());
    // The length comes from size, so the buffer needs no terminator and embedded NUL characters
    // are kept.
    return utf8(std::wstring(wide->as<wchar_t>(), wide->size));
}

// A subscript list for display: ("fruit",1.5).
std::string shown(std::vector<Variable*> const& subscripts) {
    std::string out = "(";
    for (size_t i = 0; i < subscripts.size(); ++i) {
        if (i) out += ",";
        // Only the two character types are quoted, which keeps the string "1" apart from the
        // integer 1 in the output. An empty list gives "()".
        bool quoted = subscripts[i]->type == Variable::WCHARS || subscripts[i]->type == Variable::CCHARS;
        out += quoted ? "\"" + text(subscripts[i]) + "\"" : text(subscripts[i]);
    }
    return out + ")";
}

// The native calls of one connection, with values built and freed here.
class Globals {
public:
    // Holds one counted reference to the VORN and gives it back in the destructor. The unique_ptr
    // member makes the class impossible to copy, so that reference is dropped just once.
    explicit Globals(karvo::Connection* connection) : vorn(connection->createVorn()) {}
    ~Globals() { vorn->decrement_reference_count(); }

    // The subscripts as one argument array; the array owns them.
    static Value subscripts(std::vector<Variable*> const& items) {
        Value array(Variable::new_array(items.size()));
        // Each item is cloned because the array frees what it holds while the caller still owns
        // the originals. This lets one Variable such as fruit serve in many calls.
        for (size_t i = 0; i < items.size(); ++i) array->set_array_item(i, items[i]->make_clone_COPY());
        return array;
    }

    // Takes over the result, so a caller may ignore it without a leak. The pointers passed in stay
    // the caller's and must live until execute returns.
    Value call(NativeCode code, MetaType type, Variable* target, Variable* method, Variable* arguments,
               Variable* extra) {
        return Value(vorn->execute(code, type, target, method, arguments, extra));
    }

    // Aims the call at the global in name, with no method. The meaning of extra depends on the
    // code: the value for a set, the amount for an increment, a flag for order and is-defined.
    Value node(NativeCode code, MetaType type, std::vector<Variable*> const& subs, Variable* extra = nullptr) {
        Value args = subscripts(subs);
        return call(code, type, name.get(), nullptr, args.get(), extra);
    }

    void set(std::vector<Variable*> const& subs, Variable* value) {
        // Prints only after the call has returned, so a set that throws leaves no "set" line
        // behind.
        node(karvo::NATIVE_SET, karvo::MetaType_NONE, subs, value);
        std::printf("set       ^demo%s = %s\n", shown(subs).c_str(), text(value).c_str());
    }

    Value name{Variable::new_string(L"^demo")};

private:
    karvo::VORN* vorn;
};

// Owned values for a line of code: own(Variable::new_integer(1)).
struct Pool {
    // Growing the vector moves the owners and not the Variables, so pointers handed out earlier
    // stay valid until the Pool is destroyed.
    std::vector<Value> values;
    Variable* operator()(Variable* v) {
        values.emplace_back(v);
        return v;
    }
};

int run(std::wstring const& host, int port, std::wstring const& ns, std::wstring const& user,
        std::wstring const& password) {
    karvo::Connection* connection = karvo::Connection::createConnection();
    try {
        connection->connect(host, port, ns, user, password, 10, false, L"", nullptr, true, 0, L"");
    } catch (...) {
        // No session was opened, so the reference is dropped without a disconnect; the rethrown
        // exception is reported by main.
        connection->decrement_reference_count();
        throw;
    }
    std::printf("connected to %s:%d, namespace %s, server \"%s\"\n", utf8(host).c_str(), port, utf8(ns).c_str(),
                utf8(connection->information.serverVersion).c_str());

    int status = 0;
    // This scope also sets lifetimes: g, own and the remaining values are destroyed at its end,
    // before the connection is disconnected below.
    try {
        Globals g(connection);
        Pool own;
        Variable* fruit = own(Variable::new_string(L"fruit"));

        // Subscripts of every kind: integers, a negative number, a decimal, a string.
        g.node(karvo::NATIVE_KILL, karvo::MetaType_NONE, {});
        // The kill above had no subscripts and removed the whole global, so the walks below meet
        // only the nodes set here, whatever an earlier run left.
        g.set({fruit, own(Variable::new_integer(1))}, own(Variable::new_string(L"apple")));
        g.set({fruit, own(Variable::new_integer(2))}, own(Variable::new_string(L"banana")));
        g.set({fruit, own(Variable::new_integer(-3))}, own(Variable::new_string(L"cherry")));
        // 15 with exponent -1 is 1.5, a subscript that sorts between 1 and 2.
        g.set({fruit, own(Variable::new_decimal(15LL, -1))}, own(Variable::new_string(L"date")));
        g.set({fruit, own(Variable::new_string(L"kiwi"))}, own(Variable::new_string(L"green, \u00e9t\u00e9")));

        // Subscript 2 was set above and 99 was not, so the loop shows a present and a missing
        // node.
        for (Variable* sub : {own(Variable::new_integer(2)), own(Variable::new_integer(99))}) {
            Value v = g.node(karvo::NATIVE_GET, karvo::MetaType_STRING, {fruit, sub});
            std::printf("get       ^demo%s -> %s\n", shown({fruit, sub}).c_str(), text(v.get()).c_str());
        }

        Variable* visits = own(Variable::new_string(L"visits"));
        // The count starts from nothing after the kill, so the two steps give 1 and then 42.
        for (long long by : {1LL, 41LL}) {
            Value v = g.node(karvo::NATIVE_INCREMENT, karvo::MetaType_INTEGER, {visits}, own(Variable::new_integer(by)));
            std::printf("increment ^demo(\"visits\") by %lld -> %s\n", by, text(v.get()).c_str());
        }

        // Walking: an empty last subscript starts before the first; "" comes back at the end.
        std::printf("walk      ^demo(\"fruit\",*) in order, subscript and value:\n");
        // Held outside the pool because each step replaces it, freeing the previous subscript.
        Value from(Variable::new_string(L""));
        Variable* nodeForm = own(Variable::new_integer(karvo::ORDER_FLAG_BASE + karvo::ORDER_FLAG_NODE));
        for (;;) {
            Value pair = g.node(karvo::NATIVE_ORDER, karvo::MetaType_TUPLE, {fruit, from.get()}, nodeForm);
            Variable* sub = pair->items()[0];
            // An empty subscript can mark the end without ambiguity, since the server refuses to
            // store one, as shown further down.
            if (sub->size == 0) break;
            std::printf("          %-6s = %s\n", text(sub).c_str(), text(pair->items()[1]).c_str());
            // sub belongs to pair, which is freed at the end of this pass, so the next starting
            // point must be a copy.
            from.reset(sub->make_clone_COPY());
        }
        std::printf("walk      in reverse:");
        from.reset(Variable::new_string(L""));
        // Without the node flag the reply is the bare subscript and not a pair.
        Variable* reverse = own(Variable::new_integer(karvo::ORDER_FLAG_BASE + karvo::ORDER_FLAG_REVERSE));
        for (;;) {
            Value sub = g.node(karvo::NATIVE_ORDER, karvo::MetaType_STRING_NOTNULL, {fruit, from.get()}, reverse);
            if (sub->size == 0) break;
            std::printf(" %s", text(sub.get()).c_str());
            // Here the subscript is the whole result, so it can be moved instead of cloned.
            from = std::move(sub);
        }
        std::printf("\n");

        Variable* zero = own(Variable::new_integer(0));
        Variable* two = own(Variable::new_integer(2));
        // Read before the kill and again after it. By the usual convention for globals, 1 means a
        // value, 0 nothing and 10 only descendants, which is the case of the parent.
        Value before = g.node(karvo::NATIVE_IS_DEFINED, karvo::MetaType_INTEGER, {fruit, two}, zero);
        g.node(karvo::NATIVE_KILL, karvo::MetaType_NONE, {fruit, two});
        Value after = g.node(karvo::NATIVE_IS_DEFINED, karvo::MetaType_INTEGER, {fruit, two}, zero);
        Value parent = g.node(karvo::NATIVE_IS_DEFINED, karvo::MetaType_INTEGER, {fruit}, zero);
        std::printf("kill      ^demo(\"fruit\",2): defined %s before, %s after; ^demo(\"fruit\") is %s\n",
                    text(before.get()).c_str(), text(after.get()).c_str(), text(parent.get()).c_str());

        // Server code: a class method and two routine functions.
        Value version = g.call(karvo::NATIVE_CLASS_METHOD_VALUE, karvo::MetaType_STRING,
                               own(Variable::new_string(L"%SYSTEM.Version")), own(Variable::new_string(L"GetVersion")),
                               nullptr, nullptr);
        std::printf("class method %%SYSTEM.Version.GetVersion() -> %s\n", text(version.get()).c_str());
        Variable* routine = own(Variable::new_string(L"vornTest"));
        // The function name goes in as target and the routine as method. The temporary argument
        // array lives until the end of this full expression, so it outlasts the call.
        Value sum = g.call(karvo::NATIVE_FUNCTION, karvo::MetaType_DECIMAL, own(Variable::new_string(L"Add")), routine,
                           Globals::subscripts({own(Variable::new_integer(1)), own(Variable::new_double(2.5)),
                                                own(Variable::new_string(L"3"))})
                               .get(),
                           nullptr);
        std::printf("function  $$Add^vornTest(1,2.5,\"3\") -> %s\n", text(sum.get()).c_str());
        // A single argument is passed as it is, without an array around it.
        Value upper = g.call(karvo::NATIVE_FUNCTION, karvo::MetaType_STRING, own(Variable::new_string(L"Upper")),
                             routine, own(Variable::new_string(L"vorn client")), nullptr);
        std::printf("function  $$Upper^vornTest(\"vorn client\") -> %s\n", text(upper.get()).c_str());

        // A server error comes back as an exception with the server's text.
        try {
            // Uses node and not set, and has its own handler, so the expected refusal neither
            // prints a success line nor ends the run.
            g.node(karvo::NATIVE_SET, karvo::MetaType_NONE, {fruit, own(Variable::new_string(L""))},
                   own(Variable::new_string(L"x")));
        } catch (karvo::CoreException const& e) {
            std::printf("set       ^demo(\"fruit\",\"\") refused: %s\n", utf8(e.wwhat()).c_str());
        }

        g.node(karvo::NATIVE_KILL, karvo::MetaType_NONE, {});
        std::printf("kill      ^demo: done\n");
    } catch (karvo::CoreException const& e) {
        // Falls through to the common cleanup below, so a failed step still disconnects and yields
        // exit status 1.
        std::fprintf(stderr, "globals_example: %s\n", utf8(e.wwhat()).c_str());
        status = 1;
    }
    connection->disconnect();
    connection->decrement_reference_count();
    return status;
}

// The command line wins over the environment, and that over the fallback. A null environment name
// skips the lookup; a variable that is set but empty still counts as a value.
std::wstring argumentOr(int argc, char** argv, int i, char const* environment, char const* fallback) {
    char const* value = i < argc ? argv[i] : nullptr;
    if (value == nullptr && environment != nullptr) value = std::getenv(environment);
    if (value == nullptr) value = fallback;
    std::string narrow(value);
    return std::wstring(narrow.begin(), narrow.end());
}

} // namespace

int main(int argc, char** argv) {
    // argc counts the program name, so more than five arguments, like a help request, print the
    // usage and return 2.
    if (argc > 6 || (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
        std::fprintf(stderr,
                     "usage: globals_example [host [port [namespace [user [password]]]]]\n"
                     "  host and port default to $VORN_SERVER_HOST and $VORN_SERVER_PORT (else 127.0.0.1 and\n"
                     "  1972); namespace USER; user and password default to $VORN_SERVER_USER and\n"
                     "  $VORN_SERVER_PASSWORD (else _SYSTEM and SYS, the test server's account)\n");
        return 2;
    }
    std::wstring host = argumentOr(argc, argv, 1, "VORN_SERVER_HOST", "127.0.0.1");
    std::wstring portText = argumentOr(argc, argv, 2, "VORN_SERVER_PORT", "1972");
    // The port was widened by argumentOr and is narrowed again for atoi.
    int port = std::atoi(std::string(portText.begin(), portText.end()).c_str());
    try {
        return run(host, port, argumentOr(argc, argv, 3, nullptr, "USER"), argumentOr(argc, argv, 4, "VORN_SERVER_USER", "_SYSTEM"),
                   argumentOr(argc, argv, 5, "VORN_SERVER_PASSWORD", "SYS"));
    } catch (karvo::CoreException const& e) {
        std::fprintf(stderr, "globals_example: %s\n", utf8(e.wwhat()).c_str());
    } catch (std::exception const& e) {
        std::fprintf(stderr, "globals_example: %s\n", e.what());
    }
    // Reached only after one of the handlers above; otherwise run's own status has been returned.
    return 1;
}
