#pragma once

// Shared by the Kerberos tests: the program's realm, a fixture that needs it,
// and a client connect to a test peer.

#include <string>

#include "KerberosPeer.h"
#include "KerberosRealm.h"
#include "vornconnect_test_support.h"

namespace vc_test {

using vorn_test::KerberosPeer;
using vorn_test::KerberosRealm;
using vorn_test::PeerMessage;

class KerberosFixture : public ::testing::Test {
 protected:
  static KerberosRealm& realm() { return KerberosRealm::instance(); }

  void SetUp() override {
    ASSERT_TRUE(realm().ok()) << realm().failure();
    clearLibraryError();
  }

  // A Kerberos connect to `peer` as the realm's user with its password.
  static VORNconnectHandle* login(const KerberosPeer& peer, int level, const char* principal = nullptr,
                                  double waitSeconds = 10) {
    struct timeval limit = seconds(waitSeconds);
    return VORNconnectLoginToHostPort("127.0.0.1", peer.port().c_str(), &limit, level, realm().user().c_str(),
                                      realm().password().c_str(), nullptr, principal);
  }

  static std::string preamble(int level) {
    return std::string("\x00\x00\x7f\x01", 4) + static_cast<char>(level);
  }
};

}  // namespace vc_test
