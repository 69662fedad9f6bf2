"""Fault switches: ways the server can misbehave on purpose.

A switch is written NAME[=ARG][@WHEN][*]:

  close-during-reply[=N]   send the header and N body bytes (default half), then close
  close-before-reply       close instead of replying
  wrong-sequence           the reply carries the request's sequence number + 2
  truncated-item[=FORM]    the body is one item that runs past its end
                           (FORM: short, three, long)
  malformed-item[=FORM]    the body is one item the client must refuse
                           (FORM: type, int, decimal, surrogate, zero-length)
  stall[=SECONDS]          hold the reply back (default 30 s), then send it
  split[=N]                send the reply in parts of N body bytes (default 7)
  server-ping              send a server-started ping (even sequence number)
                           before the reply and wait for its answer
  refuse-login[=TEXT]      refuse the login whatever the credentials
  low-protocol[=N]         report protocol N (default 60) in the handshake
  error-reply[=CODE]       answer "TC" or "TR" with error code CODE (default 5099)
                           and a text, without committing or rolling back; a native
                           call with status CODE and a text, without carrying it out
  refuse-object[=TEXT]     answer "Y9" with "error" and TEXT; nothing is made
  reply-text=TEXT          the body is one 8-bit text item TEXT (the call
                           itself is carried out)
  cut-item                 the body ends inside its last item (the header's
                           length says so: nothing is missing on the wire)

WHEN picks the replies it applies to: a message type ("HS", "CN", "GI",
"TC", "TR", "Y9", "PQ", "FD", ...), "native" (every native call), "native:CODE",
"rows" (every rows reply: those the client reads a row buffer from and answers
with a fetch request), "any", or the default "request" (every reply except those
to "HS" and "CN"). WHEN#N fires on the N-th reply it applies to instead of the first.
refuse-login always applies to "CN", low-protocol to "HS" and refuse-object
to "Y9"; error-reply only fires on "TC", "TR", native calls and SQL requests.
A switch fires once per connection, on the first reply it applies to;
with a trailing "*" it fires on every one (from the N-th on).
"""

import threading
from dataclasses import dataclass, field

NAMES = {
    "close-during-reply", "close-before-reply", "wrong-sequence",
    "truncated-item", "malformed-item", "stall", "split", "server-ping",
    "refuse-login", "low-protocol", "error-reply", "refuse-object",
    "reply-text", "cut-item",
}

FIXED_WHEN = {"refuse-login": "CN", "low-protocol": "HS", "refuse-object": "Y9"}

TRUNCATED = {
    # one-byte form: 10 bytes announced, 5 present
    "short": b"\x0a\x01abc",
    # three-byte form: 0x1000 bytes announced, 3 present
    "three": b"\x00\x00\x10\x01ab",
    # seven-byte form: 2 GiB announced, 3 present
    "long": b"\x00\x00\x00\xff\xff\xff\x7f\x01ab",
}

MALFORMED = {
    "type": b"\x05\x03\x01\x02\x03",                 # type 3 is no item type
    "int": b"\x0b\x04" + b"\x01" * 9,                # integer of 9 data bytes
    "decimal": b"\x02\x06",                          # decimal without exponent byte
    "surrogate": b"\x04\x02\x00\xd8",                # lone high surrogate
    "zero-length": b"\x00\x00\x00\x00\x00\x00\x00",  # seven-byte form, length 0
}


class FaultSwitchError(ValueError):
    pass


@dataclass
class Fault:
    name: str
    arg: str = None
    when: str = "request"
    every: bool = False
    nth: int = 1                 # fires on the nth reply it applies to
    spent: bool = field(default=False, compare=False)
    seen: int = field(default=0, compare=False)

    @classmethod
    def parse(cls, switch):
        text = switch.strip()
        every = text.endswith("*")
        if every:
            text = text[:-1]
        when = None
        if "@" in text:
            text, when = text.rsplit("@", 1)
        nth = 1
        if when is not None and "#" in when:
            when, _, count = when.partition("#")
            try:
                nth = int(count)
            except ValueError:
                raise FaultSwitchError("bad count in %r" % switch) from None
            if nth < 1:
                raise FaultSwitchError("a count is 1 or more")
            when = when or "request"
        name, _, arg = text.partition("=")
        name = name.strip().lower()
        if name not in NAMES:
            raise FaultSwitchError("unknown fault %r" % name)
        arg = arg if arg != "" else None
        if name in FIXED_WHEN:
            when = FIXED_WHEN[name]
        when = (when or "request").strip()
        if when.lower() in ("request", "any", "native", "rows"):
            when = when.lower()
        elif when.lower().startswith("native:"):
            int(when[7:])
            when = when.lower()
        elif len(when) != 2:
            raise FaultSwitchError("unknown reply selector %r" % when)
        if name == "truncated-item" and (arg or "short") not in TRUNCATED:
            raise FaultSwitchError("unknown form %r" % arg)
        if name == "malformed-item" and (arg or "type") not in MALFORMED:
            raise FaultSwitchError("unknown form %r" % arg)
        if name == "reply-text" and arg is None:
            raise FaultSwitchError("reply-text needs a text")
        if name in ("stall", "close-during-reply", "split", "low-protocol", "error-reply") and arg is not None:
            try:
                float(arg) if name == "stall" else int(arg)
            except ValueError:
                raise FaultSwitchError("bad number in %r" % switch) from None
        if name == "split" and int(arg or 7) < 1:
            raise FaultSwitchError("split needs a part size of at least 1")
        return cls(name, arg, when, every, nth)

    def applies(self, letters, native_code, rows=False):
        if self.spent:
            return False
        w = self.when
        if w == "any":
            return True
        if w == "rows":
            return rows
        if w == "request":
            return letters not in ("HS", "CN")
        if w == "native":
            return native_code is not None
        if w.startswith("native:"):
            return native_code == int(w[7:])
        return letters == w

    def __str__(self):
        s = self.name
        if self.arg is not None:
            s += "=" + self.arg
        if self.name not in FIXED_WHEN and (self.when != "request" or self.nth != 1):
            s += "@" + self.when + ("#%d" % self.nth if self.nth != 1 else "")
        return s + ("*" if self.every else "")


class FaultSet:
    """The switches armed on one connection."""

    def __init__(self, switches=()):
        self.faults = [f if isinstance(f, Fault) else Fault.parse(f) for f in switches]
        self.lock = threading.Lock()

    def arm(self, switch):
        fault = switch if isinstance(switch, Fault) else Fault.parse(switch)
        with self.lock:
            self.faults.append(fault)
        return fault

    def clear(self):
        with self.lock:
            self.faults = []

    def take(self, letters, native_code=None, names=None, rows=False):
        """The switches that fire on this reply; one-shot ones are used up."""
        fired = []
        with self.lock:
            for f in self.faults:
                if names is not None and f.name not in names:
                    continue
                if f.applies(letters, native_code, rows):
                    f.seen += 1
                    if f.seen < f.nth:
                        continue
                    fired.append(f)
                    if not f.every:
                        f.spent = True
        return fired

    def describe(self):
        with self.lock:
            return ",".join(str(f) for f in self.faults if not f.spent)


def copy_switches(faults):
    return [Fault(f.name, f.arg, f.when, f.every, f.nth) for f in faults]


def cut_last_item(body):
    """The body one byte short: a list then ends inside its last item (unless that
    item is the one-byte undefined item)."""
    return body[:-1]
