#pragma once

// A fixture whose test suite shares one set of test certificates, made once for the suite
// rather than once a case.

#include <gtest/gtest.h>

#include "TestCertificates.h"

namespace vorn_test {

class CertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static const TestCertificates& certs() { return *certs_; }

private:
    static inline TestCertificates* certs_ = nullptr;
};

} // namespace vorn_test
