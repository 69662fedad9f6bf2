// Error state, settings and the library's trace.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "vornconnect_test_support.h"

using namespace vc_test;

namespace {

TEST(VornconnectErrorState, CodeWithoutHandleIsMinusOneWhenNothingWasRecorded) {
  // An invalid level clears the state and records nothing.
  EXPECT_EQ(VORNconnectToHostPort("127.0.0.1", "1", nullptr, 12, nullptr), nullptr);
  // -1 says that no error number is on record, not that asking for it failed.
  EXPECT_EQ(VORNconnectGetErrorCode(nullptr), -1);
  EXPECT_EQ(errorText(), "");
}

// Errors that occur before a connection exists are kept for the thread, joined by line feeds. The
// first error recorded with a handle takes them over, so the history of an attempt ends up with
// its connection.
TEST(VornconnectErrorState, TextsWithoutConnectionAccumulateAndMoveIntoTheNextConnection) {
  clearLibraryError();
  VORNconnectHandle* handle = vornconnect::newHandle();
  ASSERT_NE(handle, nullptr);
  AppendError("first", 0, nullptr);
  AppendError("second", 0, nullptr);
  EXPECT_EQ(errorText(), "first\nsecond");
  // A handle without its own text shows the thread's text.
  EXPECT_EQ(errorText(handle), "first\nsecond");

  AppendError("third", 0, handle);
  // The thread's two texts went in front of the new one, and the thread's own text is empty
  // afterwards.
  EXPECT_EQ(errorText(handle), "first\nsecond\nthird");
  EXPECT_EQ(errorText(), "");

  AppendError("fourth", EPIPE, handle);
  // With an error number the expected text starts afresh: the three earlier lines are gone and the
  // reason follows on its own line.
  EXPECT_EQ(errorText(handle), "fourth\nReason: (32) Broken pipe");
  // The number is also kept outside the handle, in the state that a query without a handle reads.
  EXPECT_EQ(dwConnectionError, EPIPE);
  EXPECT_EQ(VORNconnectClose(handle), 1);
}

// A number the system has no message for still gets its reason line, while 0 adds none. A null
// text is replaced by the default.
TEST(VornconnectErrorState, ReasonOfAnUnknownNumberAndDefaultText) {
  clearLibraryError();
  AppendError("x", 99999, nullptr);
  EXPECT_EQ(errorText(), "x\nReason: (99999) unknown error");
  clearLibraryError();
  AppendError(nullptr, 0, nullptr);
  EXPECT_EQ(errorText(), "VORNconnect library error");
}

// 3000 characters and the 4 of "tail" make 3004, enough to fill an array of up to 3005 bytes. If
// the array is made larger than that, this text has to grow with it.
TEST(VornconnectErrorState, AppendStopsAtTheEndOfTheText) {
  clearLibraryError();
  const std::string long_text(3000, 'a');
  append(long_text.c_str(), "tail");
  EXPECT_EQ(std::strlen(VORNconnectErrorArray), sizeof VORNconnectErrorArray - 1);
}

TEST(VornconnectErrorState, EachThreadHasItsOwnTextAndCode) {
  clearLibraryError();
  AppendError("main thread", 0, nullptr);
  std::string seen[2];
  // Each worker writes just its own element of both arrays, and the main thread reads them after
  // the joins, so no lock is needed.
  int codes[2] = {};
  std::thread workers[2];
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop goes on changing it while the worker runs.
    workers[i] = std::thread([i, &seen, &codes] {
      seen[i] = errorText();  // a new thread starts empty
      AppendError(i == 0 ? "worker zero" : "worker one", i == 0 ? EPIPE : ECONNRESET, nullptr);
      seen[i] += "|" + errorText();
      codes[i] = VORNconnectGetErrorCode(nullptr);
    });
  }
  for (auto& worker : workers) worker.join();
  // Nothing stands before the bar, so the worker did not see "main thread", which was recorded
  // before it started.
  EXPECT_EQ(seen[0], "|worker zero\nReason: (32) Broken pipe");
  EXPECT_EQ(seen[1], "|worker one\nReason: (104) Connection reset by peer");
  EXPECT_EQ(codes[0], EPIPE);
  EXPECT_EQ(codes[1], ECONNRESET);
  EXPECT_EQ(errorText(), "main thread");
}

// The result counts the terminator: the version has 15 characters, so 16 bytes are written and
// buffer[16] keeps its fill. With null the call just tells the size needed.
TEST(VornconnectSettings, VersionText) {
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(VORNconnectGetVersion(buffer), 16);
  EXPECT_STREQ(buffer, "2026.3.0L.147.0");
  EXPECT_EQ(buffer[16], 'x');
  EXPECT_EQ(VORNconnectGetVersion(nullptr), 16);
}

// -1 asks for the current size without changing it, as the repeated call shows. The last call puts
// the original back, since the setting outlives the test.
TEST(VornconnectSettings, BufferSizesReturnThePreviousValue) {
  for (auto set : {VORNconnectSetRcvBufSize, VORNconnectSetSndBufSize}) {
    const int original = set(-1);
    EXPECT_EQ(set(-1), original);
    EXPECT_EQ(set(65536), original);
    EXPECT_EQ(set(-1), 65536);
    EXPECT_EQ(set(original), 65536);
  }
}

// Version 12 is refused and leaves 11 in place, and 10 is accepted. The version goes back to 11
// and the path to null for the tests that follow.
TEST(VornconnectSettings, StoredLibrarySettings) {
  EXPECT_EQ(VORNconnectSetLibVersion(12), 0);
  EXPECT_EQ(VORNconnectLibVersion, 11);
  EXPECT_EQ(VORNconnectSetLibVersion(10), 1);
  EXPECT_EQ(VORNconnectLibVersion, 10);
  EXPECT_EQ(VORNconnectSetLibVersion(11), 1);
  EXPECT_EQ(VORNconnectSetLibPath("/opt/vorn"), 1);
  EXPECT_STREQ(VORNconnectLibPath, "/opt/vorn");
  EXPECT_EQ(VORNconnectSetLibPath(nullptr), 0);
  EXPECT_EQ(VORNconnectLibPath, nullptr);
  EXPECT_EQ(VORNconnectSetLibExtension(".so"), 1);
  EXPECT_EQ(VORNconnectSetLibExtension(nullptr), 0);
}

// The binding is used up by the first socket that takes it. Later sockets get a port from the
// system as usual, and LocalBindingPort is null again.
TEST(VornconnectSettings, LocalBindingAppliesToOneSocketOnly) {
  ASSERT_EQ(VORNconnectSetLocalBindings(nullptr, "0"), 1);
  const int first = socket(AF_INET, SOCK_STREAM, 0);
  const int second = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(vornconnect::s_bindto(first, AF_INET), 0);
  EXPECT_GT(localPort(first), 0);  // bound: loopback, a port from the system
  EXPECT_EQ(vornconnect::s_bindto(second, AF_INET), 0);
  EXPECT_EQ(localPort(second), 0);  // not bound
  EXPECT_EQ(LocalBindingPort, nullptr);
  close(first);
  close(second);
}

// A listener is there and reachable, so the connect can fail only because of the local address.
TEST(VornconnectSettings, UnresolvableLocalBindingFailsTheConnect) {
  VORNconnectHandle* listener = VORNconnectListen("127.0.0.1", "0", 0, nullptr, 5);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(VORNconnectSetLocalBindings("no such host!", "0"), 1);
  EXPECT_EQ(VORNconnectToHostPort("127.0.0.1", listenerPort(listener).c_str(), nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(errorText().rfind("Unable to translate local binding address:  ", 0), 0u) << errorText();
  // The binding is used up even when it fails, so it does not spoil the next connect.
  EXPECT_EQ(LocalBindingAddress, nullptr);
  VORNconnectCloseListener(listener);
}

// hexout writes one line of 16 bytes and returns the offset for the next. For 20 bytes the offsets
// are 0, 16 and 32, so the loop ends beyond the length and not exactly at it.
TEST(VornconnectTrace, HexDumpLines) {
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>("ABCDEFGHIJKLMNOPQRST"[i]);
  // A byte below 0x10 is padded with a blank instead of a zero, and shows as a dot in the text
  // column.
  bytes[3] = 0x01;
  bytes[17] = 0xff;
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  int offset = 0;
  while (offset < 20) offset = vornconnect::hexout(offset, bytes, 20, out);
  EXPECT_EQ(offset, 32);
  rewind(out);
  char text[512] = "";
  const size_t n = fread(text, 1, sizeof text - 1, out);
  fclose(out);
  text[n] = '\0';
  EXPECT_EQ(std::string(text),
            "   0: 41 42 43  1 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   ABC.EFGHIJKLMNOP\n"
            "  10: 51 ff 53 54" +
                std::string(12 * 3, ' ') + "   Q.ST" + std::string(12, ' ') + "\n");
}

// The level is a lower bound: with 4, entries of level 4 and 5 are written and those of level 3
// are dropped. opcomprintf takes no level and counts as 5.
TEST(VornconnectTrace, LevelDecidesWhatReachesTheFile) {
  TraceCapture trace(4);
  vornconnect_tracelog(3, "below the level %d\n", 3);
  vornconnect_tracelog(5, "at level %d\n", 5);
  opcomprintf(0, 0, "opcomprintf %s\n", "is level 5");
  opcom("opcom at %d\n", 4, 4);
  LOG_opcom(0, "LOG_opcom level %d, %s\n", 4, "then the rest");
  const std::string text = trace.text();
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  EXPECT_EQ(text.find("VORNconnectSetTraceFile("), std::string::npos) << "a level-3 entry";
  // The entry starts on a new line with the process number, and the message follows after a colon
  // and two blanks.
  const std::string prefix = "\npid = " + std::to_string(getpid()) + ", ";
  EXPECT_NE(text.find(prefix), std::string::npos);
  for (const char* line : {":  at level 5\n", ":  opcomprintf is level 5\n", ":  opcom at 4\n",
                           ":  LOG_opcom level 4, then the rest\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
}

TEST(VornconnectTrace, ApplicationStreamHasItsOwnLevel) {
  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  VORNconnectSetTraceFilePtr(stream, 3);
  vornconnect_tracelog(2, "too low\n");
  vornconnect_tracelog(3, "stream entry %d\n", 3);
  vornconnect_tracelog2("tls entry\n");  // the TLS trace reaches the stream below level 2 only
  // The stream is detached before it is read and closed, so the library cannot write to it any
  // more.
  VORNconnectSetTraceFilePtr(nullptr, 99);
  rewind(stream);
  char text[1024] = "";
  text[fread(text, 1, sizeof text - 1, stream)] = '\0';
  fclose(stream);
  EXPECT_NE(std::strstr(text, ":  stream entry 3\n"), nullptr) << text;
  EXPECT_EQ(std::strstr(text, "too low"), nullptr);
  EXPECT_EQ(std::strstr(text, "tls entry"), nullptr);
}

TEST(VornconnectTrace, NoTraceTakesNoLock) {
  // Nothing to trace to: connects, sends, receives and every trace writer must go by
  // without the trace lock, which is held here meanwhile.
  VORNconnectTraceFileChecked = 1;
  ASSERT_EQ(VORNconnectTraceFile, nullptr);
  ASSERT_EQ(ApplicationTraceFp, nullptr);
  // One end becomes the library's connection, the other is played by the test itself, so a whole
  // round trip fits in a single thread.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Held by the main thread while the calls run elsewhere, so a call that wants the lock stops and
  // done stays false.
  std::unique_lock<std::mutex> held(vornconnect::traceMutex());
  std::atomic<bool> done{false};
  std::thread calls([&] {
    vornconnect_tracelog(5, "entry %d\n", 5);
    vornconnect_tracelog2("tls entry");
    LOG_opcom(0, "LOG_opcom %d\n", 5);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    vornconnect::vornconnect_trace_data(4, bytes);
    VORNconnectToHostPort("127.0.0.1", closedPort().c_str(), nullptr, 0, nullptr);
    VORNconnectHandle* handle = VORNconnectInitContext(pair[0], nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    struct timeval limit = seconds(5);
    char echo[4];
    if (handle != nullptr && VORNconnectSend(handle, "ping", 4, &limit) == 1 && read(pair[1], echo, 4) == 4 &&
        write(pair[1], echo, 4) == 4)
      VORNconnectRecv(handle, echo, 4, &limit);
    VORNconnectClose(handle);
    done = true;
  });
  // Polls for up to 500 times 10 milliseconds, about 5 seconds, rather than joining, which would
  // hang for good if a call did wait for the lock.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Saved before the lock is released. After that a blocked call would finish as well and done
  // would be true either way.
  const bool withoutLock = done;
  held.unlock();
  calls.join();
  close(pair[1]);
  EXPECT_TRUE(withoutLock) << "a call waited for the trace lock";
}

class VornconnectTraceEnvironment : public ::testing::Test {
 protected:
  // Puts the trace back to its state before first use, so that the next entry reads the
  // environment again.
  void SetUp() override {
    std::free(VORNconnectTraceFile);
    VORNconnectTraceFile = nullptr;
    VORNconnectTraceFileChecked = 0;
  }
  // Leaves the environment marked as read and the level at 2, so that later tests neither look at
  // the variables nor keep a level set here.
  void TearDown() override {
    unsetenv("TQR_vornconnect_tracefile");
    unsetenv("TQR_vornconnect_tracelevel");
    std::free(VORNconnectTraceFile);
    VORNconnectTraceFile = nullptr;
    VORNconnectTraceFileChecked = 1;
    VORNconnectSetTQRTracefileLogLevel(2);
  }
  TempDir dir_;
};

TEST_F(VornconnectTraceEnvironment, FirstEntryReadsTheVariablesAndWritesTheBanner) {
  const std::string file = dir_.path("env.log");
  setenv("TQR_vornconnect_tracefile", file.c_str(), 1);
  setenv("TQR_vornconnect_tracelevel", "1", 1);
  // The variables are read by the first entry and not when they are set, so both have to be in
  // place before this call.
  vornconnect_tracelog(1, "first entry %d\n", 1);
  EXPECT_EQ(TQRTracefileLogLevel, 1);
  const std::string text = readFile(file);
  EXPECT_EQ(text.rfind("Version: Pellomar VORN 2026.3.0L.147.0\nTQR Trace log level = 1\n", 0), 0u) << text;
  EXPECT_NE(text.find(":  first entry 1\n"), std::string::npos) << text;
}

// The first call that could trace reads the environment, and a file named there takes precedence.
// The call is itself traced there with its arguments, and the file it asked for is not created.
TEST_F(VornconnectTraceEnvironment, VariablesWinOverTheFirstSetTraceFile) {
  const std::string fromEnvironment = dir_.path("env.log");
  const std::string given = dir_.path("given.log");
  setenv("TQR_vornconnect_tracefile", fromEnvironment.c_str(), 1);
  VORNconnectSetTraceFile(given.c_str(), 3);
  EXPECT_NE(readFile(fromEnvironment).find("VORNconnectSetTraceFile(" + given + ",3)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(given));
}

// A trace switched on from the environment alone: the entry lines of a login
// are there, its password is not, nor the bytes of a send marked not to be dumped.
TEST_F(VornconnectTraceEnvironment, LoginEntriesWithoutTheirSecrets) {
  const std::string file = dir_.path("env.log");
  setenv("TQR_vornconnect_tracefile", file.c_str(), 1);
  setenv("TQR_vornconnect_tracelevel", "1", 1);
  const std::string password = "env-trace-password-42";
  const std::string login = "LOGIN-BYTES-env-trace";
  VORNconnectHandle* listener = VORNconnectListen("127.0.0.1", "0", 0, nullptr, 5);
  ASSERT_NE(listener, nullptr);
  {
    // Both sides run in one process and share its trace, so the receiving side sets the no-dump
    // mode too. Otherwise its receive could show the bytes that the sender kept out.
    ServerThread server(listener, [&login](VORNconnectHandle* connection) {
      std::string in(login.size(), '\0');
      struct timeval limit = seconds(5);
      VORNconnectSetMode(connection, VORNCONNECT_MODE_NO_DUMP);
      VORNconnectRecv(connection, in.data(), static_cast<int>(in.size()), &limit);
    });
    struct timeval limit = seconds(5);
    VORNconnectHandle* handle = VORNconnectLoginToHostPort("127.0.0.1", listenerPort(listener).c_str(), &limit, 0,
                                                           "someone", password.c_str(), nullptr, nullptr);
    ASSERT_NE(handle, nullptr) << errorText();
    VORNconnectSetMode(handle, VORNCONNECT_MODE_NO_DUMP);
    EXPECT_EQ(VORNconnectSend(handle, login.data(), static_cast<int>(login.size()), &limit), 1);
    VORNconnectClose(handle);
  }
  VORNconnectCloseListener(listener);
  // Without definitions this login must fail, but its entry line is still written and must hide
  // the password as well.
  unsetenv("TQR_ServerDefinitions");
  EXPECT_EQ(VORNconnectLoginToServer("db", nullptr, "someone", password.c_str(), nullptr), nullptr);

  const std::string text = readFile(file);
  EXPECT_EQ(text.rfind("Version: Pellomar VORN 2026.3.0L.147.0\nTQR Trace log level = 1\n", 0), 0u) << text;
  // The word "present" stands where the password would be, so the trace tells that one was given.
  for (const char* line : {"VORNconnectListen(127.0.0.1,0,0,no principal)\n",
                           ",0,someone,present,no authority,no principal)\n", "VORNconnectSend(",
                           "VORNconnectLoginToServer(db,0,someone,present,no authority)\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
  // The first 12 characters suffice, so a value cut short in the trace is caught as well.
  for (const std::string& secret : {password, login})
    EXPECT_EQ(text.find(secret.substr(0, 12)), std::string::npos) << secret << " in " << text;
  // These are the bytes of "LOGIN-" as a hex dump would show them, which the text search above
  // would not find.
  EXPECT_EQ(text.find("4c 4f 47 49 4e 2d"), std::string::npos) << "the marked send was dumped";
}

// The level variable is taken over on its own, but without a file name there is nowhere to write,
// and no default file is opened.
TEST_F(VornconnectTraceEnvironment, LevelAloneWritesNoFile) {
  setenv("TQR_vornconnect_tracelevel", "4", 1);
  vornconnect_tracelog(5, "nowhere\n");
  EXPECT_EQ(TQRTracefileLogLevel, 4);
  EXPECT_EQ(VORNconnectTraceFile, nullptr);
}

}  // namespace
