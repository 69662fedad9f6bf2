"""Round trip of one native get from Python (vorn.VORN.get of a global with one subscript),
beside the limit: the plain C++ TCP ping-pong client of the native-call benchmark, loaded
into this process, sending the bytes karvo::VORN writes for the same get and reading the
same reply. Both talk to one canned-reply C++ responder (native_bench --responder, a child
process) in the same run, interleaved round by round.

    python python_native_bench.py --build BUILD [--calls N] [--rounds R] [--warmup W]

BUILD is a benchmark build tree (make bench-python makes build-bench/) with
bin/native_bench and lib/libpingpong_limit.so; the vorn package must be installed in the
interpreter that runs this. Prints the median and 99th percentile of the microseconds per
call, the client's CPU time per call (this process; the responder runs in its own) and
the ratios.

When Debian's redis-server and python3-redis are installed, it also times a redis-py GET
of a short value from a local redis-server on loopback (started on a free port here and
stopped afterwards), as the client CPU per call that Python users know. It installs
nothing itself.
"""

import argparse
import ctypes
import gc
import importlib.util
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import vorn

VALUE = "benchmark-value!"


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[int(p * (len(ordered) - 1) + 0.5)] / 1000.0


class Measured:
    def __init__(self):
        self.ns = []
        self.cpu_ns = 0

    def cpu_us(self):
        return self.cpu_ns / 1000.0 / len(self.ns)


def start_responder(build):
    program = os.path.join(build, "bin", "native_bench")
    responder = subprocess.Popen([program, "--responder"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = responder.stdout.readline().decode()
    if not line.startswith("LISTENING "):
        responder.kill()
        sys.exit("python_native_bench: the responder did not start (%r)" % line)
    return responder, int(line.split()[1])


def limit_library(build):
    library = ctypes.CDLL(os.path.join(build, "lib", "libpingpong_limit.so"))
    library.pingpong_open.restype = ctypes.c_void_p
    library.pingpong_open.argtypes = [ctypes.c_int]
    library.pingpong_run.restype = None
    library.pingpong_run.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_longlong)]
    library.pingpong_reply_size.restype = ctypes.c_longlong
    library.pingpong_reply_size.argtypes = [ctypes.c_void_p]
    library.pingpong_close.restype = None
    library.pingpong_close.argtypes = [ctypes.c_void_p]
    return library


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def redis_figures(calls, rounds, warmup):
    """Client CPU and wall time per redis-py GET, or the reason there are none."""
    if shutil.which("redis-server") is None or importlib.util.find_spec("redis") is None:
        return None, "redis-server or python3-redis is not installed"
    import redis

    port = free_port()
    folder = tempfile.mkdtemp(prefix="vorn-bench-redis-")
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--dir", folder], stdout=subprocess.DEVNULL)
    try:
        client = redis.Redis(host="127.0.0.1", port=port)
        for _ in range(100):
            try:
                client.ping()
                break
            except redis.ConnectionError:
                time.sleep(0.05)
        client.set("bench", VALUE)
        get = client.get
        for _ in range(warmup):
            get("bench")
        measured = Measured()
        clock = time.perf_counter_ns
        for _ in range(rounds):
            cpu0 = time.process_time_ns()
            for _ in range(calls):
                t0 = clock()
                get("bench")
                measured.ns.append(clock() - t0)
            measured.cpu_ns += time.process_time_ns() - cpu0
        hiredis = getattr(getattr(redis, "utils", None), "HIREDIS_AVAILABLE", False)
        return measured, "hiredis parser" if hiredis else "pure-Python parser (python3-hiredis not installed)"
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=5000)
    options = parser.parse_args()

    responder, port = start_responder(options.build)
    try:
        library = limit_library(options.build)
        limit = library.pingpong_open(port)
        connection = vorn.connect("127.0.0.1", port, "USER", "_SYSTEM", "SYS", sharedmemory=False)
        native = vorn.VORN(connection)
        get = native.get

        # Both clients read the same reply: the value as one 8-bit text item.
        ns = (ctypes.c_longlong * options.calls)()
        library.pingpong_run(limit, 1, ns)
        if get("^bench", 1) != VALUE or library.pingpong_reply_size(limit) != 14 + len(VALUE) + 2:
            sys.exit("python_native_bench: the two clients do not read the same reply")

        for _ in range(options.warmup // options.calls + 1):
            library.pingpong_run(limit, options.calls, ns)
        for _ in range(options.warmup):
            get("^bench", 1)

        a, b = Measured(), Measured()
        clock = time.perf_counter_ns
        gc.disable()
        for _ in range(options.rounds):
            cpu0 = time.process_time_ns()
            library.pingpong_run(limit, options.calls, ns)
            a.cpu_ns += time.process_time_ns() - cpu0
            a.ns.extend(ns)
            cpu0 = time.process_time_ns()
            for _ in range(options.calls):
                t0 = clock()
                get("^bench", 1)
                b.ns.append(clock() - t0)
            b.cpu_ns += time.process_time_ns() - cpu0
        gc.enable()
        library.pingpong_close(limit)
        connection.close()
    finally:
        responder.stdin.close()
        responder.wait()

    print("native get ^bench(1) from Python, %d rounds of %d calls each (a and b alternating)"
          % (options.rounds, options.calls))
    print("%-38s %10s %10s %14s" % ("", "median us", "p99 us", "client CPU us"))
    rows = [("(a) plain C++ TCP ping-pong (limit)", a), ("(b) vorn.VORN.get from Python", b)]
    for name, m in rows:
        print("%-38s %10.2f %10.2f %14.2f" % (name, percentile(m.ns, 0.5), percentile(m.ns, 0.99), m.cpu_us()))
    print("%-38s %10.3f %10.3f %14.3f" % ("ratio (b)/(a)", percentile(b.ns, 0.5) / percentile(a.ns, 0.5),
                                           percentile(b.ns, 0.99) / percentile(a.ns, 0.99), b.cpu_us() / a.cpu_us()))

    redis_run, how = redis_figures(options.calls, max(1, options.rounds // 4), min(options.warmup, 5000))
    if redis_run is None:
        print("redis-py GET: not measured (%s)" % how)
    else:
        print("%-38s %10.2f %10.2f %14.2f" % ("(c) redis-py GET, " + how.split(" (")[0], percentile(redis_run.ns, 0.5),
                                               percentile(redis_run.ns, 0.99), redis_run.cpu_us()))
        print("%-38s %10s %10s %14.3f" % ("client CPU ratio (b)/(c)", "", "", b.cpu_us() / redis_run.cpu_us()))
        if "(" in how:
            print("redis-py: " + how)


if __name__ == "__main__":
    main()
