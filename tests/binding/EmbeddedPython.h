#pragma once

// One interpreter per test program, with vornsdk built in and the companion package from
// the source tree; helpers to run Python text and look at Python objects.

#include <gtest/gtest.h>

#include <string>

#include "Binding.h"

extern "C" PyObject* PyInit_vornsdk();

namespace binding_test {

using vornsdk::Value;
using karvo::Variable;
using karvo::CoreObject;

// A strong reference, given back when it goes.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline PyObject* globalsDict() {
    static PyObject* globals = [] {
        PyObject* main = PyImport_AddModule("__main__");
        return PyModule_GetDict(main);
    }();
    return globals;
}

// The text of the pending Python error (cleared), or "" without one.
inline std::string takeError() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (value != nullptr) {
        Ref s(PyObject_Str(value));
        if (s) text += std::string(": ") + PyUnicode_AsUTF8(s.get());
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return text;
}

// Runs statements in __main__; fails the test with the Python error.
inline void run(std::string const& code) {
    Ref result(PyRun_String(code.c_str(), Py_file_input, globalsDict(), globalsDict()));
    ASSERT_TRUE(result) << code << "\n" << takeError();
}

// The value of an expression in __main__ (a new reference), null with the test failed.
inline Ref eval(std::string const& expression) {
    Ref result(PyRun_String(expression.c_str(), Py_eval_input, globalsDict(), globalsDict()));
    EXPECT_TRUE(result) << expression << "\n" << takeError();
    return result;
}

inline std::string repr(PyObject* object) {
    Ref text(PyObject_Repr(object));
    return text ? PyUnicode_AsUTF8(text.get()) : "<repr failed: " + takeError() + ">";
}

// "module.Name" of a class, the bare name for built-in classes.
inline std::string qualifiedName(PyObject* cls) {
    Ref module(PyObject_GetAttrString(cls, "__module__"));
    Ref name(PyObject_GetAttrString(cls, "__qualname__"));
    if (!module || !name) return "<" + takeError() + ">";
    std::string m = PyUnicode_AsUTF8(module.get());
    std::string n = PyUnicode_AsUTF8(name.get());
    return m == "builtins" ? n : m + "." + n;
}

inline std::string typeName(PyObject* object) { return qualifiedName(reinterpret_cast<PyObject*>(Py_TYPE(object))); }

class Embedded : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (Py_IsInitialized()) return;
        PyImport_AppendInittab("vornsdk", PyInit_vornsdk);
        Py_InitializeEx(0);
        std::string path = std::string("import sys\nsys.path.insert(0, '") + VORN_PACKAGE_DIR + "')\nimport vorn\n";
        Ref ok(PyRun_String(path.c_str(), Py_file_input, globalsDict(), globalsDict()));
        if (!ok) {
            PyErr_Print();
            std::abort();
        }

    }

protected:
    void TearDown() override { EXPECT_EQ(takeError(), "") << "an error was left pending"; }
};

} // namespace binding_test
