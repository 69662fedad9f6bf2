"""The seam for the shared-memory channel.

After a login the client may move the connection to a local shared-memory
channel (it looks for the server's library under <server directory>/bin/).
This server offers no such channel yet: the connection stays on its socket,
which the client accepts. A later transport replaces `offer`.
"""


def offer(session, shm_text):
    """Called after a successful login with the client's shared-memory text
    (login item 8). Returns whether a channel was opened for the session."""
    return False
