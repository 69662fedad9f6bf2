#!/usr/bin/python3
"""Run a command against a fresh test server (for CTest and shell use):

    /usr/bin/python3 tests/server/with_server.py [server options] -- COMMAND [ARGS...]

Starts vornserver.py with the options, puts its address in the environment
as VORN_SERVER_HOST and VORN_SERVER_PORT, runs the command, stops the server
with SIGTERM and exits with the command's status (125 when the server did not
start, 124 when the command ran longer than --timeout seconds, 3 when the command
succeeded but the server recorded protocol violations or unusual forms, or did not
end cleanly).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vornsrv.testing import ServerProcess  # noqa: E402


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    cut = argv.index("--")
    server_args, command = argv[:cut], argv[cut + 1:]
    timeout = None
    if "--timeout" in server_args:
        i = server_args.index("--timeout")
        timeout = float(server_args[i + 1])
        del server_args[i:i + 2]
    if not command:
        print("with_server.py: no command", file=sys.stderr)
        return 2
    try:
        server = ServerProcess(server_args).start()
    except RuntimeError as e:
        print("with_server.py: %s" % e, file=sys.stderr)
        return 125
    env = dict(os.environ, VORN_SERVER_HOST=server.host, VORN_SERVER_PORT=str(server.port))
    try:
        status = subprocess.run(command, env=env, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        status = 124
    finally:
        server.stop()
    sys.stderr.write("".join(server.stderr_lines))
    problems = server.unexpected_violations()
    if status == 0 and problems:
        sys.stderr.write("with_server.py: %s" % problems[0])
        return 3
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
