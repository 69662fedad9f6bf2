"""The message-dispatch table: one handler per message type.

A handler takes the session and the message and returns a Reply, or None for
messages that get no reply. Later message families (SQL, gateway) register
their own handlers with `handles`.
"""

import hmac
import struct

from . import codec, shm
from .classes import NET_REMOTE_OBJECT, CLASSES
from .native import NativeCall, parse_request
from .scramble import unscramble
from .session import HANDSHAKEN, NEW, READY, CloseConnection, Reply
from .values import ServerError, ST_INTERNAL, ST_PROTOCOL

HANDLERS = {}   # 16-bit message type -> (handler, phase required, refusal)
CHECKS = []     # fn(session, msg) run before every handler; may refuse the message

# Login refusals: the reply's type field, then the reason text.
LOGIN_ACCESS_DENIED = 1
LOGIN_NO_NAMESPACE = 2
LOGIN_MALFORMED = 3

# Reply type field for a message type the server does not serve.
UNSUPPORTED_MESSAGE = 400
# Reply type field (and native status) of a request the server refuses to read.
PROTOCOL_ERROR = ST_PROTOCOL


def error_reply(session, text):
    """The default refusal: error code 5013 and the reason."""
    return Reply(PROTOCOL_ERROR, session.enc.text("<PROTOCOL> %s" % text))


def no_reply(session, text):
    """The refusal of a message that gets no reply: the connection ends."""
    raise CloseConnection("refused: %s" % text)


def handles(letters, phase=READY, refusal=error_reply):
    """Registers a handler. A handler may raise codec.ProtocolViolation (already
    recorded) for a request the server refuses; `refusal` then makes the answer."""
    def deco(fn):
        HANDLERS[codec.type_code(letters)] = (fn, phase, refusal)
        return fn
    return deco


def no_stray_bytes(msg):
    if msg.body:
        codec.violation("%d stray bytes in the body of %s" % (len(msg.body), msg.letters))


def dispatch(session, msg):
    t = msg.header.type
    entry = HANDLERS.get(t)
    if entry is None and msg.native_code is not None and 1 <= msg.native_code <= 0x3F:
        entry = (native, READY, native_refusal)
    session.check_sequence(msg)
    name = msg.letters or "native %s" % msg.native_code
    session.server.trace("job %d < %s seq=%d len=%d"
                         % (session.job, name, codec.signed32(msg.sequence), len(msg.body)))
    if entry is None:
        if session.phase < READY:
            session.violation("message %s before login" % name)
            raise CloseConnection("message %s before login" % name)
        return Reply(UNSUPPORTED_MESSAGE, session.enc.text("<NOT SUPPORTED> message type %s" % name))
    fn, phase, refusal = entry
    if session.phase < phase:
        session.violation("message %s before %s" % (name, "login" if phase == READY else "handshake"))
        raise CloseConnection("message %s out of order" % name)
    try:
        for check in CHECKS:
            check(session, msg)
        return fn(session, msg)
    except codec.ProtocolViolation as e:
        session.log("refused %s: %s" % (name, e))
        return refusal(session, str(e))


# ---------------------------------------------------------------------------
# Handshake, login, disconnect.

@handles("HS", phase=NEW, refusal=no_reply)
def handshake(session, msg):
    if session.phase != NEW:
        session.violation("second handshake")
    if len(msg.body) >= 2:
        session.client_protocol = struct.unpack_from("<H", msg.body)[0]
    else:
        session.violation("handshake body of %d bytes" % len(msg.body))
    if len(msg.body) > 2:
        codec.violation("%d stray bytes after the handshake's protocol version" % (len(msg.body) - 2))
    cfg = session.config
    protocol = cfg.protocol
    for f in session.faults.take("HS", names={"low-protocol"}):
        protocol = int(f.arg or 60)
    flags = 0
    if session.locale == codec.LOCALE_UNICODE:
        flags |= 1
    if cfg.compact_double:
        flags |= 2
    session.compact_double = cfg.compact_double and protocol > 64
    session.protocol = protocol
    session.enc = session.make_encoder()
    name = codec.LOCALE_NAMES[session.locale]
    session.phase = HANDSHAKEN
    session.handshake_body = bytes(msg.body)
    body = struct.pack("<HH", protocol & 0xFFFF, flags) + session.enc.bytes8(name.encode("ascii"))
    return Reply(0, body)


def _refuse(session, code, text):
    session.log("login refused: %s" % text)
    return Reply(code, session.enc.text(text), close_after=True)


def _malformed_login(session, text):
    return _refuse(session, LOGIN_MALFORMED, "Malformed login request")


@handles("CN", phase=HANDSHAKEN, refusal=_malformed_login)
def login(session, msg):
    if session.phase == READY:
        session.violation("second login")
    loc = session.locale
    try:
        items = codec.split_items(msg.body)
        if len(items) != 12:
            raise codec.CodecError("%d items, expected 12" % len(items))
        namespace = items[0].as_text(loc)
        user_forms = _credential_forms(session, items[1])
        pass_forms = _credential_forms(session, items[2])
        ints = [it.as_int() for it in items[9:12]]
        shm_text = items[7].as_text(loc)
    except codec.ProtocolViolation:
        raise
    except codec.CodecError as e:
        # Refused with a reply (and counted) rather than dropped, so a client sees why.
        session.server.record_violation("job %d: malformed login: %s" % (session.job, e))
        return _refuse(session, LOGIN_MALFORMED, "Malformed login request")
    for f in session.faults.take("CN", names={"refuse-login"}):
        return _refuse(session, LOGIN_ACCESS_DENIED, f.arg or "Access Denied")
    if not any(_credentials_match(session, u, p) for u in user_forms for p in pass_forms):
        return _refuse(session, LOGIN_ACCESS_DENIED, "Access Denied")
    if not session.store.has_namespace(namespace):
        return _refuse(session, LOGIN_NO_NAMESPACE, "Namespace %s does not exist" % namespace)
    session.namespace = namespace.upper()
    session.autocommit = ints[0] != 2
    session.isolation = ints[1]
    session.feature_options = ints[2]
    session.shm_text = shm_text
    try:
        session.login_facts = _login_facts(items, loc)
    except codec.CodecError as e:
        session.login_facts = [("error", str(e))]
    session.phase = READY
    session.log("logged in to %s" % session.namespace)
    cfg = session.config
    e = session.enc
    reply = Reply(0, e.text(cfg.version_text + "|" + cfg.server_dir) + e.integer(cfg.delimited_identifiers)
                  + e.integer(0) + e.integer(session.isolation) + e.text(str(session.job)) + e.bytes8(b"")
                  + e.integer(session.feature_options))
    shm.offer(session, shm_text)
    return reply


def _login_facts(items, locale):
    """What the login carried, for %Test.Server.Login; the credentials only by
    the item type their scramble travelled in."""
    kind = {codec.ITEM_ASCII: "text8", codec.ITEM_UNICODE: "text16"}
    return [
        ("namespace", items[0].as_text(locale)),
        ("user-item", _kind(items[1], kind)),
        ("password-item", _kind(items[2], kind)),
        ("os-user", items[3].as_text(locale)),
        ("machine", items[4].as_text(locale)),
        ("program", items[5].as_text(locale)),
        ("reserved", items[6].data.hex() + "/" + _kind(items[6], kind)),
        ("shm", items[7].as_text(locale) + "/" + _kind(items[7], kind)),
        ("item9", items[8].data.hex() + "/" + _kind(items[8], kind)),
        ("autocommit", str(items[9].as_int())),
        ("isolation", str(items[10].as_int())),
        ("features", str(items[11].as_int())),
    ]


def _kind(item, names):
    return "null" if item.is_null else names.get(item.base_type, "?")


def _credential_forms(session, item):
    """The unscrambled units of a credential item: UTF-16 units, or the bytes of an
    8-bit item (on an 8-bit server the scrambled bytes of the narrowed text, taken
    as they are). A lenient server also tries an 8-bit server's bytes read through
    its code page as characters, as an older client wrote them."""
    forms = [unscramble(item.text_units(checked=False))]
    if (not session.config.strict and session.locale != codec.LOCALE_UNICODE
            and item.base_type in (codec.ITEM_ASCII, codec.ITEM_OREF_ASCII)):
        through = [ord(c) for c in codec.decode_8bit(item.data, session.locale)]
        if unscramble(through) != forms[0]:
            forms.append(unscramble(through))
    return forms


def _credentials_match(session, user_units, pass_units):
    loc = session.locale
    if loc == codec.LOCALE_UNICODE:
        user = codec.units_to_str([u & 0xFFFF for u in user_units])
        given = struct.pack("<%dH" % len(pass_units), *[u & 0xFFFF for u in pass_units])
    else:
        user = bytes(u & 0xFF for u in user_units).decode(codec.locale_codec(loc), "replace")
        given = bytes(u & 0xFF for u in pass_units)
    account = session.config.find_account(user)
    if account is None:
        hmac.compare_digest(given, given)
        return False
    if loc == codec.LOCALE_UNICODE:
        expected = account.password.encode("utf-16-le", "surrogatepass")
    else:
        # The client narrows into the code page with '#' for what it cannot hold.
        expected = codec.narrow(account.password, loc, missing=ord("#"))
    ok = hmac.compare_digest(given, expected)
    if ok:
        session.user = account.user
    return ok


@handles("DC", phase=NEW)
def disconnect(session, msg):
    raise CloseConnection("disconnect")


# ---------------------------------------------------------------------------
# Initialisation, transactions, auto-commit, proxies of client objects.

def _gi_refusal(session, text):
    return Reply(LOGIN_MALFORMED, session.enc.text("<PROTOCOL> %s" % text))


@handles("GI", refusal=_gi_refusal)
def gateway_init(session, msg):
    try:
        items = codec.split_items(msg.body)
        if len(items) != 3:
            codec.violation("GI with %d items, expected 3" % len(items))
        ints = [it.as_int() for it in items[:3]]
    except codec.ProtocolViolation:
        raise
    except codec.CodecError as e:
        return _gi_refusal(session, str(e))
    if len(ints) == 3:
        session.autocommit = ints[0] != 2
        session.isolation = ints[1]
        session.feature_options = ints[2]
    cfg = session.config
    e = session.enc
    return Reply(0, e.text(cfg.version_text + "|" + cfg.server_dir) + e.integer(cfg.delimited_identifiers)
                 + e.integer(session.isolation) + e.text(str(session.job)) + e.bytes8(b"")
                 + e.integer(session.feature_options))


def _refused_by_fault(session, msg):
    for f in session.faults.take(msg.letters, names={"error-reply"}):
        return Reply(int(f.arg or 5099), session.enc.text("<FAULT> %s refused" % msg.letters))
    return None


@handles("TC")
def commit(session, msg):
    no_stray_bytes(msg)
    refused = _refused_by_fault(session, msg)
    if refused is not None:
        return refused
    if session.sql is not None:
        try:
            session.sql.commit()
        except ServerError as e:
            return Reply(e.status, session.enc.text(e.text))
    session.tmarks.clear()
    session.end_transaction()
    return Reply(0)


@handles("TR")
def rollback(session, msg):
    no_stray_bytes(msg)
    refused = _refused_by_fault(session, msg)
    if refused is not None:
        return refused
    session.rollback_all()
    if session.sql is not None:
        session.sql.rollback()
    return Reply(0)


@handles("AN", refusal=no_reply)
def autocommit_on(session, msg):
    no_stray_bytes(msg)
    session.autocommit = True
    if session.sql is not None:
        try:
            session.sql.commit()      # turning auto-commit on ends the open transaction
        except ServerError as e:
            session.log("commit at AN failed: %s" % e.text)


@handles("AF", refusal=no_reply)
def autocommit_off(session, msg):
    no_stray_bytes(msg)
    session.autocommit = False


def _object_refusal(session, text):
    return Reply(0, session.enc.text("error") + session.enc.text("<PROTOCOL> %s" % text))


@handles("Y9", refusal=_object_refusal)
def create_object(session, msg):
    loc = session.locale
    try:
        items = codec.split_items(msg.body)
        if (len(items) != 2 or items[0].type != codec.ITEM_POSINT or items[0].data != b"\x01"
                or items[1].type != codec.ITEM_ASCII):
            codec.violation("Y9 of %s, expected the integer 1 and an 8-bit class name"
                            % ",".join("type %d" % it.type for it in items))
        class_name = items[1].as_text(loc) if len(items) > 1 else ""
    except codec.ProtocolViolation:
        raise
    except codec.CodecError as e:
        class_name = None
        reason = "<PROTOCOL> %s" % e
    for f in session.faults.take("Y9", names={"refuse-object"}):
        class_name = None
        reason = f.arg or "<FAULT> no object"
    if class_name is not None:
        if class_name == NET_REMOTE_OBJECT:
            obj = CLASSES[NET_REMOTE_OBJECT].instantiate(session)
            session.objects.sent(obj)
            session.objects.fresh.clear()
            return Reply(0, session.enc.text(str(obj.oref)))
        reason = "<CLASS DOES NOT EXIST> *%s" % class_name
    return Reply(0, session.enc.text("error") + session.enc.text(reason))


# ---------------------------------------------------------------------------
# Native calls (message type = operation code + 0xC240).

def native_refusal(session, text):
    return Reply(codec.sysio_status_type(ST_PROTOCOL), session.enc.text("<PROTOCOL> %s" % text))


def native(session, msg):
    code = msg.native_code
    for f in session.faults.take(None, code, names={"error-reply"}):
        return Reply(codec.sysio_status_type(int(f.arg or ST_INTERNAL)),
                     session.enc.text("<FAULT> native %d refused" % code))
    try:
        req = parse_request(code, msg.body, session.locale)
        body = NativeCall(session, req).run()
        status = 0
    except codec.ProtocolViolation:
        raise
    except ServerError as e:
        status, body = e.status, session.enc.text(e.text)
    except (ArithmeticError, ValueError, TypeError) as e:
        # A server fault, not the client's: answered, and counted for the tests to see.
        session.server.record_violation("job %d: internal error in native %d: %r"
                                        % (session.job, code, e))
        status, body = ST_INTERNAL, session.enc.text("<INTERNAL> %s" % e)
    finally:
        session.objects.sweep()
    return Reply(codec.sysio_status_type(status), body)


# The SQL messages (registered when their module loads).
from . import sqlmsg  # noqa: E402,F401
# The server's gateway requests in the middle of a request (%Test.Gateway).
from . import gateway_classes  # noqa: E402,F401
