"""The recording of every message the server receives (--record FILE), one line each,
written as the message arrives (before it is answered) and flushed at once:

    TYPE SEQUENCE STATEMENT JOB BODY

    TYPE       the two letters of the message type ("PP", "FD", "HS", ...), or "#"
               and four hex digits for a type that is no two letters (native calls:
               "#c241")
    SEQUENCE   the sequence number, unsigned decimal
    STATEMENT  the statement id, decimal (the 31 bits; a request in several parts is
               one line)
    JOB        the job number of the connection, decimal
    BODY       the body in lower-case hex, "-" when empty; the login ("CN") is never
               recorded, its body is "*" (it carries the scrambled credentials)

Fields are separated by one blank; lines end with "\\n".
"""

import threading
from dataclasses import dataclass

from . import codec

REDACTED = {"CN"}


@dataclass
class Record:
    type: str
    sequence: int
    statement: int
    job: int
    body: bytes          # None when redacted

    @property
    def letters(self):
        return self.type


def type_field(msg_type):
    return codec.type_letters(msg_type) or "#%04x" % msg_type


def format_line(job, header, body):
    letters = type_field(header.type)
    if letters in REDACTED:
        shown = "*"
    else:
        shown = body.hex() if body else "-"
    return "%s %d %d %d %s\n" % (letters, header.sequence, header.statement_id, job, shown)


def parse_line(line):
    fields = line.rstrip("\n").split(" ")
    if len(fields) != 5:
        raise ValueError("a record line has five fields: %r" % line[:80])
    letters, seq, stmt, job, body = fields
    data = None if body == "*" else b"" if body == "-" else bytes.fromhex(body)
    return Record(letters, int(seq), int(stmt), int(job), data)


def read_recording(path):
    with open(path, encoding="ascii") as f:
        return [parse_line(line) for line in f if line.strip()]


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.records = []
        self.file = open(path, "w", encoding="ascii") if path else None

    def record(self, job, header, body):
        line = format_line(job, header, body)
        with self.lock:
            self.records.append(parse_line(line))
            if self.file is not None:
                self.file.write(line)
                self.file.flush()

    def close(self):
        with self.lock:
            if self.file is not None:
                self.file.close()
                self.file = None
