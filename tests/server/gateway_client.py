#!/usr/bin/python3
"""Runs one gateway scenario (vornsrv/gateway_scenarios.py) as the database server that
connects to a standalone gateway server.

    /usr/bin/python3 tests/server/gateway_client.py --port N [--host H] [--passphrase HEX]
        [--server-name NAME] [--tls-ca PEM] SCENARIO [ARG ...]

Without --passphrase the sessions open with $VORN_GATEWAY_PASSPHRASE when it is set.

Prints "ok" and exits 0, or prints the failure and exits 1.
"""

import argparse
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vornsrv import gateway_scenarios  # noqa: E402
from vornsrv.gateway_driver import GatewayDriver, SocketTransport  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--passphrase", default=os.environ.get("VORN_GATEWAY_PASSPHRASE"),
                   help="16 hexadecimal digits every session opens with (default: $VORN_GATEWAY_PASSPHRASE)")
    p.add_argument("--server-name", default="", help="the name the gateway server was started with")
    p.add_argument("--timeout", type=float, default=30.0, help="socket time-out in seconds")
    p.add_argument("--tls-ca", help="speak TLS, trusting the certificates this CA signed")
    p.add_argument("scenario")
    p.add_argument("args", nargs="*")
    a = p.parse_args(argv)

    tls = ssl.create_default_context(cafile=a.tls_ca) if a.tls_ca else None

    def open_session():
        drv = GatewayDriver(SocketTransport(a.host, a.port, timeout=a.timeout, tls_context=tls))
        if a.passphrase:
            drv.passphrase(a.passphrase)
        return drv

    try:
        first = open_session()
    except OSError as e:
        print("FAILED: cannot connect: %s" % e)
        return 1
    ctx = gateway_scenarios.Context(first, server_name=a.server_name, open_session=open_session)
    result = gateway_scenarios.run(a.scenario, ctx, a.args)
    print(result)
    sys.stdout.flush()
    return 0 if result == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
