#!/usr/bin/python3
"""VORN test server.

    /usr/bin/python3 tests/server/vornserver.py --host 127.0.0.1 --port 0 [options]

The first line on standard output is "LISTENING <host> <port>"; nothing else
is written there. SIGTERM or SIGINT stops the server, which then exits 0 after
writing "vornserver: SUMMARY violations=N unusual=M" as its last line on
standard error.
"""

import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vornsrv.faults import FaultSwitchError  # noqa: E402
from vornsrv.server import VornServer, build_parser, config_from_args  # noqa: E402


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        config = config_from_args(args)
        server = VornServer(config).start()
    except (ValueError, FaultSwitchError, OSError) as e:
        print("vornserver: %s" % e, file=sys.stderr)
        return 2

    done = threading.Event()

    def on_signal(signum, frame):
        done.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    if args.stdin_watch:
        def watch():
            # The raw descriptor: a buffered reader blocked at exit would abort the interpreter.
            try:
                while os.read(sys.stdin.fileno(), 4096):
                    pass
            except OSError:
                pass
            done.set()
        threading.Thread(target=watch, daemon=True).start()

    host, port = server.address
    if config.varied_seed is not None:
        server.log("replies in varied encodings, seed %d" % config.varied_seed, force=True)
    sys.stdout.write("LISTENING %s %d\n" % (host, port))
    sys.stdout.flush()

    deadline = time.monotonic() + args.lifetime if args.lifetime > 0 else None
    while not done.wait(0.1):
        if deadline is not None and time.monotonic() >= deadline:
            break
    server.stop()
    sys.stderr.write("vornserver: %s\n" % server.summary())
    sys.stderr.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
