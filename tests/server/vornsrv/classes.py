"""Server classes and routines the server offers to native calls.

A method gets a Call: the job's session, the arguments (Arg, whose value a
by-reference argument may change) and, for an instance method, the object.
It returns the call's result (None when it has none).
"""

from . import codec
from .state import ServerObject
from .values import (ServerError, ST_CLASS, ST_FUNCTION, ST_METHOD, ST_NOLINE,
                     ST_NOROUTINE, ST_PARAMETER, ST_PROPERTY, ST_SUBSCRIPT,
                     ST_THROW, UNDEF, add_numbers, subscript_key, to_number, to_text)


class Arg:
    __slots__ = ("value", "by_ref", "raw")

    def __init__(self, value, by_ref=False, raw=b""):
        self.value = value
        self.by_ref = by_ref
        self.raw = raw

    def __repr__(self):
        return "Arg(%r%s)" % (self.value, ", by_ref" if self.by_ref else "")


class Call:
    def __init__(self, session, args, this=None, name=""):
        self.session = session
        self.args = args
        self.this = this
        self.name = name

    @property
    def locale(self):
        return self.session.locale

    def value(self, i, default=UNDEF):
        if i < len(self.args) and self.args[i].value is not UNDEF:
            return self.args[i].value
        return default

    def text(self, i, default=""):
        v = self.value(i)
        return default if v is UNDEF else to_text(v, self.locale)

    def number(self, i, default=0):
        v = self.value(i)
        return to_number(default if v is UNDEF else v, self.locale)

    def obj(self, i):
        v = self.value(i)
        if not isinstance(v, ServerObject):
            raise ServerError(ST_PARAMETER, "<PARAMETER> argument %d is not an object" % (i + 1))
        return v

    def given(self):
        return [a for a in self.args if a.value is not UNDEF]


class ServerClass:
    def __init__(self, name, properties=None):
        self.name = name
        self.class_methods = {}
        self.methods = {}
        self.properties = dict(properties or {})

    def class_method(self, name, max_args=None):
        def deco(fn):
            self.class_methods[name] = (fn, max_args)
            return fn
        return deco

    def method(self, name, max_args=None):
        def deco(fn):
            self.methods[name] = (fn, max_args)
            return fn
        return deco

    def instantiate(self, session):
        obj = session.objects.new(self)
        for k, v in self.properties.items():
            obj.props[k] = v
        return obj


CLASSES = {}
ROUTINES = {}


def server_class(name, properties=None):
    cls = ServerClass(name, properties)
    CLASSES[name] = cls
    return cls


def routine_label(routine, label, max_args=None):
    def deco(fn):
        ROUTINES.setdefault(routine, {})[label] = (fn, max_args)
        return fn
    return deco


def _check_args(entry, call, what):
    fn, max_args = entry
    if max_args is not None and len(call.args) > max_args:
        raise ServerError(ST_PARAMETER, "<PARAMETER> %s takes at most %d arguments" % (what, max_args))
    return fn(call)


def call_class_method(session, class_name, method, args):
    cls = CLASSES.get(class_name)
    if cls is None:
        raise ServerError(ST_CLASS, "<CLASS DOES NOT EXIST> *%s" % class_name)
    entry = cls.class_methods.get(method)
    if entry is None:
        raise ServerError(ST_METHOD, "<METHOD DOES NOT EXIST> *%s,%s" % (method, class_name))
    return _check_args(entry, Call(session, args, name=method), "%s.%s" % (class_name, method))


def call_method(session, obj, method, args):
    entry = obj.cls.methods.get(method)
    if entry is None:
        raise ServerError(ST_METHOD, "<METHOD DOES NOT EXIST> *%s,%s" % (method, obj.cls.name))
    return _check_args(entry, Call(session, args, this=obj, name=method), "%s.%s" % (obj.cls.name, method))


def call_routine(session, routine, label, args):
    labels = ROUTINES.get(routine)
    if labels is None:
        raise ServerError(ST_NOROUTINE, "<NOROUTINE> *%s" % routine)
    entry = labels.get(label)
    if entry is None:
        raise ServerError(ST_NOLINE, "<NOLINE> %s^%s" % (label, routine))
    return _check_args(entry, Call(session, args, name=label), "%s^%s" % (label, routine))


def get_property(obj, name):
    if name not in obj.props and name not in obj.cls.properties:
        raise ServerError(ST_PROPERTY, "<PROPERTY DOES NOT EXIST> *%s,%s" % (name, obj.cls.name))
    return obj.props.get(name, "")


def set_property(session, obj, name, value):
    if name not in obj.cls.properties:
        raise ServerError(ST_PROPERTY, "<PROPERTY DOES NOT EXIST> *%s,%s" % (name, obj.cls.name))
    session.objects.set_property(obj, name, value)


def _leading_int(text):
    digits = ""
    for c in text.strip():
        if not ("0" <= c <= "9"):
            break
        digits += c
    return int(digits) if digits else None


# ---------------------------------------------------------------------------
# System classes the client calls by name.

_version = server_class("%SYSTEM.Version")


@_version.class_method("GetVersion", 0)
def _get_version(call):
    return call.session.server.config.version_text


@_version.class_method("GetMajor", 0)
def _get_major(call):
    return call.session.server.config.version_numbers[0]


@_version.class_method("GetMinor", 0)
def _get_minor(call):
    return call.session.server.config.version_numbers[1]


_gateway = server_class("%Net.Remote.Gateway")


@_gateway.class_method("%ReleaseObjects", 1)
def _release_objects(call):
    """Gives back one client reference per listed OREF (a list that begins
    with ','); answers the freed proxies of client objects, ','-separated."""
    freed = []
    for piece in call.text(0).split(","):
        oref = _leading_int(piece)
        if oref is not None:
            freed += call.session.objects.release_client(oref)
    return ",".join(str(o.oref) for o in freed if o.cls.name == NET_REMOTE_OBJECT)


@_gateway.class_method("%WriteOutput", 1)
def _write_output(call):
    call.session.output.append(call.text(0))


@_gateway.class_method("%SubscriptSortOrder")
def _subscript_sort_order(call):
    """-1, 0 or 1: how the last two arguments sort as subscripts (numbers
    before strings); a first argument in front names the global."""
    if len(call.args) < 2:
        raise ServerError(ST_PARAMETER, "<PARAMETER> two subscripts expected")
    a = subscript_key(call.args[-2].value, call.locale, allow_empty=True)
    b = subscript_key(call.args[-1].value, call.locale, allow_empty=True)
    return (a > b) - (a < b)


NET_REMOTE_OBJECT = "%Net.Remote.Object"
_remote_object = server_class(NET_REMOTE_OBJECT)


# ---------------------------------------------------------------------------
# A sample class with instances.

_person = server_class("Sample.Person", {"Name": "", "Age": 0, "Spouse": ""})


@_person.class_method("%New", 2)
def _person_new(call):
    obj = _person.instantiate(call.session)
    if call.value(0) is not UNDEF:
        obj.props["Name"] = call.value(0)
    if call.value(1) is not UNDEF:
        obj.props["Age"] = call.value(1)
    return obj


@_person.class_method("Count", 0)
def _person_count(call):
    return sum(1 for o in call.session.objects.objects.values() if o.cls is _person)


@_person.class_method("Oldest")
def _person_oldest(call):
    people = [call.obj(i) for i in range(len(call.args))]
    if not people:
        return ""
    return max(people, key=lambda p: to_number(p.props.get("Age", 0), call.locale))


@_person.method("Greet", 1)
def _person_greet(call):
    greeting = call.text(0, "Hello")
    return "%s, %s" % (greeting, to_text(call.this.props.get("Name", ""), call.locale))


@_person.method("Birthday", 0)
def _person_birthday(call):
    age = add_numbers(to_number(call.this.props.get("Age", 0), call.locale), to_number(1))
    call.this.props["Age"] = age
    return age


@_person.method("Marry", 1)
def _person_marry(call):
    set_property(call.session, call.this, "Spouse", call.obj(0))


@_person.method("Rename", 1)
def _person_rename(call):
    """By reference: the argument brings the new name and takes the old one back."""
    old = call.this.props.get("Name", "")
    call.this.props["Name"] = call.value(0, "")
    if call.args:
        call.args[0].value = old


@_person.method("Describe", 0)
def _person_describe(call):
    p = call.this.props
    return "%s (%s)" % (to_text(p.get("Name", ""), call.locale), to_text(p.get("Age", 0)))


# ---------------------------------------------------------------------------
# Test helpers: echo, argument inspection, by-reference outputs, faults.

_test = server_class("%Test.Server")


def type_name(arg):
    v = arg.value
    if v is UNDEF:
        return "undefined"
    t = codec.read_item(arg.raw, 0, len(arg.raw)).base_type if arg.raw else None
    names = {0: "null", 1: "text8", 2: "text16", 4: "int", 5: "int", 6: "decimal",
             7: "decimal", 8: "double", 9: "double", 25: "oref", 26: "oref"}
    name = "null" if v == b"" and t == 1 else names.get(t, "?")
    return name + ("&" if arg.by_ref else "")


@_test.class_method("Echo", 1)
def _echo(call):
    return call.value(0, "")


@_test.class_method("ArgCount")
def _arg_count(call):
    return len(call.given())


@_test.class_method("ArgTypes")
def _arg_types(call):
    """The kind of each argument item as sent, "&" marking by-reference ones."""
    return ",".join(type_name(a) for a in call.args)


@_test.class_method("ArgHex")
def _arg_hex(call):
    """The argument items exactly as they arrived, in hex, one per argument."""
    return ",".join(a.raw.hex() for a in call.args)


@_test.class_method("Swap", 2)
def _swap(call):
    if len(call.args) == 2:
        a, b = call.args
        a.value, b.value = b.value, a.value


@_test.class_method("Twice", 1)
def _twice(call):
    """Doubles a by-reference number; returns the number before."""
    old = call.value(0, 0)
    if call.args:
        n = call.number(0)
        call.args[0].value = add_numbers(n, n)
    return old


@_test.class_method("Hold", 1)
def _hold(call):
    obj = call.obj(0)
    call.session.objects.hold(obj)
    call.session.held.append(obj)


@_test.class_method("Held", 0)
def _held(call):
    return call.session.held[-1] if call.session.held else ""


@_test.class_method("Unhold", 0)
def _unhold(call):
    if call.session.held:
        call.session.objects.unhold(call.session.held.pop())


@_test.class_method("ObjectCount", 0)
def _object_count(call):
    return len(call.session.objects.objects)


@_test.class_method("Output", 0)
def _output(call):
    text = "".join(call.session.output)
    call.session.output.clear()
    return text


@_test.class_method("JobNumber", 0)
def _job_number(call):
    return call.session.job


@_test.class_method("Login", 0)
def _login(call):
    """The handshake body in hex and what the login carried (not the
    credentials), one "name=value" line each."""
    s = call.session
    lines = ["handshake=" + (getattr(s, "handshake_body", None) or b"").hex()]
    lines += ["%s=%s" % kv for kv in getattr(s, "login_facts", [])]
    return "\n".join(lines)


@_test.class_method("AutoCommit", 0)
def _auto_commit(call):
    """1 while the connection is in auto-commit mode, else 0."""
    return 1 if call.session.autocommit else 0


@_test.class_method("Sleep", 1)
def _sleep(call):
    ms = int(call.number(0))
    call.session.sleep(min(max(ms, 0), 60000) / 1000.0)
    return ms


@_test.class_method("Fail", 1)
def _fail(call):
    raise ServerError(ST_THROW, "<THROW> %s" % call.text(0))


@_test.class_method("Violations", 0)
def _violations(call):
    return call.session.server.violation_count()


@_test.class_method("Unusual", 0)
def _unusual(call):
    """How many forms the protocol allows but no client writer produces arrived."""
    return call.session.server.unusual_count()


@_test.class_method("MakeList")
def _make_list(call):
    """The arguments as an embedded list (an 8-bit item holding list items)."""
    enc = call.session.enc
    return b"".join(enc.value(a.value, oref_text=lambda o: o.oref_text) for a in call.args)


_fault = server_class("%Test.Fault")


@_fault.class_method("Arm", 1)
def _fault_arm(call):
    """Arms a switch on this connection, from the next reply on."""
    call.session.arm_after_reply(_parse_fault(call.text(0)))


@_fault.class_method("ArmNext", 1)
def _fault_arm_next(call):
    """Arms a switch for the next connection the server accepts."""
    call.session.server.arm_next_connection(_parse_fault(call.text(0)))


@_fault.class_method("Clear", 0)
def _fault_clear(call):
    call.session.faults.clear()
    call.session.server.clear_next_connection()


@_fault.class_method("List", 0)
def _fault_list(call):
    return call.session.faults.describe()


def _parse_fault(text):
    from .faults import Fault, FaultSwitchError
    try:
        return Fault.parse(text)
    except (FaultSwitchError, ValueError) as e:
        raise ServerError(ST_FUNCTION, "<FUNCTION> %s" % e) from None


# ---------------------------------------------------------------------------
# A routine with a few labels, for functions and procedures.

ROUTINE = "vornTest"


@routine_label(ROUTINE, "Echo", 1)
def _r_echo(call):
    return call.value(0, "")


@routine_label(ROUTINE, "Add")
def _r_add(call):
    total = to_number(0)
    for i in range(len(call.args)):
        total = add_numbers(total, call.number(i))
    return total


@routine_label(ROUTINE, "Concat")
def _r_concat(call):
    return "".join(call.text(i) for i in range(len(call.args)))


@routine_label(ROUTINE, "Upper", 1)
def _r_upper(call):
    return call.text(0).upper()


@routine_label(ROUTINE, "Double", 1)
def _r_double(call):
    """Doubles a by-reference number; returns the number before."""
    return _twice(call)


@routine_label(ROUTINE, "Ping", 0)
def _r_ping(call):
    """Counts its calls in ^vornTest("ping") of the job's namespace."""
    s = call.session
    key = subscript_key("ping")
    with s.store.lock:
        s.store.increment(s.namespace, "vornTest", [key], 1, s.locale, s.journal())


@routine_label(ROUTINE, "SetGlobal")
def _r_set_global(call):
    """SetGlobal(name, value, subscripts...): sets ^name(subscripts) = value."""
    s = call.session
    name = call.text(0).lstrip("^")
    if not name:
        raise ServerError(ST_SUBSCRIPT, "<SUBSCRIPT> no global name")
    keys = [subscript_key(a.value, s.locale) for a in call.args[2:]]
    with s.store.lock:
        s.store.set(s.namespace, name, keys, call.value(1, b""), s.journal())


@routine_label(ROUTINE, "Fail", 1)
def _r_fail(call):
    raise ServerError(ST_THROW, "<THROW> %s" % call.text(0))


@routine_label(ROUTINE, "Get")
def _r_get(call):
    """Get(name, subscripts...): the value of ^name(subscripts), or <UNDEFINED>
    (status 1009) as any server code that reads an undefined node."""
    from .state import MISSING
    from .values import ST_UNDEFINED, format_reference
    s = call.session
    name = call.text(0).lstrip("^")
    if not name:
        raise ServerError(ST_SUBSCRIPT, "<SUBSCRIPT> no global name")
    keys = [subscript_key(a.value, s.locale) for a in call.args[1:]]
    with s.store.lock:
        value = s.store.get(s.namespace, name, keys)
    if value is MISSING:
        raise ServerError(ST_UNDEFINED, "<UNDEFINED> %s" % format_reference(name, keys))
    return value
