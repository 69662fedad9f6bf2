"""The embedded form: a process that the server embeds attaches over the
shared-memory channel of a job at once, with no handshake and no login.

With --embedded-job N the server listens on

    <server directory>/shm/<N>.sock        or
    <server directory>/shm/<NAME>-<N>.sock (--embedded-name NAME, upper-cased)

($TOLVSHM_DIR names another folder, as for the channel after a login). Each
process that connects there gets a session of job N in the first namespace,
logged in from the start; it ends with "DC" or when the process closes.
"""

import os
import socket
import stat
import threading


def channel_path(config):
    directory = os.environ.get("TOLVSHM_DIR") or os.path.join(config.server_dir, "shm")
    name = config.embedded_name.upper()
    file = "%s-%d.sock" % (name, config.embedded_job) if name else "%d.sock" % config.embedded_job
    return os.path.join(directory, file)


class EmbeddedListener:
    def __init__(self, server):
        self.server = server
        self.path = channel_path(server.config)
        os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
        try:
            if stat.S_ISSOCK(os.lstat(self.path).st_mode):
                os.unlink(self.path)   # left by an earlier server
        except FileNotFoundError:
            pass
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._loop, name="vorn-embedded", daemon=True)
        self.thread.start()
        server.log("embedded channel at %s" % self.path)

    def _loop(self):
        while not self.server.stopping():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.settimeout(None)
            self.server.start_session(conn, "embedded", job=self.server.config.embedded_job, attached=True)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def join(self, timeout):
        self.thread.join(timeout)
