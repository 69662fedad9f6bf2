"""The listener, its configuration, and the state shared by all connections."""

import argparse
import os
import re
import socket
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field

from . import codec, embedded, faults, recorder, sqlengine, sqltypes
from .session import READY, Session
from .state import GlobalStore, LockTable


@dataclass
class Account:
    user: str
    password: str

    @classmethod
    def parse(cls, text):
        user, sep, password = text.partition(":")
        if not sep or not user:
            raise ValueError("an account is USER:PASSWORD")
        return cls(user, password)

    def __repr__(self):
        return "Account(%r, ***)" % self.user   # never show the password


@dataclass
class ServerConfig:
    host: str = "127.0.0.1"
    port: int = 0
    accounts: list = field(default_factory=lambda: [Account("_SYSTEM", "SYS")])
    namespaces: list = field(default_factory=lambda: ["USER"])
    locale: int = 0
    protocol: int = 69
    compact_double: bool = False
    server_version: str = "2024.1.0"
    server_dir: str = ""
    job: int = 1000
    delimited_identifiers: int = 1
    tls_cert: str = None
    tls_key: str = None
    tls_client_ca: str = None
    tls_min_version: str = None
    faults: list = field(default_factory=list)
    part_size: int = 0
    strict: bool = True
    max_message: int = 64 << 20
    tls_handshake_timeout: float = 10.0
    ping_timeout: float = 10.0
    verbose: bool = False
    trace: bool = False
    log_file: str = None
    first_oref: int = 1
    embedded_job: int = None
    embedded_name: str = ""
    varied_seed: int = None    # replies in varied encodings, from this seed
    record: object = None      # a file for the recording of every message, or True (in memory)
    # SQL (see README, "SQL"):
    sql_db: str = None                 # the database file; None: a temporary one
    sql_rows_per_buffer: int = 0       # rows per rows reply; 0: about 32000 bytes each
    sql_proc_cut: bool = False         # procedure result buffers end inside a row
    sql_prepare_flags: int = 5         # bit 0 cacheable, bit 2 no batch row results
    sql_fast_select: bool = True       # grant fast select when the login asks for it
    sql_fast_insert: bool = True       # grant fast insert when the login asks for it
    sql_forget: str = None             # "once" or "always": executions answered 404; "direct": DQ rows
    sql_batch_error: int = 0           # this row (1-based) of every batch fails
    sql_param_types: dict = None       # parameter number -> SQL type, for every statement
    sql_busy_timeout: float = 2.0      # how long a write waits for another's lock

    def __post_init__(self):
        if self.locale not in codec.LOCALE_NAMES:
            raise ValueError("character set %d is not one the handshake can name" % self.locale)
        if not 0 <= self.protocol <= 0xFFFF:
            raise ValueError("protocol version is 16 bits")
        if not re.fullmatch(r"\d+\.\d+(\.\d+)*", self.server_version):
            raise ValueError("server version is numbers separated by '.'")
        if "|" in self.server_dir:
            raise ValueError("the server directory cannot hold '|'")
        if bool(self.tls_cert) != bool(self.tls_key):
            raise ValueError("TLS needs both a certificate and a key")
        if not 1 <= self.first_oref < (1 << 64):
            raise ValueError("object references are 1 to 2^64 - 1")
        if self.embedded_job is not None:
            if not self.server_dir and not os.environ.get("TOLVSHM_DIR"):
                raise ValueError("the embedded form needs a server directory (or $TOLVSHM_DIR)")
            if self.tls_cert:
                raise ValueError("the embedded form is not offered with TLS")
            if not 0 <= self.embedded_job < (1 << 32):
                raise ValueError("a job number is 32 bits")
        if self.sql_forget not in (None, "once", "always", "direct"):
            raise ValueError("sql_forget is 'once', 'always' or 'direct'")
        if self.sql_rows_per_buffer < 0 or self.sql_batch_error < 0:
            raise ValueError("rows per buffer and the batch error row are 0 or more")
        types = self.sql_param_types or {}
        if isinstance(types, (list, tuple)):
            types = dict(_parse_param_type(t) for t in types)
        self.sql_param_types = {int(k): sqltypes.parse_type(v) for k, v in types.items()}
        if any(k < 1 for k in self.sql_param_types):
            raise ValueError("parameters are numbered from 1")
        self.accounts = [a if isinstance(a, Account) else Account.parse(a) for a in self.accounts]
        self.faults = [f if isinstance(f, faults.Fault) else faults.Fault.parse(f) for f in self.faults]

    @property
    def version_text(self):
        return "VORN Server for Debian (x86-64) Version %s (Build 100)" % self.server_version

    @property
    def version_numbers(self):
        parts = [int(p) for p in self.server_version.split(".")]
        return parts[0], parts[1]

    def find_account(self, user):
        for a in self.accounts:
            if a.user.casefold() == user.casefold():
                return a
        return None


def _parse_param_type(text):
    number, sep, kind = str(text).partition("=")
    if not sep:
        raise ValueError("a parameter type is N=TYPE")
    return int(number), kind


def make_tls_context(cfg):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cfg.tls_cert, cfg.tls_key)
    versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
    if cfg.tls_min_version:
        ctx.minimum_version = versions[cfg.tls_min_version]
    if cfg.tls_client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cfg.tls_client_ca)
    return ctx


class VornServer:
    """Listens on one address; one thread per connection. Usable as a
    context manager: `with VornServer(ServerConfig()) as srv: srv.port`."""

    def __init__(self, config=None):
        self.config = config or ServerConfig()
        self.store = GlobalStore(self.config.namespaces)
        self.locks = LockTable()
        self.tls_context = make_tls_context(self.config) if self.config.tls_cert else None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._sessions = {}
        self._threads = []
        self._next_job = self.config.job
        self._next_faults = []
        self.violations = []
        self.unusual = []
        self.connections_accepted = 0
        self._listener = None
        self._accept_thread = None
        self._log_stream = None
        rec = self.config.record
        self.recorder = recorder.Recorder(rec if isinstance(rec, str) else None) if rec else None
        if self.config.log_file:
            self._log_stream = open(self.config.log_file, "a", buffering=1)

    # --- life ----------------------------------------------------------------

    def start(self):
        cfg = self.config
        infos = socket.getaddrinfo(cfg.host, cfg.port, 0, socket.SOCK_STREAM, 0, socket.AI_PASSIVE)
        family, _, _, _, addr = infos[0]
        lsock = socket.socket(family, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(addr)
        lsock.listen(64)
        lsock.settimeout(0.2)
        self._listener = lsock
        self._accept_thread = threading.Thread(target=self._accept_loop, name="vorn-accept", daemon=True)
        self._accept_thread.start()
        self._embedded = embedded.EmbeddedListener(self) if cfg.embedded_job is not None else None
        return self

    @property
    def address(self):
        return self._listener.getsockname()[:2]

    @property
    def host(self):
        return self.address[0]

    @property
    def port(self):
        return self.address[1]

    def stopping(self):
        return self._stop.is_set()

    def stop(self, timeout=5.0):
        self._stop.set()
        if getattr(self, "_embedded", None) is not None:
            self._embedded.close()
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)   # wakes a waiting accept
            except OSError:
                pass
            self._listener.close()
        with self._lock:
            sessions = list(self._sessions.values())
        for s in sessions:
            s.shutdown()
        deadline = time.monotonic() + timeout
        if self._accept_thread is not None:
            self._accept_thread.join(max(0.0, deadline - time.monotonic()))
        if getattr(self, "_embedded", None) is not None:
            self._embedded.join(max(0.0, deadline - time.monotonic()))
        for t in list(self._threads):
            t.join(max(0.0, deadline - time.monotonic()))
        sqlengine.close_database(self)
        if self.recorder is not None:
            self.recorder.close()
        if self._log_stream is not None:
            self._log_stream.close()
            self._log_stream = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, addr = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.settimeout(None)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.start_session(conn, addr)

    def start_session(self, conn, addr, job=None, attached=False):
        """Serves one accepted connection on a thread of its own. An attached
        session (the embedded form) is logged in from the start."""
        with self._lock:
            if job is None:
                job = self._next_job
                self._next_job += 1
            switches = faults.copy_switches(self.config.faults) + self._next_faults
            self._next_faults = []
            self.connections_accepted += 1
        session = Session(self, conn, addr, job, switches)
        session.objects.next_oref = self.config.first_oref
        if attached:
            session.phase = READY
            session.namespace = self.config.namespaces[0].upper()
            session.log("attached over the embedded channel")
        t = threading.Thread(target=session.run, name="vorn-job-%d" % job, daemon=True)
        key = "embedded-%d" % id(session) if attached else job
        with self._lock:
            self._sessions[key] = session
            self._threads = [x for x in self._threads if x.is_alive()] + [t]
        t.start()
        return session

    def session_ended(self, session):
        with self._lock:
            for key, s in list(self._sessions.items()):
                if s is session:
                    del self._sessions[key]

    # --- faults and checks ---------------------------------------------------------

    def arm_next_connection(self, fault):
        with self._lock:
            self._next_faults.append(fault if isinstance(fault, faults.Fault) else faults.Fault.parse(fault))

    def clear_next_connection(self):
        with self._lock:
            self._next_faults = []

    def record_message(self, session, msg):
        if self.recorder is not None:
            self.recorder.record(session.job, msg.header, msg.body)

    def records(self):
        """The messages recorded so far (with `record` set)."""
        with self.recorder.lock:
            return list(self.recorder.records)

    def sessions(self):
        with self._lock:
            return list(self._sessions.values())

    def _record(self, kind, name, text):
        with self._lock:
            getattr(self, name).append(text)
        self.log(kind + " " + text, force=True)

    def record_violation(self, text):
        """A form no client may send."""
        self._record("VIOLATION", "violations", text)

    def violation_count(self):
        with self._lock:
            return len(self.violations)

    def record_unusual(self, text):
        """A form the protocol allows but no client writer produces."""
        self._record("UNUSUAL", "unusual", text)

    def unusual_count(self):
        with self._lock:
            return len(self.unusual)

    def take_violations(self):
        """The violations and unusual forms recorded so far, which are then forgotten
        (a test that provokes them takes them, so that its tear-down finds none)."""
        with self._lock:
            taken = self.violations + self.unusual
            self.violations, self.unusual = [], []
        return taken

    def summary(self):
        """The last line the program writes to standard error."""
        with self._lock:
            return "SUMMARY violations=%d unusual=%d" % (len(self.violations), len(self.unusual))

    # --- logging ----------------------------------------------------------------------

    def log(self, text, force=False):
        if not (self.config.verbose or force or self._log_stream):
            return
        line = "%s vornserver: %s\n" % (time.strftime("%H:%M:%S"), text)
        if self._log_stream is not None:
            self._log_stream.write(line)
        if self.config.verbose or force:
            sys.stderr.write(line)

    def trace(self, text):
        if self.config.trace:
            self.log(text)


# ---------------------------------------------------------------------------
# Command line.

def build_parser():
    p = argparse.ArgumentParser(
        prog="vornserver.py",
        description="VORN test server: the server's side of the wire protocol, in memory. "
                    "Prints 'LISTENING <host> <port>' as its first line of output, "
                    "then serves until SIGTERM or SIGINT.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default)")
    p.add_argument("--account", action="append", metavar="USER:PASSWORD",
                   help="an account that may log in (repeatable; default _SYSTEM:SYS)")
    p.add_argument("--namespace", action="append", metavar="NAME",
                   help="a namespace (repeatable; default USER)")
    p.add_argument("--locale", type=int, default=0,
                   help="server character set as a locale number (0 Unicode, 24 Latin1, 38 CP1252, ...)")
    p.add_argument("--protocol", type=int, default=69, help="protocol version in the handshake (default 69)")
    p.add_argument("--compact-double", action="store_true", help="offer compact doubles (protocol above 64)")
    p.add_argument("--server-version", default="2024.1.0", help="version number in the version text")
    p.add_argument("--server-dir", default="", help="server directory named in the login reply")
    p.add_argument("--job", type=int, default=1000, help="job number of the first connection (default 1000)")
    p.add_argument("--delimited-identifiers", type=int, default=1)
    p.add_argument("--tls-cert", help="certificate (PEM); with --tls-key the server speaks TLS")
    p.add_argument("--tls-key", help="private key (PEM)")
    p.add_argument("--tls-client-ca", help="require client certificates signed by this CA")
    p.add_argument("--tls-min-version", choices=["1.2", "1.3"])
    p.add_argument("--fault", action="append", default=[], metavar="SWITCH",
                   help="fault switch armed on every connection (repeatable); see faults.py")
    p.add_argument("--part-size", type=int, default=0,
                   help="split every reply into parts of this many body bytes")
    p.add_argument("--lenient", action="store_true",
                   help="count protocol violations but keep the connection")
    p.add_argument("--max-message", type=int, default=64 << 20)
    p.add_argument("--stdin-watch", action="store_true",
                   help="stop when standard input reaches its end (parent went away)")
    p.add_argument("--lifetime", type=float, default=0, help="stop after this many seconds (0: never)")
    p.add_argument("--verbose", action="store_true", help="log connections to standard error")
    p.add_argument("--trace", action="store_true", help="log every message header too")
    p.add_argument("--log-file", help="append the log to this file")
    p.add_argument("--first-oref", type=int, default=1, help="object reference of the first object of a job")
    p.add_argument("--embedded-job", type=int,
                   help="also accept embedded processes on the shared-memory channel of this job "
                        "(needs --server-dir); they attach without handshake or login")
    p.add_argument("--embedded-name", default="", help="channel name of the embedded form")
    p.add_argument("--varied-encodings", type=int, metavar="SEED",
                   help="write replies in any of the forms readers must accept, chosen by a "
                        "generator seeded with SEED (and the job number)")
    p.add_argument("--record", metavar="FILE",
                   help="write every message received to FILE, one line each "
                        "(TYPE SEQUENCE STATEMENT JOB BODYHEX; see recorder.py)")
    sql = p.add_argument_group("SQL")
    sql.add_argument("--sql-db", metavar="PATH",
                     help="the SQLite database file (default: a temporary one, removed at the end)")
    sql.add_argument("--sql-rows-per-buffer", type=int, default=0, metavar="N",
                     help="rows per rows reply (default 0: about 32000 bytes each)")
    sql.add_argument("--sql-proc-cut", action="store_true",
                     help="end the buffers of procedure results between two items of a row")
    sql.add_argument("--sql-prepare-flags", type=int, default=5, metavar="N",
                     help="flags of prepare replies: 1 cacheable, 4 no batch row results (default 5)")
    sql.add_argument("--sql-no-fast-select", action="store_true",
                     help="never grant fast select, even when the login asks for it")
    sql.add_argument("--sql-no-fast-insert", action="store_true",
                     help="never grant fast insert, even when the login asks for it")
    sql.add_argument("--sql-forget", choices=["once", "always", "direct"],
                     help="answer the first (or every) execution of a prepared statement with 404; "
                          "direct: the rows reply of every DQ")
    sql.add_argument("--sql-batch-error", type=int, default=0, metavar="N",
                     help="row N (from 1) of every batch fails with an SQL error")
    sql.add_argument("--sql-param-type", action="append", default=[], metavar="N=TYPE",
                     help="describe parameter N of every statement as TYPE (a code or a name: "
                          "DATE, TIME, POSIXTIME, LONGVARCHAR, LONGVARBINARY, ...; repeatable)")
    sql.add_argument("--sql-busy-timeout", type=float, default=2.0, metavar="S",
                     help="how long a change waits for another connection's lock (default 2 s)")
    return p


def config_from_args(args):
    return ServerConfig(
        host=args.host, port=args.port,
        accounts=args.account or ["_SYSTEM:SYS"],
        namespaces=args.namespace or ["USER"],
        locale=args.locale, protocol=args.protocol, compact_double=args.compact_double,
        server_version=args.server_version, server_dir=args.server_dir, job=args.job,
        delimited_identifiers=args.delimited_identifiers,
        tls_cert=args.tls_cert, tls_key=args.tls_key, tls_client_ca=args.tls_client_ca,
        tls_min_version=args.tls_min_version, faults=args.fault, part_size=args.part_size,
        strict=not args.lenient, max_message=args.max_message,
        verbose=args.verbose or args.trace, trace=args.trace, log_file=args.log_file,
        first_oref=args.first_oref, embedded_job=args.embedded_job, embedded_name=args.embedded_name,
        varied_seed=args.varied_encodings, record=args.record,
        sql_db=args.sql_db, sql_rows_per_buffer=args.sql_rows_per_buffer,
        sql_proc_cut=args.sql_proc_cut, sql_prepare_flags=args.sql_prepare_flags,
        sql_fast_select=not args.sql_no_fast_select, sql_fast_insert=not args.sql_no_fast_insert,
        sql_forget=args.sql_forget, sql_batch_error=args.sql_batch_error,
        sql_param_types=args.sql_param_type, sql_busy_timeout=args.sql_busy_timeout)
