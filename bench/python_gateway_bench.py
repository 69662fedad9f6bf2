"""Round trip of one server-driven call of a Python method with two arguments and a result
("YU" to the standalone gateway server started from Python, the server's side played by
the gateway test driver in a child process), beside the native-call round trip of the
same connection (the Python host calling the server, answered by the same driver), in the
same run, rounds alternating.

    python python_gateway_bench.py [--calls N] [--rounds R] [--warmup W]

The vorn package must be installed in the interpreter that runs this. Prints the median
microseconds per call of each and the ratio (gateway call) / (native call).
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import vorn
import vorn.gateway

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DRIVER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from vornsrv.gateway_driver import GatewayDriver, SocketTransport
port, calls, rounds, warmup = (int(a) for a in sys.argv[2:6])
d = GatewayDriver(SocketTransport("127.0.0.1", port, timeout=60))
d.connect(no_redirect=True)
d.construct(11, "Adder", [])
def gateway_round(n):
    start = time.perf_counter_ns()
    for i in range(n):
        r = d.method("11", "add", [i, 7])
    elapsed = time.perf_counter_ns() - start
    assert r.letters == "YU", r
    return elapsed / n
def native_round(n):
    r = d.method("11", "native_loop", [n])
    tag, item = r.result()
    return float(item.as_text())
gateway_round(warmup); native_round(warmup)
for _ in range(rounds):
    print("gateway %.1f" % gateway_round(calls), flush=True)
    print("native %.1f" % native_round(calls), flush=True)
d.disconnect()
stop = GatewayDriver(SocketTransport("127.0.0.1", port, timeout=60))
stop.shutdown(stop=True)
stop.disconnect()
"""


class Adder:
    def add(self, a: int, b: int) -> int:
        return a + b

    def native_loop(self, n: int) -> str:
        """n native calls on the connection this call came on; nanoseconds per call."""
        native = vorn.GatewayContext.getVORN()
        start = time.perf_counter_ns()
        for i in range(n):
            native.classMethodValue("%Test.Gateway", "Echo", i)
        return "%.1f" % ((time.perf_counter_ns() - start) / n)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--calls", type=int, default=5000)
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--warmup", type=int, default=1000)
    a = p.parse_args()

    vorn.gateway.register_class(Adder)
    os.environ.pop("VORN_GATEWAY_PASSPHRASE", None)
    port = free_port()
    server = threading.Thread(target=vorn.startGatewayServer, args=(port,), kwargs={"insecure": True})
    server.start()
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.02)
    time.sleep(0.2)
    driver = subprocess.run([sys.executable, "-c", DRIVER, os.path.join(ROOT, "tests", "server"), str(port),
                             str(a.calls), str(a.rounds), str(a.warmup)], capture_output=True, text=True)
    server.join(60)
    if driver.returncode != 0:
        sys.exit("the driver failed:\n" + driver.stderr)
    figures = {"gateway": [], "native": []}
    for line in driver.stdout.split("\n"):
        if line:
            kind, ns = line.split()
            figures[kind].append(float(ns) / 1000.0)
    g, n = statistics.median(figures["gateway"]), statistics.median(figures["native"])
    print("server-driven call of a Python method (2 arguments, a result): median %.1f us per call" % g)
    print("native call on the same connection from Python:               median %.1f us per call" % n)
    print("ratio gateway / native: %.2f (%d rounds of %d calls)" % (g / n, a.rounds, a.calls))


if __name__ == "__main__":
    main()
