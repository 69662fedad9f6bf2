// Global nodes end to end against the test server: set, get, kill, increment, definition
// state, subscript walks, locks and transaction levels, with subscripts of every kind.

#include <chrono>
#include <thread>

#include "NativeTestSupport.h"

using namespace native_test;
using karvo::MetaType_INTEGER;
using karvo::MetaType_NONE;
using karvo::MetaType_STRING;
using karvo::MetaType_STRING_NOTNULL;
using karvo::MetaType_TUPLE;
using karvo::MetaType_VARIANT;

namespace {

using Globals = NativeTest;

// Subscript lists of every kind, each on a node of its own.
std::vector<std::pair<char const*, std::function<Variable*()>>> subscriptCases() {
    // The position in this table matters: SetAndGetWithSubscriptsOfEveryKind stores "value " plus
    // the index, and then expects "value 0" for the integer 7 and "value 5" for -1.5. An entry put
    // in front of those two breaks these checks. Entries are functions because a case is built
    // twice, once for the set and once for the get. The large integer is 2^53 + 1, which a double
    // cannot hold exactly, so a detour through floating point would show.
    return {
        {"integer", [] { return A({I(7)}); }},
        {"zero", [] { return A({I(0)}); }},
        {"negative integer", [] { return A({I(-5)}); }},
        {"large integer", [] { return A({I(9007199254740993LL)}); }},
        {"decimal", [] { return A({Dec(125, -2)}); }},
        {"negative decimal", [] { return A({Dec(-15, -1)}); }},
        {"double", [] { return A({Dbl(2.5)}); }},
        {"8-bit string", [] { return A({S(L"apple")}); }},
        {"Unicode string", [] { return A({S(L"\u20ac\u00e9\U0001F600")}); }},
        {"three of mixed kinds", [] { return A({S(L"x"), I(-1), Dec(5, -1)}); }},
        {"a single non-array subscript", [] { return I(42); }},
    };
}

// Collects the subscripts of one level by feeding each result back as the starting point of the
// next call. `subs` puts that starting point into the full subscript list, so the caller chooses
// the level that is walked.
std::vector<std::wstring> walk(Globals& t, std::wstring const& name, std::function<Variable*(Variable*)> subs,
                               int flags, Variable* stop = nullptr) {
    std::vector<std::wstring> seen;
    // The empty subscript stands before the first node, or behind the last one when the flags ask
    // for reverse order.
    Value from(S(L""));
    // The bound keeps a walk that never reaches its end from hanging the test; a level with more
    // than 50 subscripts would be cut off here.
    for (int guard = 0; guard < 50; ++guard) {
        // Without a stop the extra argument is the bare flags integer, with one it is an array of
        // flags and stop. The stop is cloned because it is needed again in the next round.
        Variable* extra = stop ? A({I(flags), stop->make_clone_COPY()}) : I(flags);
        Value next = t.node(karvo::NATIVE_ORDER, MetaType_STRING_NOTNULL, name, subs(from->make_clone_COPY()), extra);
        // With the NOTNULL type the end comes back as an empty string, so the size ends the loop.
        if (next == nullptr || next->size == 0) break;
        seen.push_back(wideText(next.get()));
        from = std::move(next);
    }
    return seen;
}

} // namespace

TEST_F(Globals, SetAndGetWithSubscriptsOfEveryKind) {
    auto cases = subscriptCases();
    // The sets are finished before the first get, so two cases that fell on the same node would
    // show up as the earlier one reading the later one's value.
    for (size_t i = 0; i < cases.size(); ++i) set(L"^g", cases[i].second(), S(L"value " + std::to_wstring(i)));
    for (size_t i = 0; i < cases.size(); ++i) {
        Value v = get(L"^g", cases[i].second());
        ASSERT_NE(v, nullptr) << cases[i].first;
        EXPECT_EQ(wideText(v.get()), L"value " + std::to_wstring(i)) << cases[i].first;
    }
    // A number and its canonical text are one subscript; other texts are strings of their own.
    EXPECT_EQ(text(get(L"^g", A({S(L"7")})).get()), "value 0");
    // Dec(-15, -1) is -15 * 10^-1 = -1.5, entry 5 of the table.
    EXPECT_EQ(text(get(L"^g", A({S(L"-1.5")})).get()), "value 5");
    // The leading zero makes "07" a string subscript of its own, and nothing was stored there.
    EXPECT_EQ(get(L"^g", A({S(L"07")}))->type, Variable::NONE);
    // The global name may go without its caret.
    EXPECT_EQ(text(get(L"g", A({I(7)})).get()), "value 0");
}

TEST_F(Globals, ValuesOfEveryKindComeBackAsSent) {
    // `variantType` is the type expected when the caller leaves the choice open with
    // MetaType_VARIANT, `asText` the result when it asks for a string. They can differ from what
    // was sent: a bool returns as the integer 1, and 0.25 reads as ".25" without a leading zero.
    struct Case {
        char const* what;
        std::function<Variable*()> value;
        unsigned int variantType;
        std::string asText;
    };
    std::vector<Case> cases = {
        {"integer", [] { return I(-123456789012LL); }, Variable::INTEGER, "-123456789012"},
        {"double", [] { return Dbl(0.25); }, Variable::DOUBLE, ".25"},
        {"decimal", [] { return Dec(31415, -4); }, Variable::DECIMAL, "3.1415"},
        {"8-bit text", [] { return S(L"plain"); }, Variable::RAWBYTES, "plain"},
        {"UTF-16 text", [] { return S(L"\u0436\u20ac"); }, Variable::WCHARS, "??"},
        {"bool", [] { return B(true); }, Variable::INTEGER, "1"},
    };
    for (size_t i = 0; i < cases.size(); ++i) set(L"^v", A({I(static_cast<long long>(i))}), cases[i].value());
    for (size_t i = 0; i < cases.size(); ++i) {
        Value variant = get(L"^v", A({I(static_cast<long long>(i))}), MetaType_VARIANT);
        ASSERT_NE(variant, nullptr) << cases[i].what;
        EXPECT_EQ(variant->type, cases[i].variantType) << cases[i].what;
        EXPECT_EQ(text(get(L"^v", A({I(static_cast<long long>(i))}), MetaType_STRING).get()), cases[i].asText)
            << cases[i].what;
    }
    Value unicode = get(L"^v", A({I(4)}));
    EXPECT_EQ(wideText(unicode.get()), L"\u0436\u20ac");

    // A list value travels as an embedded list and comes back as one when asked.
    auto* list = new karvo::VORNList(karvo::LOCALE_UNICODE, false);
    Value one(I(1)), word(S(L"two"));
    list->add(one.get());
    list->add(word.get());
    set(L"^v", A({S(L"list")}), Variable::new_vornlist_TRANSFER(list));
    Value back = get(L"^v", A({S(L"list")}), karvo::MetaType_VORNLIST);
    // The cast below is unchecked, so the type has to be asserted before it.
    ASSERT_EQ(back->type, Variable::VORNLIST);
    auto* got = static_cast<karvo::VORNList*>(back->core_object());
    ASSERT_EQ(got->count(), 2);
    // List positions count from 1: item 2 is the word that was added second.
    EXPECT_EQ(text(Value(got->get(2, MetaType_STRING)).get()), "two");
}

TEST_F(Globals, UndefinedNodeIsNoneAndOtherFailuresCarryTheServerText) {
    set(L"^u", A({I(1)}), S(L"x"));
    // An undefined node is no error and no null pointer: the caller gets a Variable of type NONE.
    Value missing = get(L"^u", A({I(2)}));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->type, Variable::NONE);
    EXPECT_EQ(get(L"^nothing", nullptr)->type, Variable::NONE);

    struct Case {
        char const* what;
        std::function<void()> call;
        std::wstring message;
    };
    std::vector<Case> cases = {
        {"bad global name", [&] { get(L"1bad", A({I(1)})); }, L"<INVALID GLOBAL REFERENCE> 1bad"},
        {"empty subscript in a set", [&] { set(L"^u", A({S(L"")}), S(L"x")); }, L"<SUBSCRIPT> null subscript"},
        {"empty subscript in a get", [&] { get(L"^u", A({I(1), S(L"")})); }, L"<SUBSCRIPT> null subscript"},
        {"empty subscript in a kill", [&] { node(karvo::NATIVE_KILL, MetaType_NONE, L"^u", A({S(L"")})); },
         L"<SUBSCRIPT> null subscript"},
    };
    // The cases share one error code, so only the message tells them apart; it is compared whole,
    // which also shows that nothing is added to the server's text.
    for (auto& c : cases) {
        CoreException e = thrown(c.call);
        EXPECT_EQ(e.code(), karvo::ERROR_GENERAL) << c.what;
        EXPECT_EQ(e.wwhat(), c.message) << c.what;
    }
    // The connection goes on, in step.
    EXPECT_EQ(text(get(L"^u", A({I(1)})).get()), "x");
    EXPECT_EQ(server().violations(), 0u);
}

TEST_F(Globals, KillRemovesTheNodeAndItsDescendantsAndDefinitionStateShowsIt) {
    set(L"^k", A({I(1)}), S(L"a"));
    set(L"^k", A({I(1), I(2)}), S(L"b"));
    set(L"^k", A({I(2)}), S(L"c"));
    // The result has two digits: the ones say whether the node has a value, the tens whether it
    // has descendants. ^k(1) has both and gives 11, ^k(1,2) only a value and gives 1, the root
    // only descendants and gives 10.
    auto defined = [&](Variable* subs) { return node(karvo::NATIVE_IS_DEFINED, MetaType_INTEGER, L"^k", subs, I(0))->as_integer(); };
    EXPECT_EQ(defined(A({I(1)})), 11);
    EXPECT_EQ(defined(A({I(1), I(2)})), 1);
    EXPECT_EQ(defined(A({})), 10);
    EXPECT_EQ(defined(A({I(3)})), 0);

    // A kill has no result, yet the call hands back a Variable of type NONE, not null.
    Value killed = node(karvo::NATIVE_KILL, MetaType_NONE, L"^k", A({I(1)}));
    ASSERT_NE(killed, nullptr);
    EXPECT_EQ(killed->type, Variable::NONE);
    EXPECT_EQ(defined(A({I(1)})), 0);
    EXPECT_EQ(get(L"^k", A({I(1), I(2)}))->type, Variable::NONE);
    EXPECT_EQ(text(get(L"^k", A({I(2)})).get()), "c");
    // An empty subscript list addresses the root, so this kill takes the remaining ^k(2) with it.
    node(karvo::NATIVE_KILL, MetaType_NONE, L"^k", A({}));
    EXPECT_EQ(defined(A({})), 0);
}

TEST_F(Globals, IncrementReturnsTheNewValue) {
    // The calls build on each other through one node that starts undefined and counts as 0: 0 + 1
    // = 1, + 41 = 42, + 0.5 = 42.5, - 100 = -57.5. Their order cannot be changed without new
    // expected values.
    auto increment = [&](Variable* by, MetaType type) { return node(karvo::NATIVE_INCREMENT, type, L"^n", A({S(L"hits")}), by); };
    EXPECT_EQ(increment(I(1), MetaType_INTEGER)->as_integer(), 1);
    EXPECT_EQ(increment(I(41), MetaType_INTEGER)->as_integer(), 42);
    EXPECT_EQ(text(increment(Dec(5, -1), MetaType_STRING).get()), "42.5");
    EXPECT_EQ(text(increment(I(-100), MetaType_STRING).get()), "-57.5");
    // Adding 0 leaves the value alone and only asks for it in decimal form.
    Value asDecimal = increment(I(0), karvo::MetaType_DECIMAL);
    ASSERT_EQ(asDecimal->type, Variable::DECIMAL);
    // The value, whatever redundant mantissa digits the server sent.
    long long mantissa = asDecimal->as_integer();
    int exponent = static_cast<int>(asDecimal->extra);
    // Moves trailing zeros from the mantissa into the exponent: -57500 with exponent -3 becomes
    // -575 with exponent -1. The test for 0 is needed because 0 % 10 is 0 and the loop would not
    // end.
    for (; mantissa % 10 == 0 && mantissa != 0; mantissa /= 10) ++exponent;
    EXPECT_EQ(mantissa, -575);
    EXPECT_EQ(exponent, -1);
    EXPECT_EQ(text(get(L"^n", A({S(L"hits")})).get()), "-57.5");
}

TEST_F(Globals, OrderWalksNumbersFirstThenStringsBothWays) {
    // The subscripts are stored out of order, so the order of the walk must come from the server.
    // The string "10" is canonical and sorts as a number after 2, while "010" is text and sorts
    // before "a".
    for (Variable* sub : {I(2), S(L"b"), Dec(15, -1), I(-3), S(L"a"), I(1), S(L"10"), S(L"010")})
        set(L"^o", A({S(L"p"), sub}), S(L"v:" + wideText(sub)));
    set(L"^o", A({S(L"p"), I(1), I(9)}), S(L"below"));  // a grandchild does not show up
    // Keeps "p" as the first subscript and varies the second, so the walk stays on the level below
    // "p".
    auto under = [](Variable* last) { return A({S(L"p"), last}); };
    std::vector<std::wstring> forward = {L"-3", L"1", L"1.5", L"2", L"10", L"010", L"a", L"b"};
    EXPECT_EQ(walk(*this, L"^o", under, karvo::ORDER_FLAG_BASE), forward);
    std::vector<std::wstring> backward(forward.rbegin(), forward.rend());
    EXPECT_EQ(walk(*this, L"^o", under, karvo::ORDER_FLAG_BASE + karvo::ORDER_FLAG_REVERSE), backward);

    // A stop subscript ends the walk before it; the flags and the stop go as two extra items.
    Value stop(Dec(15, -1));
    // Going forward, the walk yields -3 and 1 and meets the stop 1.5 next, which is left out. The
    // reverse walk below yields "b" and ends at "a" in the same way.
    EXPECT_EQ(walk(*this, L"^o", under, karvo::ORDER_FLAG_BASE + karvo::ORDER_FLAG_STOP, stop.get()),
              (std::vector<std::wstring>{L"-3", L"1"}));
    Value stopText(S(L"a"));
    EXPECT_EQ(walk(*this, L"^o", under,
                   karvo::ORDER_FLAG_BASE + karvo::ORDER_FLAG_REVERSE + karvo::ORDER_FLAG_STOP, stopText.get()),
              (std::vector<std::wstring>{L"b"}));
    // From a given subscript, and at the top level of the global.
    Value after = node(karvo::NATIVE_ORDER, MetaType_STRING, L"^o", A({S(L"p"), Dec(15, -1)}), I(karvo::ORDER_FLAG_BASE));
    EXPECT_EQ(text(after.get()), "2");
    // On the first level there is one subscript, "p", however many nodes lie below it.
    Value top = node(karvo::NATIVE_ORDER, MetaType_STRING, L"^o", A({S(L"")}), I(karvo::ORDER_FLAG_BASE));
    EXPECT_EQ(text(top.get()), "p");
}

TEST_F(Globals, OrderInNodeFormGivesSubscriptAndValuePairs) {
    set(L"^t", A({I(1)}), I(100));
    set(L"^t", A({I(2), I(1)}), S(L"child only"));
    set(L"^t", A({S(L"z")}), S(L"last"));
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    Value from(S(L""));
    for (int guard = 0; guard < 10; ++guard) {
        // The node flag together with the tuple type makes each step return an array of subscript
        // and value, which saves a separate get.
        Value pair = node(karvo::NATIVE_ORDER, MetaType_TUPLE, L"^t", A({from->make_clone_COPY()}),
                          I(karvo::ORDER_FLAG_BASE + karvo::ORDER_FLAG_NODE));
        ASSERT_EQ(pair->type, Variable::ARRAY);
        ASSERT_EQ(pair->size, 2u);
        Variable* sub = pair->items()[0];
        Variable* value = pair->items()[1];
        ASSERT_TRUE(sub->type == Variable::CCHARS || sub->type == Variable::WCHARS) << sub->type;
        // In this form the end is a pair with an empty subscript, not a missing result.
        if (sub->size == 0) {
            EXPECT_EQ(value->type, Variable::NONE) << "the end has no value";
            break;
        }
        // ^t(2) has a child but no value of its own. The walk still visits it, with NONE in the
        // value's place.
        pairs.emplace_back(wideText(sub), value->type == Variable::NONE ? L"(none)" : wideText(value));
        // The subscript 1 arrives as text, while its value 100 keeps the integer type it was
        // stored with.
        if (wideText(sub) == L"1") {
            EXPECT_EQ(value->type, Variable::INTEGER);
        }
        // `sub` belongs to `pair`, which is gone at the end of this round, so the next starting
        // point has to be a copy.
        from.reset(sub->make_clone_COPY());
    }
    EXPECT_EQ(pairs, (std::vector<std::pair<std::wstring, std::wstring>>{
                         {L"1", L"100"}, {L"2", L"(none)"}, {L"z", L"last"}}));
}

TEST_F(Globals, ObjectsAndByReferenceHoldersAreNoSubscripts) {
    FakeHost host;
    void* object = host.newObject();
    struct Case {
        char const* what;
        std::function<Variable*()> subscripts;
    };
    std::vector<Case> cases = {
        {"by-reference holder", [] { return A({I(1), Ref(I(2))}); }},
        {"host object", [object] { return A({Variable::new_extension_object(object)}); }},
        {"nested array", [] { return A({A({I(1)})}); }},
    };
    for (auto& c : cases) {
        CoreException e = thrown([&] { set(L"^s", c.subscripts(), S(L"x")); });
        EXPECT_EQ(e.code(), karvo::ERROR_SUPPORT_FEATURE) << c.what;
        EXPECT_NE(e.wwhat().find(L"Object as global subscript not supported"), std::wstring::npos) << c.what;
        // Nor as the value of a set.
        CoreException v = thrown([&] { set(L"^s", A({I(1)}), Ref(S(L"x"))); });
        EXPECT_EQ(v.code(), karvo::ERROR_SUPPORT_FEATURE);
    }
    // A count of 0 means the refusal comes before the host object is registered for the server, so
    // there is no reference left to give back.
    EXPECT_EQ(host.count(karvo::CALLBACK_INCREF), 0) << "no server proxy was made for a subscript";
    // Nothing half-written stays behind: the next call is a clean one.
    set(L"^s", A({I(1)}), S(L"ok"));
    EXPECT_EQ(text(get(L"^s", A({I(1)})).get()), "ok");
    EXPECT_EQ(get(L"^s", A({I(2)}))->type, Variable::NONE);
    EXPECT_EQ(server().violations(), 0u);
}

TEST_F(Globals, TransactionLevelsCommitAndRollBack) {
    // Asks the server for the level, so the checks follow the session's real state and not a count
    // kept by the client.
    auto level = [&] { return run(karvo::NATIVE_GET_TLEVEL, MetaType_INTEGER, nullptr, nullptr, nullptr, nullptr)->as_integer(); };
    auto plain = [&](NativeCode code) { return run(code, MetaType_NONE, nullptr, nullptr, nullptr, nullptr); };
    EXPECT_EQ(level(), 0);
    plain(karvo::NATIVE_TSTART);
    set(L"^tx", A({I(1)}), S(L"rolled back"));
    EXPECT_EQ(level(), 1);
    // A plain rollback ends the whole transaction and takes the set with it.
    plain(karvo::NATIVE_TROLLBACK);
    EXPECT_EQ(level(), 0);
    EXPECT_EQ(get(L"^tx", A({I(1)}))->type, Variable::NONE);

    plain(karvo::NATIVE_TSTART);
    set(L"^tx", A({I(2)}), S(L"kept"));
    plain(karvo::NATIVE_TSTART);
    set(L"^tx", A({I(3)}), S(L"undone"));
    EXPECT_EQ(level(), 2);
    // Undoes the inner level only: the level goes from 2 to 1, ^tx(3) is lost, and ^tx(2) waits
    // for the commit below, which brings the level to 0.
    plain(karvo::NATIVE_TROLLBACK_ONE);
    EXPECT_EQ(level(), 1);
    plain(karvo::NATIVE_TCOMMIT);
    EXPECT_EQ(level(), 0);
    EXPECT_EQ(text(get(L"^tx", A({I(2)})).get()), "kept");
    EXPECT_EQ(get(L"^tx", A({I(3)}))->type, Variable::NONE);

    CoreException e = thrown([&] { plain(karvo::NATIVE_TCOMMIT); });
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
    // leaves the rest of the server's text open.
    EXPECT_EQ(e.wwhat().rfind(L"<COMMAND>", 0), 0u) << narrow(e.wwhat());
}

TEST_F(Globals, LocksConflictBetweenConnectionsUntilReleased) {
    karvo::Connection* other = connect();
    karvo::VORN* otherVorn = other->createVorn();
    // The mode and the time-out travel as one array. With a time-out of 0, a lock that cannot be
    // had fails at once with <TIMEOUT>, so the test never waits.
    auto lock = [&](karvo::VORN* on, wchar_t const* mode, long long timeout) {
        run(karvo::NATIVE_LOCK, MetaType_NONE, S(L"^lk"), nullptr, A({I(1)}), A({S(mode), I(timeout)}), on);
    };
    auto unlock = [&](karvo::VORN* on, wchar_t const* mode) {
        run(karvo::NATIVE_UNLOCK, MetaType_NONE, S(L"^lk"), nullptr, A({I(1)}), S(mode), on);
    };
    lock(vorn, L"E", 0);
    CoreException timedOut = thrown([&] { lock(otherVorn, L"E", 0); });
    EXPECT_EQ(timedOut.wwhat().rfind(L"<TIMEOUT>", 0), 0u) << narrow(timedOut.wwhat());
    unlock(vorn, L"E");
    lock(otherVorn, L"S", 0);
    lock(vorn, L"S", 0);  // shared locks go together
    // The other connection's shared lock is what stands in the way. The failed attempt leaves this
    // connection's own shared lock in place, so it is released separately below.
    CoreException exclusive = thrown([&] { lock(vorn, L"E", 0); });
    EXPECT_EQ(exclusive.wwhat().rfind(L"<TIMEOUT>", 0), 0u);
    run(karvo::NATIVE_RELEASE_ALL_LOCKS, MetaType_NONE, nullptr, nullptr, nullptr, nullptr, otherVorn);
    unlock(vorn, L"S");
    // Succeeds without waiting only if the release-all call really freed the other connection's
    // shared lock.
    lock(vorn, L"E", 0);
    otherVorn->decrement_reference_count();
    other->decrement_reference_count();
}

TEST_F(Globals, NativeCallsOnAClosedConnectionFailBeforeSending) {
    connection->close();
    CoreException e = thrown([&] { get(L"^g", A({I(1)})); });
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
    EXPECT_EQ(thrown([&] { connection->createVorn(); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
    // A connection that was never opened reports the same error as one that was closed.
    karvo::Connection* never = karvo::Connection::createConnection();
    EXPECT_EQ(thrown([&] { never->createVorn(); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
    never->decrement_reference_count();
}

TEST_F(Globals, ANativeCallObjectKeepsItsConnectionUntilItGoes) {
    karvo::Connection* other = connect();
    karvo::VORN* otherVorn = other->createVorn();
    auto lock = [&](karvo::VORN* on) {
        run(karvo::NATIVE_LOCK, MetaType_NONE, S(L"^kept"), nullptr, A({I(1)}), A({S(L"E"), I(0)}), on);
    };
    lock(otherVorn);
    // The maker's reference goes first: the object still works on the same session.
    EXPECT_EQ(other->decrement_reference_count(), 1);
    set(L"^kept", A({I(2)}), S(L"through the kept connection"));
    run(karvo::NATIVE_SET, MetaType_NONE, S(L"^kept"), nullptr, A({I(3)}), S(L"after"), otherVorn);
    EXPECT_EQ(text(get(L"^kept", A({I(3)})).get()), "after");
    EXPECT_EQ(thrown([&] { lock(vorn); }).wwhat().rfind(L"<TIMEOUT>", 0), 0u) << "the session still holds its lock";
    // The object's own reference was the last: the session ends and its lock with it.
    otherVorn->decrement_reference_count();
    // The server notices the end of the session in its own time, so the lock may still be held for
    // a moment. The loop tries again every 20 ms and gives up after 50 pauses, about one second;
    // the last error text then goes into the failure message.
    for (int attempt = 0;; ++attempt) {
        try {
            lock(vorn);
            break;
        } catch (CoreException const& e) {
            ASSERT_LT(attempt, 50) << narrow(e.wwhat());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}
