"""Starting the test server from tests: as a child process (the contract that
CTest and C++ tests use too) or in this process, and TLS certificates."""

import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_SCRIPT = os.path.join(os.path.dirname(HERE), "vornserver.py")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
CERT_SCRIPT = os.path.join(REPO, "tests", "support", "make_test_certs.sh")
PYTHON = "/usr/bin/python3"

LISTENING = re.compile(r"LISTENING (\S+) (\d+)\n\Z")
SUMMARY = re.compile(r"vornserver: SUMMARY violations=(\d+) unusual=(\d+)$")


class ServerProcess:
    """vornserver.py as a child process.

        with ServerProcess(["--account", "u:p"]) as srv:
            connect to srv.host, srv.port
    """

    def __init__(self, args=(), start_timeout=10.0, python=PYTHON):
        self.args = list(args)
        self.start_timeout = start_timeout
        self.python = python
        self.proc = None
        self.host = None
        self.port = None
        self.stderr_lines = []
        self._drain = None
        self.taken = 0        # violations and unusual forms a test took as expected

    def start(self):
        cmd = [self.python, SERVER_SCRIPT, "--stdin-watch"] + self.args
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._drain = threading.Thread(target=self._drain_stderr, daemon=True)
        self._drain.start()
        line = self._read_line(self.start_timeout)
        m = LISTENING.match(line or "")
        if not m:
            self.stop()
            raise RuntimeError("server did not start: %r %s" % (line, "".join(self.stderr_lines)))
        self.host, self.port = m.group(1), int(m.group(2))
        return self

    def _read_line(self, timeout):
        result = []
        t = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        return result[0].decode() if result else None

    def _drain_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.decode(errors="replace"))

    def recorded(self):
        """The VIOLATION and UNUSUAL lines written so far."""
        return [line for line in list(self.stderr_lines) if " VIOLATION " in line or " UNUSUAL " in line]

    def take_violations(self):
        """The lines recorded since the last take; the tear-down check expects them."""
        lines = self.recorded()
        new, self.taken = lines[self.taken:], len(lines)
        return new

    def unexpected_violations(self):
        """After stop: why the server's record is not clean (empty when it is). A
        server that did not write its summary did not end cleanly."""
        for line in reversed(self.stderr_lines):
            m = SUMMARY.search(line.strip())
            if m:
                if int(m.group(1)) + int(m.group(2)) == self.taken:
                    return []
                break
        else:
            return ["server %s ended without its summary\n" % self.args] + self.stderr_lines
        return ["server %s recorded more than the test expected:\n" % self.args] + self.recorded()

    def stop(self, timeout=10.0):
        """SIGTERM, then the exit status (killed after the time-out)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        if self._drain is not None:
            self._drain.join(timeout)
        return self.proc.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=60)


def make_test_certs(directory):
    """A CA, a server certificate for localhost/127.0.0.1 and a client
    certificate: ca.pem, server.pem, server.key, client.pem, client.key.
    tests/support/make_test_certs.sh makes them (with more besides) when it is
    there; otherwise they are made here with the openssl command."""
    os.makedirs(directory, exist_ok=True)
    names = ("ca.pem", "ca.key", "server.pem", "server.key", "client.pem", "client.key")
    paths = {name: os.path.join(directory, name) for name in names}
    if os.path.exists(CERT_SCRIPT):
        _run(["bash", CERT_SCRIPT, directory], directory)
        for extra in ("other-ca.pem", "other.pem", "other.key", "server-encrypted.key",
                      "passphrase.txt"):
            if os.path.exists(os.path.join(directory, extra)):
                paths[extra] = os.path.join(directory, extra)
        return paths
    days = "2"
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run(["openssl", "req", "-x509"] + key + ["-keyout", "ca.key", "-out", "ca.pem",
          "-days", days, "-subj", "/CN=VORN Test CA",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    for who, ext in (("server", "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                "extendedKeyUsage=serverAuth\n"),
                     ("client", "extendedKeyUsage=clientAuth\n")):
        with open(os.path.join(directory, who + ".ext"), "w") as f:
            f.write(ext)
        subject = "/CN=localhost" if who == "server" else "/CN=vorn-test-client"
        _run(["openssl", "req"] + key + ["-keyout", who + ".key", "-out", who + ".csr",
              "-subj", subject], directory)
        _run(["openssl", "x509", "-req", "-in", who + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
              "-CAcreateserial", "-out", who + ".pem", "-days", days, "-extfile", who + ".ext"],
             directory)
    return paths


def wait_until(predicate, timeout=5.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


__all__ = ["ServerProcess", "make_test_certs", "wait_until", "SERVER_SCRIPT", "PYTHON"]

if __name__ == "__main__":
    print(make_test_certs(sys.argv[1]))
