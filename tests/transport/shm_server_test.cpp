// A session with the test server that logs in over TCP and goes on over the server's
// shared-memory channel, through libtolvshm.so installed in the server folder's bin/.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "InStream.h"
#include "MessageTypes.h"
#include "OutStream.h"
#include "SharedMemorySocket.h"
#include "TestChannel.h"
#include "TransportTestSupport.h"
#include "Utilities.h"
#include "VornTestServer.h"

using transport_test::TempDir;
using transport_test::TestChannel;
using vorn_test::VornTestServer;

namespace {

std::wstring scrambled(const std::wstring& text) {
    std::wstring out(text.size(), L'\0');
    karvo::unicodeEncode(text.size(), text.data(), &out[0]);
    return out;
}

const unsigned char* letters(const char* t) { return reinterpret_cast<const unsigned char*>(t); }

// The job number the server reports for the connection, asked with a native call.
long long askJobNumber(TestChannel& channel, karvo::OutStream& out, karvo::InStream& in) {
    karvo::BufferWriter* w = out.getWriter();
    w->writeHeaderSysio(11);  // class method with a value
    w->set(std::string("%Test.Server"));
    w->set(std::string("JobNumber"));
    w->set(0LL);
    int sequence = channel.getNewSequenceNumber();
    out.send(sequence);
    EXPECT_EQ(in.readMessageSysio(sequence, 0), 0);
    return in.getReader()->getInt();
}

} // namespace

TEST(SharedMemoryServer, LoginOverTcpThenTheSessionGoesOnOverTheChannel) {
    TempDir serverDir;
    vorn_test::installSharedMemoryLibrary(serverDir, TOLVSHM_LIBRARY);
    // A library loaded earlier in this process looks in the folder it came from; name ours.
    if (karvo::SharedMemorySocket::sm_hModTOLVshm.handle != nullptr) setenv("TOLVSHM_DIR", serverDir.path("shm").c_str(), 1);
    else unsetenv("TOLVSHM_DIR");
    VornTestServer server({"--server-dir", serverDir.dir(), "--job", "6100"});

    TestChannel channel(server.port(), true, transport_test::wide(server.host()));
    karvo::OutStream out(&channel);
    karvo::InStream in(&channel);

    karvo::BufferWriter* w = out.getWriter();
    w->writeMessageType(letters("HS"));
    const unsigned char version[2] = {69, 0};
    w->setRawBytes(version, 2);
    int sequence = channel.getNewSequenceNumber();
    out.send(sequence);
    in.readMessageGateway(sequence);

    w->writeMessageType(karvo::MESSAGE_CONNECT);
    w->set(std::wstring(L"USER"));
    w->set(scrambled(L"_SYSTEM"));
    w->set(scrambled(L"SYS"));
    w->set(std::wstring(L"tester"));
    w->set(std::wstring(L"localhost"));
    w->set(std::wstring(L"transport_tests"));
    const unsigned char reserved[12] = {};
    w->set(reserved, 12);
    w->set(std::wstring(L"SHM|||||"));
    w->set(std::string(""));
    w->set(1LL);
    w->set(0LL);
    w->set(32LL);
    sequence = channel.getNewSequenceNumber();
    out.send(sequence);
    ASSERT_EQ(in.readMessageGateway(sequence), 0) << "login refused: " << transport_test::narrow(in.getReader()->getWideString());

    EXPECT_TRUE(channel.device->establishSHMSocket(transport_test::wide(serverDir.dir()), 6100, L""));
    EXPECT_EQ(channel.device->getHost(), L"localhost");
    EXPECT_EQ(askJobNumber(channel, out, in), 6100);
    EXPECT_EQ(askJobNumber(channel, out, in), 6100);

    w->writeMessageType(letters("DC"));
    out.send(0);
    unsetenv("TOLVSHM_DIR");
}
