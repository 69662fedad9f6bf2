"""A one-connection TLS server for tests, built on Python's ssl module.

Prints "PORT <n>" once it listens on 127.0.0.1, serves one client (echoes the
first bytes it receives, prefixed with "echo:"), then prints one JSON line
with what it saw: sni, version, cipher, received, or error.
"""
import argparse
import json
import socket
import ssl
import sys

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--password")
    parser.add_argument("--ca")
    parser.add_argument("--verify-client", action="store_true")
    parser.add_argument("--min", choices=VERSIONS)
    parser.add_argument("--max", choices=VERSIONS)
    parser.add_argument("--ciphers")
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key, password=args.password)
    if args.ca:
        context.load_verify_locations(args.ca)
    if args.verify_client:
        context.verify_mode = ssl.CERT_REQUIRED
    if args.min:
        context.minimum_version = VERSIONS[args.min]
    if args.max:
        context.maximum_version = VERSIONS[args.max]
    if args.ciphers:
        context.set_ciphers(args.ciphers)
    seen = {"sni": None}

    def on_sni(sock, name, ctx):
        seen["sni"] = name

    context.sni_callback = on_sni

    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(args.timeout)
        print("PORT", server.getsockname()[1], flush=True)
        try:
            raw, _ = server.accept()
        except OSError as error:
            print(json.dumps({"error": "accept: %s" % error}), flush=True)
            return
        raw.settimeout(args.timeout)
        try:
            with context.wrap_socket(raw, server_side=True) as tls:
                data = tls.recv(1024)
                tls.sendall(b"echo:" + data)
                seen.update(version=tls.version(), cipher=tls.cipher()[0],
                            received=data.decode("latin-1"))
        except (OSError, ssl.SSLError) as error:
            seen["error"] = str(error)
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    sys.exit(main())
