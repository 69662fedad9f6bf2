#!/usr/bin/env python3
"""Globals and server calls from Python: connects, sets, reads, increments and kills nodes
of a global with subscripts of several kinds, walks them in order (as subscript and value
pairs, and backwards), takes a lock, runs a transaction, calls a class method and routine
functions, and prints each step.

    python globals_example.py [host [port [namespace]]]

Without arguments the host and port come from VORN_SERVER_HOST and VORN_SERVER_PORT (as
tests/server/with_server.py sets them, else 127.0.0.1 and 1972), namespace USER. The user
and the password come from VORN_SERVER_USER and VORN_SERVER_PASSWORD (else _SYSTEM and SYS,
the test server's account), so that a real password never stands on a command line.
"""

import os
import sys
from decimal import Decimal

import vorn


def main(argv):
    if len(argv) > 4 or (len(argv) > 1 and argv[1] in ("-h", "--help")):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    host = argv[1] if len(argv) > 1 else os.environ.get("VORN_SERVER_HOST", "127.0.0.1")
    port = int(argv[2] if len(argv) > 2 else os.environ.get("VORN_SERVER_PORT", "1972"))
    namespace = argv[3] if len(argv) > 3 else "USER"
    user = os.environ.get("VORN_SERVER_USER", "_SYSTEM")
    password = os.environ.get("VORN_SERVER_PASSWORD", "SYS")

    # Keywords take an IPv6 address as the host too; the connection closes with the block.
    with vorn.connect(hostname=host, port=port, namespace=namespace, username=user, password=password,
                      timeout=10) as connection:
        native = vorn.VORN(connection)
        print("connected to %s:%d, namespace %s, server \"%s\"" % (host, port, namespace, native.getServerVersion()))

        # Subscripts of every kind: integers, a negative number, a decimal, a string.
        native.kill("^demo")
        for sub, value in [(1, "apple"), (2, "banana"), (-3, "cherry"), (Decimal("1.5"), "date"),
                           ("kiwi", "green, \u00e9t\u00e9")]:
            native.set(value, "^demo", "fruit", sub)
            print("set       ^demo(\"fruit\",%s) = %s" % (shown(sub), value))
        for sub in (2, 99):
            print("get       ^demo(\"fruit\",%s) -> %s" % (sub, native.getString("^demo", "fruit", sub) or "(undefined)"))
        for by in (1, 41):
            print("increment ^demo(\"visits\") by %d -> %s" % (by, native.increment(by, "^demo", "visits")))

        fruit = native.node("^demo", "fruit")
        print("walk      ^demo(\"fruit\",*) in order, subscript and value:")
        for sub, value in fruit.items():
            print("          %-6s = %s" % (sub, value))
        print("walk      in reverse: %s" % " ".join(reversed(fruit)))
        print("walk      from 1 up to \"kiwi\" (not included): %s" % " ".join(fruit[1:"kiwi"]))

        before = native.isDefined("^demo", "fruit", 2)
        native.kill("^demo", "fruit", 2)
        print("kill      ^demo(\"fruit\",2): defined %d before, %d after; ^demo(\"fruit\") is %d"
              % (before, native.isDefined("^demo", "fruit", 2), native.isDefined("^demo", "fruit")))

        # A lock with a time-out, and a transaction rolled back.
        native.lock("E", 5, "^demo", "fruit")
        print("lock      ^demo(\"fruit\") exclusively")
        native.unlock("E", "^demo", "fruit")
        native.tStart()
        native.set("not kept", "^demo", "fruit", 1)
        print("transaction level %d: set ^demo(\"fruit\",1) = not kept" % native.getTLevel())
        native.tRollback()
        print("rolled back: level %d, ^demo(\"fruit\",1) = %s" % (native.getTLevel(), native.get("^demo", "fruit", 1)))

        # Server code: a class method and two routine functions.
        print("class method %%SYSTEM.Version.GetVersion() -> %s"
              % native.classMethodString("%SYSTEM.Version", "GetVersion"))
        print("function  $$Add^vornTest(1,2.5,\"3\") -> %s" % native.functionDecimal("Add", "vornTest", 1, 2.5, "3"))
        print("function  $$Upper^vornTest(\"vorn client\") -> %s" % native.functionString("Upper", "vornTest",
                                                                                       "vorn client"))

        # A server error comes back as an exception with the server's text.
        try:
            native.set("x", "^demo", "fruit", "")
        except RuntimeError as e:
            print("set       ^demo(\"fruit\",\"\") refused: %s" % e)

        native.kill("^demo")
        print("kill      ^demo: done")
    return 0


def shown(sub):
    return '"%s"' % sub if isinstance(sub, str) else str(sub)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (RuntimeError, ValueError, TypeError) as e:
        print("globals_example.py: %s" % e, file=sys.stderr)
        sys.exit(1)
