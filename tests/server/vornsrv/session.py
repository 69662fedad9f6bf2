"""One client connection: reading requests, sequence-number rules, replies
with their fault switches, and the job's transaction, lock and object state."""

import socket
import ssl
import threading
from dataclasses import dataclass

from . import codec, faults, shm
from .encoder import Encoder
from .state import ObjectSpace

SEND_FAULTS = {"close-during-reply", "close-before-reply", "wrong-sequence",
               "truncated-item", "malformed-item", "stall", "split", "server-ping",
               "reply-text", "cut-item"}

# Phases of a connection.
NEW, HANDSHAKEN, READY = 0, 1, 2


class CloseConnection(Exception):
    """End the connection without a reply."""


@dataclass
class Message:
    header: codec.Header
    body: bytes

    @property
    def letters(self):
        return self.header.letters

    @property
    def native_code(self):
        code = (self.header.type - codec.SYSIO_OP_BASE) & 0xFFFF
        return code if 1 <= code <= 0xFF else None

    @property
    def sequence(self):
        return self.header.sequence


@dataclass
class Reply:
    type: int = 0
    body: bytes = b""
    close_after: bool = False
    rows: bool = False      # a rows reply: the client asks for the next buffer at its header


class Session:
    def __init__(self, server, sock, address, job, fault_switches):
        self.server = server
        self.config = server.config
        self.sock = sock
        self.address = address
        self.job = job
        self.faults = faults.FaultSet(fault_switches)
        self._arm_later = []
        self.phase = NEW
        self.last_sequence = None
        self.next_server_sequence = 0
        self.closed = threading.Event()
        # Facts of the login.
        self.locale = self.config.locale
        self.compact_double = False
        self.enc = self.make_encoder()
        self.client_protocol = None
        self.namespace = None
        self.user = None
        self.autocommit = True
        self.isolation = 0
        self.feature_options = 32
        self.shm_text = None
        self.shm_listener = None     # the shared-memory channel offered after login
        self.shm_path = None
        self.protocol = self.config.protocol   # as announced in the handshake
        self.sql = None              # the SQL state, made at the first SQL message
        # Job state.
        self.store = server.store
        self.objects = ObjectSpace()
        self.output = []
        self.held = []
        self.tmarks = []
        self.tjournal = []
        self.deferred_unlocks = []

    # --- logging -------------------------------------------------------------

    def log(self, text):
        self.server.log("job %d: %s" % (self.job, text))

    def violation(self, text):
        """A breach of the message rules: recorded; the connection ends unless lenient."""
        self.server.record_violation("job %d: %s" % (self.job, text))
        if self.config.strict:
            raise CloseConnection(text)

    def make_encoder(self):
        """The reply encoder for the session's character set and doubles; varied
        encodings draw from a generator seeded by the server's seed and the job."""
        seed = self.config.varied_seed
        return Encoder(self.locale, self.compact_double,
                       None if seed is None else "%d:%d" % (seed, self.job))

    def _install_policy(self):
        """Reading this thread's requests: forms a server refuses are recorded
        (and refused unless lenient), allowed but unusual ones counted."""
        codec.policy.strict = self.config.strict
        codec.policy.record = lambda text: self.server.record_violation("job %d: %s" % (self.job, text))
        codec.policy.record_unusual = lambda text: self.server.record_unusual("job %d: %s" % (self.job, text))

    # --- socket --------------------------------------------------------------

    def _recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            except (OSError, ssl.SSLError):
                chunk = b""
            if not chunk:
                raise CloseConnection("peer closed" if not buf else "peer closed inside a message")
            buf += chunk
        return bytes(buf)

    def _send(self, data):
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError) as e:
            raise CloseConnection("send failed: %s" % e) from None

    def read_message(self):
        """One message; a request in several parts is put together."""
        first = None
        body = bytearray()
        while True:
            header = codec.unpack_header(self._recv_exact(codec.HEADER_SIZE))
            if first is None:
                first = header
            elif header.sequence != first.sequence:
                self.server.record_violation("job %d: message part with sequence number %d after %d"
                                             % (self.job, header.sequence, first.sequence))
                raise CloseConnection("message part with another sequence number")
            elif header.statement_id != first.statement_id:
                self.violation("message part with statement id %d after %d"
                               % (header.statement_id, first.statement_id))
            if len(body) + header.length > self.config.max_message:
                self.server.record_violation("job %d: message of more than %d bytes"
                                             % (self.job, self.config.max_message))
                raise CloseConnection("message of more than %d bytes" % self.config.max_message)
            body += self._recv_exact(header.length) if header.length else b""
            if not header.more_parts:
                break
        first.length = len(body)
        msg = Message(first, bytes(body))
        self.server.record_message(self, msg)
        return msg

    def shutdown(self):
        """Called from another thread to end the connection."""
        self.closed.set()
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)
        except OSError:
            pass

    def sleep(self, seconds):
        """Wait that long unless the server stops or the connection ends."""
        if self.closed.wait(seconds) or self.server.stopping():
            raise CloseConnection("stopped while waiting")

    def stopping(self):
        return self.closed.is_set() or self.server.stopping()

    # --- the loop --------------------------------------------------------------

    def run(self):
        from .dispatch import dispatch
        self._install_policy()
        try:
            if self.server.tls_context is not None:
                self._start_tls()
            while not self.stopping():
                shm.await_choice(self)
                msg = self.read_message()
                reply = dispatch(self, msg)
                # A handler may answer with several messages under the request's number.
                replies = [] if reply is None else reply if isinstance(reply, list) else [reply]
                for r in replies:
                    self.send_reply(msg, r)
                if any(r.close_after for r in replies):
                    break
                self._arm_pending()
        except CloseConnection as e:
            self.log("closed: %s" % e)
        except Exception as e:  # a bug here must not take the server down
            self.server.record_violation("job %d: internal error %r" % (self.job, e))
            self.log("internal error: %r" % e)
        finally:
            self.cleanup()

    def _start_tls(self):
        self.sock.settimeout(self.config.tls_handshake_timeout)
        try:
            self.sock = self.server.tls_context.wrap_socket(self.sock, server_side=True)
        except (OSError, ssl.SSLError) as e:
            raise CloseConnection("TLS handshake failed: %s" % e) from None
        self.sock.settimeout(None)

    def cleanup(self):
        self.closed.set()
        shm.withdraw(self)
        try:
            self.rollback_all()
        except Exception:
            pass
        self.server.locks.release_all(self)
        self.objects.clear()
        if self.sql is not None:
            try:
                self.sql.close()
            except Exception:
                pass
        try:
            self.sock.close()
        except OSError:
            pass
        self.server.session_ended(self)

    # --- sequence numbers --------------------------------------------------------

    def check_sequence(self, msg):
        seq = msg.sequence
        if msg.letters == "DC":
            if seq != 0:
                self.violation("DC with sequence number %d, expected 0" % seq)
            return
        if seq % 2 == 0:
            self.violation("request %s with even sequence number %d"
                           % (msg.letters or hex(msg.header.type), seq))
        elif self.last_sequence is not None and seq != (self.last_sequence + 2) & 0xFFFFFFFF:
            self.violation("sequence number %d, expected %d"
                           % (codec.signed32(seq), codec.signed32(self.last_sequence + 2)))
        self.last_sequence = seq

    def take_server_sequence(self):
        """Messages the server starts carry even numbers: 2, 4, 6, ..."""
        self.next_server_sequence = (self.next_server_sequence + 2) & 0xFFFFFFFF
        if self.next_server_sequence == 0:
            self.next_server_sequence = 2
        return self.next_server_sequence

    # --- replies and faults ----------------------------------------------------------

    def send_reply(self, msg, reply):
        seq = msg.sequence
        body = reply.body
        # Rows replies go whole: the client asks for the next buffer at every header of one.
        part = 0 if reply.rows else self.config.part_size
        partial = None
        for f in self.faults.take(msg.letters, msg.native_code, SEND_FAULTS, rows=reply.rows):
            self.log("fault %s on %s" % (f, msg.letters or "native %s" % msg.native_code))
            if f.name == "server-ping":
                self.ping()
            elif f.name == "stall":
                self.sleep(float(f.arg or 30))
            elif f.name == "wrong-sequence":
                seq = (seq + 2) & 0xFFFFFFFF
            elif f.name == "truncated-item":
                body = faults.TRUNCATED[f.arg or "short"]
            elif f.name == "malformed-item":
                body = faults.MALFORMED[f.arg or "type"]
            elif f.name == "reply-text":
                body = self.enc.bytes8(f.arg.encode("latin-1", errors="replace"))
            elif f.name == "split":
                part = int(f.arg or 7)
            elif f.name == "cut-item":
                body = faults.cut_last_item(body)
            elif f.name == "close-before-reply":
                raise CloseConnection("fault close-before-reply")
            elif f.name == "close-during-reply":
                partial = int(f.arg) if f.arg is not None else len(body) // 2
        stmt = msg.header.statement_id
        if partial is not None:
            data = codec.pack_header(len(body), seq, stmt, reply.type) + body
            self._send(data[:codec.HEADER_SIZE + max(0, partial)] if body or partial
                       else data[:codec.HEADER_SIZE // 2])
            raise CloseConnection("fault close-during-reply")
        self._send(self.encode_parts(seq, stmt, reply.type, body, part))

    @staticmethod
    def encode_parts(seq, stmt, msg_type, body, part_size=0):
        if not part_size or len(body) <= part_size:
            return codec.pack_header(len(body), seq, stmt, msg_type) + body
        out = bytearray()
        pieces = [body[i:i + part_size] for i in range(0, len(body), part_size)]
        for i, piece in enumerate(pieces):
            more = codec.MORE_PARTS_BIT if i < len(pieces) - 1 else 0
            out += codec.pack_header(len(piece), seq, stmt | more, msg_type) + piece
        return bytes(out)

    def ping(self):
        """A server-started ping; the client answers it with the same number."""
        seq = self.take_server_sequence()
        self._send(codec.pack_header(0, seq, 0, codec.type_code("YQ")))
        old = self.sock.gettimeout()
        self.sock.settimeout(self.config.ping_timeout)   # no answer in time ends the connection
        try:
            answer = self.read_message()
        finally:
            self.sock.settimeout(old)
        if answer.sequence != seq:
            self.violation("ping %d answered with sequence number %d" % (seq, answer.sequence))
        if answer.letters not in ("YQ", "Y5"):
            self.violation("ping answered with message type %r" % answer.letters)

    def arm_after_reply(self, fault):
        self._arm_later.append(fault)

    def _arm_pending(self):
        while self._arm_later:
            self.faults.arm(self._arm_later.pop(0))

    # --- objects --------------------------------------------------------------------

    def oref_for_reply(self, obj):
        """The text of an object sent to the client, which then holds a reference."""
        self.objects.sent(obj)
        return obj.oref_text

    # --- transactions ------------------------------------------------------------------

    def journal(self):
        """Where changes are recorded for a rollback, None outside a transaction."""
        return self.tjournal if self.tmarks else None

    def end_transaction(self):
        self.tjournal.clear()
        deferred, self.deferred_unlocks = self.deferred_unlocks, []
        for node, shared in deferred:
            self.server.locks.release(self, node, shared)

    def rollback_all(self):
        if self.tjournal:
            with self.store.lock:
                self.store.undo(self.tjournal)
        self.tmarks.clear()
        self.end_transaction()
