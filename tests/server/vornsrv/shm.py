"""The server's end of the shared-memory channel.

After a login whose shared-memory text (login item 8) begins "SHM|", a server
with a server directory listens on a Unix-domain socket in its shm folder:

    <server directory>/shm/<job>.sock        or
    <server directory>/shm/<NAME>-<job>.sock

where NAME is the fourth "|"-separated field of the text, upper-cased (the
client's libtolvshm.so looks for the same file; $TOLVSHM_DIR overrides the
folder on both sides). The client may then connect there and close its TCP
socket: the session goes on over the channel. A client that sends its next
request over the socket instead stays there, and the offer is withdrawn.
"""

import os
import re
import select
import socket
import stat

# What the client's library accepts in a channel name.
_NAME = re.compile(r"[A-Za-z0-9_\-][A-Za-z0-9_\-.]{0,63}\Z")

# How long a client that closed its socket may take to reach the channel.
SWITCH_GRACE = 2.0


def channel_name(shm_text):
    """NAME of the text, "" when there is none: the fourth field, counted
    from 1, and only when a fourth "|" follows it."""
    fields = shm_text.split("|")
    return fields[3].upper() if len(fields) >= 5 else ""


def channel_path(session, shm_text):
    directory = os.environ.get("TOLVSHM_DIR") or os.path.join(session.config.server_dir, "shm")
    name = channel_name(shm_text)
    if name and not _NAME.match(name):
        return None
    file = "%s-%d.sock" % (name, session.job) if name else "%d.sock" % session.job
    return os.path.join(directory, file)


def offer(session, shm_text):
    """Called after a successful login with the client's shared-memory text.
    Returns whether a channel was opened for the session."""
    if not shm_text.startswith("SHM|") or not session.config.server_dir:
        return False
    if session.server.tls_context is not None:
        return False   # a TLS client never moves to the channel
    path = channel_path(session, shm_text)
    if path is None or len(path.encode()) >= 104:
        return False
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        try:
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                os.unlink(path)   # left by an earlier server
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(path)
            listener.listen(1)
        except OSError:
            listener.close()
            raise
    except OSError as e:
        session.log("no shared-memory channel at %s: %s" % (path, e))
        return False
    session.shm_listener = listener
    session.shm_path = path
    session.log("shared-memory channel offered at %s" % path)
    return True


def withdraw(session):
    """Closes the channel's listener and removes its file."""
    listener, session.shm_listener = session.shm_listener, None
    if listener is None:
        return
    listener.close()
    try:
        os.unlink(session.shm_path)
    except OSError:
        pass


def _switch(session):
    conn, _ = session.shm_listener.accept()
    old, session.sock = session.sock, conn
    withdraw(session)
    try:
        old.close()
    except OSError:
        pass
    session.log("moved to the shared-memory channel")


def await_choice(session):
    """Before the next message after an offer: returns once the session knows
    where the client goes on. A client moving to the channel connects there
    first and then closes its socket."""
    while session.shm_listener is not None:
        if session.stopping():
            withdraw(session)
            return
        ready, _, _ = select.select([session.sock, session.shm_listener], [], [], 0.2)
        if session.shm_listener in ready:
            _switch(session)
            return
        if session.sock in ready:
            try:
                peeked = session.sock.recv(1, socket.MSG_PEEK)
            except OSError:
                peeked = b""
            if peeked:
                withdraw(session)   # the next request came over the socket
                return
            ready, _, _ = select.select([session.shm_listener], [], [], SWITCH_GRACE)
            if ready:
                _switch(session)
            else:
                withdraw(session)   # the socket closed and nobody came
            return
