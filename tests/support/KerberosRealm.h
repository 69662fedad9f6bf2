#pragma once

// A throw-away Kerberos realm for one test program: its own database, a user
// and two service principals, keytabs and a KDC on a free loopback port, all
// under one temporary folder. The Kerberos variables of the process point
// there, so nothing reads /etc/krb5.conf or writes outside the folder. The
// realm starts on first use and stops (by process id) when the program ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

// Runs a program with its output in `log`; killed after `limitSeconds`.
// Returns the exit status, or -1 when it could not run or was killed.
inline int runProgram(const std::vector<std::string>& argv, const std::string& log, double limitSeconds) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  if (in >= 0) close(in);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KerberosRealm {
 public:
  // The program's realm, started on the first call.
  static KerberosRealm& instance() {
    static KerberosRealm* realm = new KerberosRealm();
    started() = true;
    return *realm;
  }
  static bool& started() {
    static bool flag = false;
    return flag;
  }

  bool ok() const { return failure_.empty(); }
  // What went wrong while the realm was built, with the tools' output.
  const std::string& failure() const { return failure_; }

  const std::string& realm() const { return realm_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string userPrincipal() const { return user_ + "@" + realm_; }
  // The service the library asks for when it is given none, and a second one.
  std::string defaultService() const { return "dravo"; }
  std::string namedService() const { return "vorn/db.test"; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& kdcPort() const { return port_; }

  // A credential cache for the user (kinit from the user's keytab), or none.
  bool kinit() const {
    return runProgram({"/usr/bin/kinit", "-k", "-t", path("user.keytab"), userPrincipal()}, path("tools.log"), 20) ==
           0;
  }
  void kdestroy() const {
    std::error_code ignored;
    std::filesystem::remove(path("ccache"), ignored);
  }

  void stop() {
    stopKdc();
    if (reservation_ >= 0) close(reservation_);
    reservation_ = -1;
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

 private:
  KerberosRealm() {
    char pattern[] = "/tmp/vornconnect-krb5-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      failure_ = "cannot create a temporary folder";
      return;
    }
    dir_ = pattern;
    // One realm name per process: a request that ever reached another
    // program's KDC would fail loudly instead of passing by chance.
    realm_ = "VORN" + std::to_string(getpid()) + ".TEST";
    password_ = "Pw-" + randomText(16);
    build();
  }

  static std::string randomText(int n) {
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::string text;
    for (int i = 0; i < n; ++i) text += letters[device() % (sizeof letters - 1)];
    return text;
  }

  void fail(const std::string& what) {
    std::ostringstream text;
    text << what << "\n";
    for (const char* log : {"tools.log", "kdc.out", "kdc.log"}) {
      std::ifstream in(path(log));
      if (in) text << "---- " << log << "\n" << in.rdbuf() << "\n";
    }
    failure_ = text.str();
  }

  // A loopback port that stays ours: the KDC binds with SO_REUSEPORT, so a
  // bound (not listening) socket of the same user keeps the number from every
  // other program without taking the KDC's connections.
  bool reservePort() {
    reservation_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reservation_ < 0) return false;
    const int one = 1;
    setsockopt(reservation_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(reservation_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) return false;
    socklen_t length = sizeof address;
    getsockname(reservation_, reinterpret_cast<struct sockaddr*>(&address), &length);
    port_ = std::to_string(ntohs(address.sin_port));
    return true;
  }

  void writeConfiguration() {
    std::ofstream(path("krb5.conf")) << "[libdefaults]\n"
                                     << "  default_realm = " << realm_ << "\n"
                                     << "  dns_lookup_kdc = false\n"
                                     << "  dns_lookup_realm = false\n"
                                     << "  dns_canonicalize_hostname = false\n"
                                     << "  rdns = false\n"
                                     << "  udp_preference_limit = 1\n"
                                     << "[realms]\n"
                                     << "  " << realm_ << " = {\n"
                                     << "    kdc = 127.0.0.1:" << port_ << "\n"
                                     << "  }\n";
    std::ofstream(path("kdc.conf")) << "[kdcdefaults]\n"
                                    << "  kdc_listen = 127.0.0.1:" << port_ << "\n"
                                    << "  kdc_tcp_listen = 127.0.0.1:" << port_ << "\n"
                                    << "[realms]\n"
                                    << "  " << realm_ << " = {\n"
                                    << "    database_name = " << path("principal") << "\n"
                                    << "    key_stash_file = " << path("stash") << "\n"
                                    << "    acl_file = " << path("kadm5.acl") << "\n"
                                    << "    kdc_listen = 127.0.0.1:" << port_ << "\n"
                                    << "    kdc_tcp_listen = 127.0.0.1:" << port_ << "\n"
                                    << "  }\n"
                                    << "[logging]\n"
                                    << "  kdc = FILE:" << path("kdc.log") << "\n"
                                    << "  admin_server = FILE:" << path("kadmin.log") << "\n"
                                    << "  default = FILE:" << path("krb5.log") << "\n";
    setenv("KRB5_CONFIG", path("krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", path("kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + path("ccache")).c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + path("service.keytab")).c_str(), 1);
    setenv("KRB5_CLIENT_KTNAME", ("FILE:" + path("no-client.keytab")).c_str(), 1);
    setenv("KRB5RCACHEDIR", dir_.c_str(), 1);
    unsetenv("KRB5_TRACE");
  }

  bool tool(const std::vector<std::string>& argv) {
    if (runProgram(argv, path("tools.log"), 30) == 0) return true;
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    for (size_t at; (at = line.find(password_)) != std::string::npos;) line.replace(at, password_.size(), "<password>");
    fail("failed: " + line);
    return false;
  }

  bool kadmin(const std::string& query) { return tool({"/usr/sbin/kadmin.local", "-r", realm_, "-q", query}); }

  void build() {
    if (!reservePort()) return fail("no free loopback port");
    writeConfiguration();
    if (!tool({"/usr/sbin/kdb5_util", "-r", realm_, "create", "-s", "-P", "M-" + randomText(16)})) return;
    if (!kadmin("addprinc -pw " + password_ + " " + user_)) return;
    if (!kadmin("addprinc -randkey " + defaultService())) return;
    if (!kadmin("addprinc -randkey " + namedService())) return;
    if (!kadmin("ktadd -k " + path("service.keytab") + " " + defaultService() + " " + namedService())) return;
    if (!kadmin("ktadd -k " + path("user.keytab") + " -norandkey " + user_)) return;
    if (startKdc()) return;
    // A KDC that does not share its port (no SO_REUSEPORT) cannot bind beside
    // the reservation: give the number up and try once more.
    stopKdc();
    close(reservation_);
    reservation_ = -1;
    failure_.clear();
    startKdc();
  }

  void stopKdc() {
    if (kdc_ <= 0) return;
    kill(kdc_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(kdc_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(kdc_, SIGKILL);
        waitpid(kdc_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kdc_ = -1;
  }

  bool startKdc() {
    const std::string program = "/usr/sbin/krb5kdc";
    std::vector<std::string> argv = {program, "-n", "-r", realm_};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int out = open(path("kdc.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    kdc_ = fork();
    if (kdc_ < 0) {
      fail("cannot start the KDC");
      return false;
    }
    if (kdc_ == 0) {
      // The KDC ends with this program, also when it is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execv(program.c_str(), args.data());
      _exit(127);
    }
    if (out >= 0) close(out);
    // Ready when it takes TCP connections; bounded, and a KDC that exits is
    // reported at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(kdc_, &status, WNOHANG) == kdc_) {
        kdc_ = -1;
        fail("the KDC exited at start");
        return false;
      }
      const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
      const bool up = connect(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
      close(probe);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail("the KDC did not start listening within 15 seconds");
    return false;
  }

  std::string dir_;
  std::string realm_;
  std::string user_ = "alice";
  std::string password_;
  std::string port_;
  std::string failure_;
  int reservation_ = -1;
  pid_t kdc_ = -1;
};

// Stops the realm, when one was started, as the program ends.
class KerberosRealmEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (KerberosRealm::started()) KerberosRealm::instance().stop();
  }
};

inline ::testing::Environment* const kerberosRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new KerberosRealmEnvironment);

}  // namespace vorn_test
