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
from .values import ServerError, ST_INTERNAL

HANDLERS = {}   # 16-bit message type -> (handler, phase required)

# Login refusals: the reply's type field, then the reason text.
LOGIN_ACCESS_DENIED = 1
LOGIN_NO_NAMESPACE = 2
LOGIN_MALFORMED = 3

# Reply type field for a message type the server does not serve.
UNSUPPORTED_MESSAGE = 400


def handles(letters, phase=READY):
    def deco(fn):
        HANDLERS[codec.type_code(letters)] = (fn, phase)
        return fn
    return deco


def dispatch(session, msg):
    t = msg.header.type
    entry = HANDLERS.get(t)
    if entry is None and msg.native_code is not None and 1 <= msg.native_code <= 0x3F:
        entry = (native, READY)
    session.check_sequence(msg)
    name = msg.letters or "native %s" % msg.native_code
    session.server.trace("job %d < %s seq=%d len=%d"
                         % (session.job, name, codec.signed32(msg.sequence), len(msg.body)))
    if entry is None:
        if session.phase < READY:
            raise CloseConnection("message %s before login" % name)
        return Reply(UNSUPPORTED_MESSAGE, codec.text_item(
            "<NOT SUPPORTED> message type %s" % name, session.locale))
    fn, phase = entry
    if session.phase < phase:
        session.violation("message %s before %s" % (name, "login" if phase == READY else "handshake"))
        raise CloseConnection("message %s out of order" % name)
    return fn(session, msg)


# ---------------------------------------------------------------------------
# Handshake, login, disconnect.

@handles("HS", phase=NEW)
def handshake(session, msg):
    if session.phase != NEW:
        session.violation("second handshake")
    if len(msg.body) >= 2:
        session.client_protocol = struct.unpack_from("<H", msg.body)[0]
    else:
        session.violation("handshake body of %d bytes" % len(msg.body))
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
    name = codec.LOCALE_NAMES[session.locale]
    session.phase = HANDSHAKEN
    session.handshake_body = bytes(msg.body)
    body = struct.pack("<HH", protocol & 0xFFFF, flags) + codec.bytes_item(name.encode("ascii"))
    return Reply(0, body)


def _refuse(session, code, text):
    session.log("login refused: %s" % text)
    return Reply(code, codec.text_item(text, session.locale), close_after=True)


@handles("CN", phase=HANDSHAKEN)
def login(session, msg):
    if session.phase == READY:
        session.violation("second login")
    loc = session.locale
    try:
        items = codec.split_items(msg.body)
        if len(items) != 12:
            raise codec.CodecError("%d items, expected 12" % len(items))
        namespace = items[0].as_text(loc)
        user_forms = _credential_forms(items[1], loc)
        pass_forms = _credential_forms(items[2], loc)
        ints = [it.as_int() for it in items[9:12]]
        shm_text = items[7].as_text(loc)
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
    w = codec.ListWriter(loc)
    w.text(cfg.version_text + "|" + cfg.server_dir)
    w.integer(cfg.delimited_identifiers)
    w.integer(0)
    w.integer(session.isolation)
    w.text(str(session.job))
    w.bytes8(b"")
    w.integer(session.feature_options)
    reply = Reply(0, w.getvalue())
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


def _credential_forms(item, locale):
    """The unscrambled units of a credential item. An 8-bit server's units
    are bytes: normally written through the code page as characters, but a
    client may send them as raw bytes; both readings are tried."""
    forms = [unscramble(item.text_units(locale))]
    t = item.base_type
    if locale != codec.LOCALE_UNICODE and t in (codec.ITEM_ASCII, codec.ITEM_OREF_ASCII):
        raw = unscramble(list(item.data))
        if raw != forms[0]:
            forms.append(raw)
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

@handles("GI")
def gateway_init(session, msg):
    try:
        ints = [it.as_int() for it in codec.split_items(msg.body)[:3]]
    except codec.CodecError as e:
        return Reply(LOGIN_MALFORMED, codec.text_item("<PROTOCOL> %s" % e, session.locale))
    if len(ints) == 3:
        session.autocommit = ints[0] != 2
        session.isolation = ints[1]
        session.feature_options = ints[2]
    cfg = session.config
    w = codec.ListWriter(session.locale)
    w.text(cfg.version_text + "|" + cfg.server_dir)
    w.integer(cfg.delimited_identifiers)
    w.integer(session.isolation)
    w.text(str(session.job))
    w.bytes8(b"")
    w.integer(session.feature_options)
    return Reply(0, w.getvalue())


def _refused_by_fault(session, msg):
    for f in session.faults.take(msg.letters, names={"error-reply"}):
        return Reply(int(f.arg or 5099), codec.text_item("<FAULT> %s refused" % msg.letters, session.locale))
    return None


@handles("TC")
def commit(session, msg):
    refused = _refused_by_fault(session, msg)
    if refused is not None:
        return refused
    session.tmarks.clear()
    session.end_transaction()
    return Reply(0)


@handles("TR")
def rollback(session, msg):
    refused = _refused_by_fault(session, msg)
    if refused is not None:
        return refused
    session.rollback_all()
    return Reply(0)


@handles("AN")
def autocommit_on(session, msg):
    session.autocommit = True


@handles("AF")
def autocommit_off(session, msg):
    session.autocommit = False


@handles("Y9")
def create_object(session, msg):
    loc = session.locale
    try:
        items = codec.split_items(msg.body)
        class_name = items[1].as_text(loc) if len(items) > 1 else ""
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
            return Reply(0, codec.text_item(str(obj.oref), loc))
        reason = "<CLASS DOES NOT EXIST> *%s" % class_name
    return Reply(0, codec.text_item("error", loc) + codec.text_item(reason, loc))


# ---------------------------------------------------------------------------
# Native calls (message type = operation code + 0xC240).

def native(session, msg):
    code = msg.native_code
    try:
        req = parse_request(code, msg.body, session.locale)
        body = NativeCall(session, req).run()
        status = 0
    except ServerError as e:
        status, body = e.status, codec.text_item(e.text, session.locale)
    except (ArithmeticError, ValueError, TypeError) as e:
        # A server fault, not the client's: answered, and counted for the tests to see.
        session.server.record_violation("job %d: internal error in native %d: %r"
                                        % (session.job, code, e))
        status, body = ST_INTERNAL, codec.text_item("<INTERNAL> %s" % e, session.locale)
    finally:
        session.objects.sweep()
    return Reply(codec.sysio_status_type(status), body)


# The server's gateway requests in the middle of a request (%Test.Gateway).
from . import gateway_classes  # noqa: E402,F401
