// The map from core objects to their one wrapper, the core-call bracket and start-up.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "EmbeddedPython.h"

namespace binding_test {
namespace {

// A core object of our own: an empty core list, made through the flat interface.
CoreObject* newCoreList() {
    Value made(karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, nullptr));
    CoreObject* core = made->core_object();
    karvocore_incrementReferenceCount(core);
    return core;  // one reference, the caller's
}

// The references left on a core object (read by taking one and giving it back).
int referencesOf(CoreObject* core) {
    karvocore_incrementReferenceCount(core);
    return karvocore_decrementReferenceCount(core);
}

class CoreObjectMap : public Embedded {
protected:
    void SetUp() override { run("import vorn, vornsdk\n"); }
};

TEST_F(CoreObjectMap, AListMetAgainIsTheSameWrapper) {
    run("wrapped = vorn.VORNList().add(5)\n");
    Ref wrapped = eval("wrapped");
    auto* core = static_cast<CoreObject*>(PyLong_AsVoidPtr(eval("wrapped._handle").get()));
    EXPECT_EQ(vornsdk::coreobjectmap_find(core), wrapped.get());
    Value asValue(Variable::new_vornlist(core));
    Ref again(vornsdk::variable_to_pyobject(asValue.get()));
    EXPECT_EQ(again.get(), wrapped.get());
}

TEST_F(CoreObjectMap, AnUnknownListGetsOneCompanionWrapper) {
    CoreObject* core = newCoreList();
    std::size_t entries = vornsdk::coreobjectmap_size();
    {
        Value asValue(Variable::new_vornlist(core));
        Ref first(vornsdk::variable_to_pyobject(asValue.get()));
        ASSERT_TRUE(first) << takeError();
        EXPECT_EQ(typeName(first.get()), "vorn.VORNList");
        Ref second(vornsdk::variable_to_pyobject(asValue.get()));
        EXPECT_EQ(second.get(), first.get());
        EXPECT_EQ(vornsdk::coreobjectmap_size(), entries + 1);  // the placeholder's entry went
        EXPECT_EQ(referencesOf(core), 3);  // ours, the value's, the wrapper's
    }
    EXPECT_EQ(vornsdk::coreobjectmap_size(), entries);
    EXPECT_EQ(vornsdk::coreobjectmap_find(core), nullptr);
    EXPECT_EQ(karvocore_deleteObject(core), 0);
}

TEST_F(CoreObjectMap, ConnectionsGetOneCompanionWrapperAndNullIsNone) {
    Ref none(vornsdk::coreobjectmap_get_python_connection(nullptr));
    EXPECT_EQ(none.get(), Py_None);
    // Any core object serves as the stand-in of a connection here.
    CoreObject* core = newCoreList();
    {
        Ref first(vornsdk::coreobjectmap_get_python_connection(core));
        ASSERT_TRUE(first) << takeError();
        EXPECT_EQ(typeName(first.get()), "vorn.VORNConnection");
        Ref handle(PyObject_GetAttrString(first.get(), "_handle"));
        EXPECT_EQ(PyLong_AsVoidPtr(handle.get()), core);
        Ref second(vornsdk::coreobjectmap_get_python_connection(core));
        EXPECT_EQ(second.get(), first.get());
        EXPECT_EQ(referencesOf(core), 2);
    }
    EXPECT_EQ(vornsdk::coreobjectmap_find(core), nullptr);
    EXPECT_EQ(karvocore_deleteObject(core), 0);
}

TEST_F(CoreObjectMap, ABoundCompanionIsNotSilentlyRebound) {
    CoreObject* earlier = newCoreList();
    CoreObject* later = newCoreList();
    Ref bound(vornsdk::coreobjectmap_get_python_connection(earlier));
    ASSERT_TRUE(bound);
    // A companion class whose construction hands out an object that is bound already.
    PyDict_SetItemString(globalsDict(), "_bound", bound.get());
    run("_saved = vorn.VORNConnection\nvorn.VORNConnection = lambda: _bound\n");
    Ref rebound(vornsdk::coreobjectmap_get_python_connection(later));
    run("vorn.VORNConnection = _saved\ndel _bound\n");
    ASSERT_EQ(rebound.get(), bound.get()) << takeError();
    // The earlier binding went with its entry and its reference; nothing points at it.
    EXPECT_EQ(vornsdk::coreobjectmap_find(earlier), nullptr);
    EXPECT_EQ(vornsdk::coreobjectmap_find(later), bound.get());
    EXPECT_EQ(referencesOf(earlier), 1);
    bound = Ref();
    rebound = Ref();
    EXPECT_EQ(vornsdk::coreobjectmap_find(later), nullptr);
    EXPECT_EQ(karvocore_deleteObject(earlier), 0);
    EXPECT_EQ(karvocore_deleteObject(later), 0);
}

TEST_F(CoreObjectMap, ACompanionOfTheWrongTypeIsRefusedAndLeavesNoEntry) {
    CoreObject* core = newCoreList();
    std::size_t entries = vornsdk::coreobjectmap_size();
    run("_saved = vorn.VORNList\nvorn.VORNList = lambda: object()\n");
    Value asValue(Variable::new_vornlist(core));
    Ref refused(vornsdk::variable_to_pyobject(asValue.get()));
    std::string error = takeError();
    run("vorn.VORNList = _saved\n_saved = vorn.VORNConnection\nvorn.VORNConnection = lambda: 1 / 0\n");
    Ref failed(vornsdk::coreobjectmap_get_python_connection(core));
    std::string failure = takeError();
    run("vorn.VORNConnection = _saved\n");
    EXPECT_FALSE(refused);
    EXPECT_EQ(error, "TypeError: vorn.VORNList() gave a object, not a vornsdk.VORNList");
    EXPECT_FALSE(failed);
    EXPECT_EQ(failure, "ZeroDivisionError: division by zero");
    EXPECT_EQ(vornsdk::coreobjectmap_size(), entries);
    asValue.reset();
    EXPECT_EQ(karvocore_deleteObject(core), 0);
}

TEST_F(Embedded, TheBracketReleasesTheInterpreterAndTakesItBack) {
    PyThreadState* mine = PyThreadState_Get();
    bool heldInside = true;
    vornsdk::coreCall([&] { heldInside = PyGILState_Check() != 0; });
    EXPECT_FALSE(heldInside);
    EXPECT_EQ(PyThreadState_Get(), mine);
    EXPECT_EQ(vornsdk::savedThreadState, mine);
    // Another Python thread runs while this one is inside the core.
    run("import threading\nran = threading.Event()\nthreading.Thread(target=ran.set).start()\n");
    bool ranMeanwhile = vornsdk::coreCall([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
    });
    EXPECT_TRUE(ranMeanwhile);
    Ref ran = eval("ran.is_set()");
    EXPECT_EQ(ran.get(), Py_True);
}

TEST_F(Embedded, ACallbackOnTheSameThreadReentersTheListAndTheBracket) {
    // What a server request that arrives during a core call does: on the same thread, take
    // the interpreter back from the saved state, call Python (which calls the core on the same
    // list again), save the state again and return into the core.
    run("import vorn\nshared = vorn.VORNList().add(1)\n");
    Ref shared = eval("shared");
    std::recursive_mutex* lock = vornsdk::vornlistLock(shared.get());
    ASSERT_NE(lock, nullptr);
    long long countInside = -1;
    vornsdk::coreCallLocked(*lock, [&] {
        PyEval_RestoreThread(vornsdk::savedThreadState);
        {
            Ref added(PyObject_CallMethod(shared.get(), "add", "i", 2));
            Ref n(added ? PyObject_CallMethod(shared.get(), "count", nullptr) : nullptr);
            countInside = n ? PyLong_AsLongLong(n.get()) : -2;
        }
        vornsdk::savedThreadState = PyEval_SaveThread();
    });
    EXPECT_EQ(countInside, 2);
    Ref after = eval("shared.count()");
    EXPECT_EQ(PyLong_AsLong(after.get()), 2);
}

TEST_F(Embedded, ThreadsThatCallTheCoreTogetherEachGetTheirOwnStateBack) {
    // Python threads in and out of the core at once, each checking that it came back as itself.
    run("import threading, vorn\n"
        "def work(results, i):\n"
        "    me = threading.get_ident()\n"
        "    lst = vorn.VORNList()\n"
        "    for n in range(2000):\n"
        "        lst.add(n)\n"
        "        assert threading.get_ident() == me\n"
        "    results[i] = lst.count()\n"
        "results = [0] * 8\n"
        "threads = [threading.Thread(target=work, args=(results, i)) for i in range(8)]\n"
        "[t.start() for t in threads]\n"
        "[t.join() for t in threads]\n");
    Ref results = eval("results == [2000] * 8");
    EXPECT_EQ(results.get(), Py_True);
}

TEST_F(Embedded, TheBracketCostsLittleMoreThanTheInterpreterLockItself) {
#ifdef VORN_SANITIZE
    GTEST_SKIP() << "timings mean nothing under the sanitizers";
#endif
    constexpr int calls = 200000;
    // The least of a few rounds of each, so that a busy machine does not decide.
    auto perCall = [](auto&& body) {
        double best = 1e18;
        for (int round = 0; round < 5; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i) body();
            best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls);
        }
        return best;
    };
    double bare = perCall([] {
        PyThreadState* state = PyEval_SaveThread();
        karvocore_getMajorVersion();
        PyEval_RestoreThread(state);
    });
    double bracket = perCall([] { vornsdk::coreCall([] { return karvocore_getMajorVersion(); }); });
    std::printf("interpreter lock released and taken: %.1f ns; the core-call bracket: %.1f ns\n", bare, bracket);
    // Only what the bracket adds is ours; this catches one that blocks or allocates heavily.
    EXPECT_LT(bracket - bare, 500.0);
}

TEST_F(Embedded, StartUpGivesTheConstantsAndTheTenTypes) {
    run("import vornsdk\n");
    struct Row {
        char const* name;
        int value;
    };
    Row const rows[] = {{"NONE", 0},    {"BOOL", 1},     {"BYTES", 2},   {"INTEGER", 3},  {"DOUBLE", 4},
                        {"DECIMAL", 5}, {"STRING", 6},   {"VORNLIST", 7}, {"VARIANT", 8}, {"DATE", 19},
                        {"TIME", 20},   {"DATETIME", 18}, {"TUPLE", 17}};
    for (Row const& row : rows) {
        Ref value = eval(std::string("vornsdk.Constant.MetaType_") + row.name);
        EXPECT_EQ(PyLong_AsLong(value.get()), row.value) << row.name;
    }
    Ref names = eval("sorted(n for n in vars(vornsdk.Constant) if n.startswith('MetaType_'))");
    EXPECT_EQ(PyList_GET_SIZE(names.get()), 13);
    // The options that initialize switched on.
    for (int option : {0, 2}) {
        Value on(karvocore_getCoreOption(option));
        EXPECT_TRUE(on->as_bool()) << option;
    }
}

} // namespace
} // namespace binding_test
