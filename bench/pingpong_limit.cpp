// The limit of the Python round-trip benchmark, loaded into the Python process with ctypes:
// the plain TCP ping-pong client of the native-call benchmark, sending the bytes karvo::VORN
// writes for NATIVE_GET ^bench(1) and reading the whole reply, each call timed here.

#include <memory>

#include "NativeBench.h"

namespace {

long long monotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* pingpong_open(int port) {
    std::unique_ptr<karvo::Variable> target(karvo::Variable::new_string(L"^bench"));
    std::unique_ptr<karvo::Variable> subscript(karvo::Variable::new_integer(1));
    return new native_bench::PingPong(port, native_bench::getRequest(target.get(), subscript.get()));
}

// calls round trips; the wall time of each in ns[i].
__attribute__((visibility("default"))) void pingpong_run(void* client, int calls, long long* ns) {
    auto* limit = static_cast<native_bench::PingPong*>(client);
    for (int i = 0; i < calls; ++i) {
        long long t0 = monotonicNs();
        limit->call();
        ns[i] = monotonicNs() - t0;
    }
}

__attribute__((visibility("default"))) long long pingpong_reply_size(void* client) {
    return static_cast<long long>(static_cast<native_bench::PingPong*>(client)->lastReplySize());
}

__attribute__((visibility("default"))) void pingpong_close(void* client) {
    delete static_cast<native_bench::PingPong*>(client);
}
}
