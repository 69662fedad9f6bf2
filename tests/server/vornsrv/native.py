"""Native calls: the request's items by operation code, one handler per code,
and the reply (result item, then one item per by-reference argument)."""

import re
from dataclasses import dataclass, field

from . import codec
from .classes import (Arg, call_class_method, call_method,
                      call_routine, get_property, set_property)
from .state import MISSING, ServerObject
from .encoder import EncodeError
from .values import (ServerError, ST_COMMAND, ST_FUNCTION, ST_GLOBALREF, ST_MAXNUMBER,
                     ST_OREF, ST_PROTOCOL, ST_UNDEFINED, STRING, UNDEF,
                     OrefText, decode_value, format_reference, key_text,
                     subscript_key, to_number, to_text)

NATIVE_GET = 1
NATIVE_SET = 2
NATIVE_KILL = 3
NATIVE_ORDER = 5
NATIVE_INCREMENT = 6
NATIVE_FUNCTION = 8
NATIVE_IS_DEFINED = 9
NATIVE_CLASS_METHOD_VALUE = 11
NATIVE_CLASS_METHOD_VOID = 12
NATIVE_PROCEDURE = 13
NATIVE_LOCK = 14
NATIVE_UNLOCK = 15
NATIVE_RELEASE_ALL_LOCKS = 16
NATIVE_TSTART = 17
NATIVE_TCOMMIT = 18
NATIVE_TROLLBACK = 19
NATIVE_TROLLBACK_ONE = 20
NATIVE_GET_TLEVEL = 21
NATIVE_PROCEDURE_WITH_ARGS = 26
NATIVE_OBJECT_INVOKE = 27
NATIVE_OBJECT_INVOKE_VOID = 28
NATIVE_OBJECT_GET = 29
NATIVE_OBJECT_SET = 30

# Request layouts: target, subscript count and subscripts, then extra items.
NODE_CODES = {NATIVE_GET, NATIVE_SET, NATIVE_KILL, NATIVE_ORDER, NATIVE_INCREMENT,
              NATIVE_IS_DEFINED, NATIVE_LOCK, NATIVE_UNLOCK}
# Target, method, then an argument count and the arguments.
CALL_CODES = {NATIVE_FUNCTION, NATIVE_CLASS_METHOD_VALUE, NATIVE_CLASS_METHOD_VOID,
              NATIVE_PROCEDURE, NATIVE_PROCEDURE_WITH_ARGS, NATIVE_OBJECT_INVOKE,
              NATIVE_OBJECT_INVOKE_VOID}
# Replies of these carry a result item before the by-reference values.
VALUE_CODES = {NATIVE_GET, NATIVE_ORDER, NATIVE_INCREMENT, NATIVE_FUNCTION,
               NATIVE_IS_DEFINED, NATIVE_CLASS_METHOD_VALUE, NATIVE_GET_TLEVEL,
               NATIVE_OBJECT_INVOKE, NATIVE_OBJECT_GET}


# The most items that may follow the subscripts (node codes), the arguments (calls)
# or the property name: the value, the order flags and stop subscript, the lock mode
# and time-out, the unlock mode, the definition request's 0. Codes 16 to 21 take no
# items at all.
EXTRA_ITEMS = {NATIVE_GET: 0, NATIVE_SET: 1, NATIVE_KILL: 0, NATIVE_ORDER: 2, NATIVE_INCREMENT: 1,
               NATIVE_IS_DEFINED: 1, NATIVE_LOCK: 2, NATIVE_UNLOCK: 1, NATIVE_OBJECT_GET: 0,
               NATIVE_OBJECT_SET: 1}
NO_ITEMS = {NATIVE_RELEASE_ALL_LOCKS, NATIVE_TSTART, NATIVE_TCOMMIT, NATIVE_TROLLBACK,
            NATIVE_TROLLBACK_ONE, NATIVE_GET_TLEVEL}


def is_code_global(code):
    if code < 8 or code > 30:
        return True
    return bool((0x3FFC6 >> (code - 8)) & 1)


@dataclass
class NativeRequest:
    code: int
    target: object = None
    method: object = None
    args: list = field(default_factory=list)
    extra: list = field(default_factory=list)
    target_item: object = None


def _protocol(text):
    return ServerError(ST_PROTOCOL, "<PROTOCOL> " + text)


def parse_request(code, body, locale):
    try:
        items = list(codec.ListReader(body).items())
    except codec.CodecError as e:
        raise _protocol(str(e)) from None

    def arg(it):
        try:
            v = decode_value(it, locale)
        except codec.CodecError as e:
            raise _protocol(str(e)) from None
        return Arg(v, it.by_reference, bytes(body[it.offset:it.end]))

    req = NativeRequest(code)
    pos = 0
    global_code = is_code_global(code)

    def take(what):
        nonlocal pos
        if pos >= len(items):
            raise _protocol("missing %s" % what)
        pos += 1
        return items[pos - 1]

    def take_args():
        nonlocal pos
        if pos >= len(items):
            return []
        count_item = items[pos]
        pos += 1
        try:
            count = count_item.as_int()
        except codec.CodecError:
            raise _protocol("argument count is not an integer") from None
        if count < 0 or count > len(items) - pos:
            raise _protocol("argument count %d with %d items left" % (count, len(items) - pos))
        out = [arg(it) for it in items[pos:pos + count]]
        pos += count
        return out

    named = 0   # the target, method and count items, which are never by reference
    if code in NODE_CODES:
        req.target_item = take("global name")
        req.target = arg(req.target_item).value
        named = pos + 1
        req.args = take_args()
    elif code in CALL_CODES:
        req.target_item = take("target")
        req.target = arg(req.target_item).value
        req.method = arg(take("method")).value
        named = pos + 1
        req.args = take_args()
    elif code in (NATIVE_OBJECT_GET, NATIVE_OBJECT_SET):
        req.target_item = take("target")
        req.target = arg(req.target_item).value
        req.method = arg(take("property name")).value
        named = pos
    if code in NO_ITEMS and items:
        codec.violation("native %d with %d items, expected none" % (code, len(items)))
    elif code in HANDLERS and len(items) - pos > EXTRA_ITEMS.get(code, 0):
        codec.violation("native %d with %d extra items after its request, at most %d"
                        % (code, len(items) - pos, EXTRA_ITEMS.get(code, 0)))
    for i, it in enumerate(items):
        if it.by_reference and (global_code or i < named):
            codec.violation("item %d of native %d marked by reference" % (i + 1, code))
    req.extra = [arg(it) for it in items[pos:]]
    return req


_GLOBAL_NAME = re.compile(r"\^?(%?[A-Za-z][A-Za-z0-9.]*)\Z")


class NativeCall:
    """One native call on a session; `run` gives (status, reply body)."""

    def __init__(self, session, req):
        self.session = session
        self.req = req
        self.locale = session.locale

    # --- helpers -------------------------------------------------------------

    def global_name(self):
        text = to_text(self.req.target, self.locale) if self.req.target is not UNDEF else ""
        m = _GLOBAL_NAME.match(text)
        if not m or len(m.group(1)) > 63:
            raise ServerError(ST_GLOBALREF, "<INVALID GLOBAL REFERENCE> %s" % text)
        return m.group(1)

    def keys(self, allow_empty_last=False):
        args = self.req.args
        out = []
        for i, a in enumerate(args):
            v = a.value
            if isinstance(v, OrefText):
                v = str(v)
            last = i == len(args) - 1
            out.append(subscript_key(v, self.locale, allow_empty=allow_empty_last and last))
        return out

    def extra(self, i, default=UNDEF):
        e = self.req.extra
        return e[i].value if i < len(e) else default

    def node(self, keys):
        return (self.session.namespace.upper(), self.global_name(), tuple(keys))

    def resolve_objects(self):
        """Object references among the arguments of a call become objects."""
        objects = self.session.objects
        for a in self.req.args + self.req.extra:
            if isinstance(a.value, OrefText):
                a.value = objects.resolve(a.value)

    def target_object(self):
        t = self.req.target
        if isinstance(t, ServerObject):
            return t
        if t is UNDEF or t == b"":
            raise ServerError(ST_OREF, "<INVALID OREF> no object")
        return self.session.objects.resolve(to_text(t, self.locale))

    # --- the call --------------------------------------------------------------

    def run(self):
        code = self.req.code
        handler = HANDLERS.get(code)
        if handler is None:
            raise ServerError(ST_FUNCTION, "<FUNCTION> native operation %d" % code)
        if code not in NODE_CODES and not is_code_global(code):
            self.resolve_objects()
        result = handler(self)
        body = bytearray()
        oref = self.session.oref_for_reply
        s = self.session
        try:
            if code in VALUE_CODES:
                if isinstance(result, RawItems):
                    body += result
                else:
                    body += s.enc.value("" if result is None else result, oref)
            if not is_code_global(code):
                for a in self.req.args:
                    if a.by_ref:
                        body += s.enc.value(a.value, oref)
        except EncodeError:
            raise ServerError(ST_MAXNUMBER, "<MAXNUMBER>") from None
        return bytes(body)


class RawItems(bytes):
    """Already encoded result items (the pair of an ORDER in node form)."""


HANDLERS = {}


def handler(*codes):
    def deco(fn):
        for c in codes:
            HANDLERS[c] = fn
        return fn
    return deco


@handler(NATIVE_GET)
def _get(call):
    s = call.session
    name, keys = call.global_name(), call.keys()
    with s.store.lock:
        value = s.store.get(s.namespace, name, keys)
    if value is MISSING:
        raise ServerError(ST_UNDEFINED, "<UNDEFINED> %s" % format_reference(name, keys))
    return value


@handler(NATIVE_SET)
def _set(call):
    s = call.session
    if not call.req.extra:
        raise _protocol("no value to set")
    value = call.extra(0)
    if isinstance(value, OrefText):
        value = str(value)
    if value is UNDEF:
        value = b""
    name, keys = call.global_name(), call.keys()
    with s.store.lock:
        s.store.set(s.namespace, name, keys, value, s.journal())


@handler(NATIVE_KILL)
def _kill(call):
    s = call.session
    name, keys = call.global_name(), call.keys()
    with s.store.lock:
        s.store.kill(s.namespace, name, keys, s.journal())


@handler(NATIVE_INCREMENT)
def _increment(call):
    s = call.session
    delta = call.extra(0, 1)
    if isinstance(delta, OrefText):
        delta = str(delta)
    name, keys = call.global_name(), call.keys()
    with s.store.lock:
        return s.store.increment(s.namespace, name, keys, delta, s.locale, s.journal())


@handler(NATIVE_IS_DEFINED)
def _is_defined(call):
    s = call.session
    name, keys = call.global_name(), call.keys()
    with s.store.lock:
        return s.store.data(s.namespace, name, keys)


ORDER_BASE, ORDER_NODE, ORDER_REVERSE, ORDER_STOP = 2, 1, 4, 8


@handler(NATIVE_ORDER)
def _order(call):
    s = call.session
    try:
        flags = int(to_number(call.extra(0, ORDER_BASE)))
    except (ValueError, ArithmeticError):
        raise ServerError(ST_FUNCTION, "<FUNCTION> order flags") from None
    name = call.global_name()
    if not call.req.args:
        raise ServerError(ST_FUNCTION, "<FUNCTION> next subscript needs a subscript")
    keys = call.keys(allow_empty_last=True)
    last = keys[-1]
    after = None if last == (STRING, "") else last
    stop = None
    if flags & ORDER_STOP:
        stop_value = call.extra(1, b"")
        stop = subscript_key(stop_value, s.locale, allow_empty=True)
        if stop == (STRING, ""):
            stop = None
    with s.store.lock:
        found = s.store.order(s.namespace, name, keys[:-1], after,
                              bool(flags & ORDER_REVERSE), stop)
        value = found[1].value if found else MISSING
    sub = s.enc.text(key_text(found[0])) if found else s.enc.null()
    if not flags & ORDER_NODE:
        return RawItems(sub)
    if value is MISSING:
        return RawItems(sub + s.enc.undefined())
    return RawItems(sub + s.enc.value(value))


def _lock_mode(text, allowed):
    mode = text.upper()
    if any(c not in allowed for c in mode):
        raise ServerError(ST_FUNCTION, "<FUNCTION> lock mode %s" % text)
    return mode


@handler(NATIVE_LOCK)
def _lock(call):
    s = call.session
    mode = _lock_mode(to_text(call.extra(0, b""), s.locale), "SE")
    t = call.extra(1, UNDEF)
    timeout = None
    if t is not UNDEF and to_text(t, s.locale) != "":
        timeout = float(to_number(t, s.locale))
        if timeout < 0:
            timeout = None
    node = call.node(call.keys())
    s.server.locks.acquire(s, node, "S" in mode, timeout, s.stopping)


@handler(NATIVE_UNLOCK)
def _unlock(call):
    s = call.session
    mode = _lock_mode(to_text(call.extra(0, b""), s.locale), "SEID")
    node = call.node(call.keys())
    shared = "S" in mode
    if s.tmarks and "I" not in mode:
        s.deferred_unlocks.append((node, shared))
    else:
        s.server.locks.release(s, node, shared)


@handler(NATIVE_RELEASE_ALL_LOCKS)
def _release_all_locks(call):
    call.session.deferred_unlocks.clear()
    call.session.server.locks.release_all(call.session)


@handler(NATIVE_TSTART)
def _tstart(call):
    s = call.session
    s.tmarks.append(len(s.tjournal))


@handler(NATIVE_TCOMMIT)
def _tcommit(call):
    s = call.session
    if not s.tmarks:
        raise ServerError(ST_COMMAND, "<COMMAND> TCOMMIT while no transaction is open")
    s.tmarks.pop()
    if not s.tmarks:
        s.end_transaction()


@handler(NATIVE_TROLLBACK)
def _trollback(call):
    call.session.rollback_all()


@handler(NATIVE_TROLLBACK_ONE)
def _trollback_one(call):
    s = call.session
    if not s.tmarks:
        raise ServerError(ST_COMMAND, "<COMMAND> TROLLBACK 1 while no transaction is open")
    mark = s.tmarks.pop()
    with s.store.lock:
        s.store.undo(s.tjournal[mark:])
    del s.tjournal[mark:]
    if not s.tmarks:
        s.end_transaction()


@handler(NATIVE_GET_TLEVEL)
def _get_tlevel(call):
    return len(call.session.tmarks)


@handler(NATIVE_FUNCTION, NATIVE_PROCEDURE, NATIVE_PROCEDURE_WITH_ARGS)
def _routine(call):
    s = call.session
    label = to_text(call.req.target, s.locale)
    routine = to_text(call.req.method, s.locale)
    return call_routine(s, routine, label, call.req.args)


@handler(NATIVE_CLASS_METHOD_VALUE, NATIVE_CLASS_METHOD_VOID)
def _class_method(call):
    s = call.session
    return call_class_method(s, to_text(call.req.target, s.locale),
                             to_text(call.req.method, s.locale), call.req.args)


@handler(NATIVE_OBJECT_INVOKE, NATIVE_OBJECT_INVOKE_VOID)
def _object_invoke(call):
    s = call.session
    return call_method(s, call.target_object(), to_text(call.req.method, s.locale), call.req.args)


@handler(NATIVE_OBJECT_GET)
def _object_get(call):
    s = call.session
    return get_property(call.target_object(), to_text(call.req.method, s.locale))


@handler(NATIVE_OBJECT_SET)
def _object_set(call):
    s = call.session
    if not call.req.extra:
        raise _protocol("no value to set")
    value = call.extra(0)
    set_property(s, call.target_object(), to_text(call.req.method, s.locale),
                 b"" if value is UNDEF else value)

