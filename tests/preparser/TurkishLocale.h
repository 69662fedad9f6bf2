#pragma once

// A fixture that switches the process to a Turkish locale, where the C library
// upper-cases "i" to a dotted capital I; built from the locales package's sources
// because Debian ships no compiled locales.

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <locale>
#include <string>

namespace preparser_test {

class TurkishLocale : public ::testing::Test {
protected:
    // The locale is built once for all tests of a suite; building takes seconds.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vorn-preparser-locale-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            problem = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        dir = pattern;
        std::string command = "localedef -c -i tr_TR -f UTF-8 " + dir + "/tr_TR.UTF-8 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            problem = "cannot run localedef";
            return;
        }
        std::string output;
        char buf[256];
        while (fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
        pclose(pipe);
        if (!std::filesystem::exists(dir + "/tr_TR.UTF-8/LC_CTYPE"))
            problem = "localedef could not build tr_TR.UTF-8 (is the locales package installed?):\n" + output;
    }

    static void TearDownTestSuite() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
        dir.clear();
        problem.clear();
    }

    void SetUp() override {
        ASSERT_TRUE(problem.empty()) << problem;
        setenv("LOCPATH", dir.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "setlocale refused the built locale";
        ASSERT_EQ(std::towupper(L'i'), 0x130) << "the locale did not switch";
    }

    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
    }

    static inline std::string dir;
    static inline std::string problem;
};

} // namespace preparser_test
