/*
 * Constructing the object runs a shell script that receives a fresh folder and a passphrase; the
 * accessors then only join that folder with fixed file names. None checks that the file exists,
 * and the paths are of use only while the object lives.
 */
#pragma once

// Test certificates made at test time by tests/support/make_test_certs.sh in a
// private temporary folder that is removed again with the object.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorn_test {

class TestCertificates {
 public:
  static constexpr const char* PASSPHRASE = "vorn-test-passphrase";

  TestCertificates() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/vorn-certs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Single quotes keep a path with spaces one shell word; a quote inside a value would end it
    // early.
    const std::string command = std::string("bash '") + VORN_SOURCE_DIR + "/tests/support/make_test_certs.sh' '" +
                                dir_ + "' '" + PASSPHRASE + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_test_certs.sh failed");
  }
  ~TestCertificates() {
    // With an error code remove_all reports failure without a filesystem_error, which would
    // terminate the program if it left the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy's destructor would remove the folder the original still uses.
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string ca() const { return path("ca.pem"); }
  std::string otherCa() const { return path("other-ca.pem"); }
  std::string serverCert() const { return path("server.pem"); }
  std::string serverKey() const { return path("server.key"); }
  std::string serverEncryptedKey() const { return path("server-encrypted.key"); }
  std::string otherCert() const { return path("other.pem"); }
  std::string otherKey() const { return path("other.key"); }
  std::string clientCert() const { return path("client.pem"); }
  std::string clientKey() const { return path("client.key"); }

 private:
  std::string dir_;
};

}  // namespace vorn_test
