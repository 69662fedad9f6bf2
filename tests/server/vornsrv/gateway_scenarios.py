"""Conversations with a gateway, each checking the exact bytes of every reply.

The C++ tests run them by name against a gateway whose host is their object model
(tests/support/ObjectHost.h): over a socket to a standalone gateway server
(tests/server/gateway_client.py), or as the server-started messages of a request on a
client connection (%Test.Gateway.Run, gateway_classes.py). A scenario raises
ScenarioFailure at the first reply that is not what the protocol asks for; what the host
did is checked by the C++ test afterwards.
"""

import threading
import time

from . import codec
from .gateway_driver import bytes_item, double_item, int_item, text_item, GatewayError, Oref, PeerClosed

SCENARIOS = {}


class ScenarioFailure(AssertionError):
    pass


class Context:
    """What a scenario works with: its driver, the server name the gateway was started
    with, and (standalone only) a way to open further sessions."""

    def __init__(self, driver, server_name="", open_session=None, standalone=True):
        self.driver = driver
        self.server_name = server_name
        self.open_session = open_session
        self.standalone = standalone

    def open(self, **kw):
        if self.open_session is None:
            raise ScenarioFailure("this scenario needs a standalone gateway server")
        return self.open_session(**kw)


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def run(name, ctx, args=()):
    """"ok", or the reason the scenario failed."""
    fn = SCENARIOS.get(name)
    if fn is None:
        return "FAILED: no scenario %r" % name
    try:
        fn(ctx, *args)
    except (ScenarioFailure, GatewayError, codec.CodecError, OSError) as e:
        return "FAILED: %s: %s" % (type(e).__name__, e)
    return "ok"


# ---------------------------------------------------------------------------
# The bytes replies are made of, spelled out.

def t8(text):
    """A short 8-bit text item."""
    data = text.encode("latin-1")
    assert len(data) < 250
    return bytes((len(data) + 2, 1)) + data


def i8(n):
    """A small non-negative integer item (0 has no data byte)."""
    assert 0 <= n < 128
    return b"\x02\x04" if n == 0 else bytes((3, 4, n))


END = bytes.fromhex("05 01 65 6e 64")   # "end"
U2 = b"\x01\x01"                          # two undefined items
NULL = b"\x02\x01"
VALUE = t8("value")
OBJECT = t8("object")


def value_reply(item):
    """A method's reply with a data value."""
    return VALUE + item + END + U2


def same(got, want, what):
    if got != want:
        if isinstance(got, bytes) and isinstance(want, bytes):
            raise ScenarioFailure("%s:\n  got  %s\n  want %s" % (what, got.hex(" "), want.hex(" ")))
        raise ScenarioFailure("%s: got %r, want %r" % (what, got, want))


def expect(condition, what):
    if not condition:
        raise ScenarioFailure(what)


def ok(reply, letters, body, what):
    if reply.letters != letters:
        raise ScenarioFailure("%s: a %r reply (%r), expected %s" % (what, reply.letters, reply.error, letters))
    same(reply.body, body, what)


def fails(reply, text, what, exact=True):
    if reply.letters != "Y5":
        raise ScenarioFailure("%s: %r instead of an error reply" % (what, reply))
    if exact:
        same(reply.error, text, what)
    elif text not in reply.error:
        raise ScenarioFailure("%s: error %r lacks %r" % (what, reply.error, text))


ARG = "<ARGUMENT ERROR> Bad argument given; Details: "


def finish(ctx):
    """A standalone session ends with "Y4"; a request on a client connection just returns."""
    if ctx.standalone:
        ok(ctx.driver.disconnect(), "Y4", b"", "disconnect")
        expect(ctx.driver.transport.closed_by_peer(), "the session ends after the disconnect reply")


# ---------------------------------------------------------------------------
# Sessions.

@scenario
def session_messages(ctx):
    d = ctx.driver
    name = t8(ctx.server_name)
    ok(d.connect(protocol=70, modules=["mod.a", "mod.b"]), "Y0", i8(69) + i8(69) + i8(0) + name,
       "Y0 at protocol 70")
    ok(d.connect(protocol=61, server_dir="/nonexistent/vorn"), "Y0", i8(61) + i8(61) + i8(1),
       "Y0 at protocol 61 with a server directory")
    ok(d.connect(protocol=61), "Y0", i8(61) + i8(61), "Y0 at protocol 61 without one")
    ok(d.connect(protocol=64, compact=True), "Y0", i8(64) + i8(64) + i8(0) + name, "Y0 at protocol 64")
    ok(d.method("Echo", "echo", [1.5]), "YU", value_reply(double_item(1.5, compact=False)),
       "no compact doubles below protocol 65")
    ok(d.connect(protocol=65, compact=True), "Y0", i8(65) + i8(65) + i8(0) + name, "Y0 at protocol 65")
    ok(d.method("Echo", "echo", [1.5]), "YU", value_reply(double_item(1.5, compact=True)),
       "compact doubles from protocol 65")
    ok(d.connect(), "Y0", i8(69) + i8(69) + i8(0) + name, "Y0 again")
    ok(d.ping(), "YQ", name, "ping")
    ok(d.echo(), "YY", b"", "echo")
    ok(d.load_modules("2:system", ["sys.a", "sys.b"]), "YP", b"", "modules with the system flag")
    ok(d.load_modules("1", ["user.c"]), "YP", b"", "a module without it")
    fails(d.load_modules("x", []), "Module count is no number: x", "a count that is no number", exact=False)
    # A failed request is answered and the session goes on.
    fails(d.load_modules("1", ["missing"]), "No module named missing", "a module the host lacks")
    ok(d.ping(), "YQ", name, "ping after a failure")
    ok(d.disconnect(), "Y4", b"", "disconnect")
    expect(d.transport.closed_by_peer(), "the session ends after the disconnect reply")


@scenario
def no_redirect(ctx):
    d = ctx.driver
    ok(d.connect(no_redirect=True), "Y0", i8(69) + i8(69) + i8(0) + t8(ctx.server_name), "Y0")
    ok(d.ping(), "YQ", t8(ctx.server_name), "ping")
    ok(d.disconnect(), "Y4", b"", "disconnect")


@scenario
def passphrase_session(ctx):
    """The session that opened with the right passphrase header works."""
    d = ctx.driver
    ok(d.ping(), "YQ", t8(ctx.server_name), "ping")
    ok(d.disconnect(), "Y4", b"", "disconnect")


@scenario
def unknown_code(ctx):
    d = ctx.driver
    d.connect(no_redirect=True)
    d.send("YZ")
    expect(d.transport.closed_by_peer(), "an unknown message code ends the session")


@scenario
def type_zero(ctx):
    """A message of type 0 with an empty body gets no reply: the next reply is the ping's."""
    d = ctx.driver
    d.send(0, b"")
    ok(d.ping(), "YQ", t8(ctx.server_name), "ping after a type-0 message")
    finish(ctx)


@scenario
def client_session(ctx):
    """The session messages on a client connection, in the middle of a request."""
    d = ctx.driver
    ok(d.connect(no_redirect=True), "Y0", i8(69) + i8(69) + i8(0) + NULL, "Y0")
    ok(d.connect(protocol=61, no_redirect=True), "Y0", i8(61) + i8(61), "Y0 at protocol 61")
    ok(d.connect(protocol=69, no_redirect=True), "Y0", i8(69) + i8(69) + i8(0) + NULL, "Y0 again")
    ok(d.ping(), "YQ", NULL, "ping: no gateway server, no server name")
    ok(d.echo(), "YY", b"", "echo")
    ok(d.load_modules("1:system", ["sys.z"]), "YP", b"", "modules")
    fails(d.request("Y6"), "<USAGE ERROR>; Details: Shutdown refused: a request on a client connection cannot end the "
          "process", "a client connection does not end the process")
    ok(d.method("**Utility**", "getGatewayThreadCount", []), "YU", value_reply(i8(0)), "no gateway threads")
    ok(d.ping(), "YQ", NULL, "the connection goes on")


@scenario
def client_disconnect(ctx):
    """A disconnect request ends the gateway's service of the connection; the request the
    client waits for fails, and so does the next server request that reaches the gateway."""
    d = ctx.driver
    ok(d.connect(), "Y0", i8(69) + i8(69) + i8(0) + NULL, "Y0 with output redirection")
    ok(d.disconnect(), "Y4", b"", "disconnect")
    d.send("YQ")


@scenario
def send_unknown(ctx):
    ctx.driver.send("YZ")


@scenario
def stop_server(ctx):
    """Y6 with the stop flag is answered and the session goes on."""
    d = ctx.driver
    ok(d.shutdown(stop=True), "Y6", b"", "stop")
    ok(d.ping(), "YQ", t8(ctx.server_name), "the session goes on after a stop")
    ok(d.disconnect(), "Y4", b"", "disconnect")


@scenario
def end_process(ctx):
    """Y6 without the stop flag ends the host's process: nothing is answered."""
    d = ctx.driver
    d.connect(no_redirect=True)
    d.shutdown()
    expect(d.transport.closed_by_peer(10), "the process ends")


# ---------------------------------------------------------------------------
# Objects.

@scenario
def objects(ctx):
    d = ctx.driver
    d.connect(no_redirect=True)
    ok(d.construct(11, "Counter", [5]), "YA", END + U2, "constructor")
    ok(d.method("11@Counter", "add", [3]), "YU", value_reply(i8(8)), "method on 12@...")
    ok(d.method("11", "add", [1]), "YU", value_reply(i8(9)), "method on the OREF digits alone")
    ok(d.method("11@Whatever", "add", [1]), "YU", value_reply(i8(10)), "the class after @ does not count")
    fails(d.method("Counter", "add", [1]), "No method Counter.add", "a class name alone is a class call")
    fails(d.method("@Counter", "add", [1]), "No method @Counter.add", "@ and a class name is a class call")
    fails(d.method("0@Counter", "add", [1]), "No method 0@Counter.add", "OREF 0 is a class call")
    fails(d.method("99@Counter", "add", [1]),
          ARG + "No host object is registered under the object reference 99", "an unregistered OREF")
    fails(d.method("11", None, []), ARG + "Method name cannot be null", "a null method name")
    fails(d.method(None, "add", []), "No method .add", "a null target is an empty class name")
    ok(d.method("11", "name", []), "YU", value_reply(text_item("Zähler 10")), "a text result")
    ok(d.method("Echo", "nothing", []), "YU", value_reply(NULL), "none")

    # Properties: YV and YB end with two undefined items, no "end".
    ok(d.get("11", "value"), "YV", VALUE + i8(10) + U2, "get")
    ok(d.set("11", "value", 42), "YB", U2, "set")
    ok(d.get("11", "value"), "YV", VALUE + i8(42) + U2, "get after set")
    ok(d.set("11", "label", "hi"), "YB", U2, "set a text")
    ok(d.get("11", "label"), "YV", VALUE + t8("hi") + U2, "get a text")
    fails(d.get("11", None), ARG + "Property name cannot be null", "YV without a property name")
    fails(d.set("11", None, 1), "Property name cannot be null", "YB without a property name")
    fails(d.get(None, "value"), ARG + "Classname or OREF cannot be null", "YV without a target")
    fails(d.get("11", "colour"), "No property colour", "a property the host lacks")

    # Results that are objects.
    ok(d.method("11", "self", []), "YU", OBJECT + bytes_item(b"11", oref=True) + END + U2,
       "a registered object goes as its OREF")
    first = d.serve.next_oref if ctx.standalone else None
    r = d.method("Echo", "make", [])
    expect(r.letters == "YU", "make: %r" % r)
    tag, oref = r.result()
    same(tag, "object", "a new host object")
    if first is not None:
        same(oref, str(first), "the OREF the server gave in its Y9 answer")
    ok(d.method(oref, "add", [1]), "YU", value_reply(i8(8)), "the new object is registered under its OREF")
    fails(d.method("Echo", "wrong", []),
          "<SUPPORT ERROR> Feature is not supported; Details: A value of type 16 cannot be sent to the server as an object",
          "a value that is no host object is not sent as one")

    # Arguments: an OREF of a host object arrives as that object, an unknown one as a proxy.
    ok(d.method("Echo", "kinds", [1, "a", Oref("11@Counter"), Oref("88@Sample.Person"), None]), "YU",
       value_reply(t8("2,25,14,14,0")), "argument kinds: a server text comes as raw 8-bit text")
    # The same reference twice: each argument takes a reference and gives it back.
    ok(d.method("Echo", "kinds", [Oref("11@Counter"), Oref("11@Counter"), Oref("90@X"), Oref("90@X", wide=True)]),
       "YU", value_reply(t8("14,14,14,14")), "repeated references")
    ok(d.method("Echo", "whoIs", [Oref("11@Counter")]), "YU", value_reply(t8("Counter 42")), "a host object")
    ok(d.method("Echo", "whoIs", [Oref("89@Sample.Person")]), "YU", value_reply(t8("proxy 89")), "a proxy")
    ok(d.method("Echo", "asInt", [Oref("11@Counter")]), "YU", value_reply(i8(22)),
       "with a declared integer type the reference arrives as a number")

    # Utility methods.
    r = d.method("**Utility**", "dumpProxyMaps", [])
    tag, item = r.result()
    expect(item.as_text().startswith("NetRemoteObjectMap:"), "dumpProxyMaps: %r" % item.as_text())
    expect("PendingReleaseList:" in item.as_text(), "dumpProxyMaps lists the pending releases")
    ok(d.method("**Utility**", "hello", []), "YU", value_reply(t8("hello from the host")),
       "another utility name is a method of the host's **Utility** class")
    ok(d.method("**Utility**", "castAs", [Oref("11@Counter"), "Other", 21]), "YU", value_reply(i8(1)), "castAs")
    ok(d.method("21", "add", [0]), "YU", value_reply(i8(42)), "the object under its second OREF")
    ok(d.method("**Utility**", "castAs", [Oref("11@Counter"), "Other", 21]), "YU", value_reply(i8(1)), "castAs again")
    fails(d.method("**Utility**", "castAs", [5, "Other", 22]),
          "<SUPPORT ERROR> Feature is not supported; Details: castAs: the first argument is no host object",
          "castAs of a value that is no host object")

    # The constructor must make an object.
    fails(d.construct(40, "Broken", []), "Invalid object returned by EXECUTE_CONSTRUCTOR", "a constructor's text")
    fails(d.method("40", "add", [1]), ARG + "No host object is registered under the object reference 40",
          "nothing registered for it")
    fails(d.construct(41, "Nowhere", []), "No class Nowhere", "an unknown class")

    # Host failures: the host's text exactly, as wide text where it needs to be; the objects
    # among the arguments are given back all the same.
    fails(d.method("11", "fail", ["Fehler ü", Oref("11@Counter")]), "Fehler ü", "the host's error text")
    fails(d.method("11", "raise", ["kaputt ✗ €", Oref("91@X")]), "kaputt ✗ €", "a standard exception's UTF-8 text")
    ok(d.ping(), "YQ", t8(ctx.server_name), "the session goes on")
    finish(ctx)


@scenario
def closed_orefs(ctx):
    """The closed-OREF list releases host objects before the request is read."""
    d = ctx.driver
    d.connect(no_redirect=True)
    ok(d.construct(11, "Counter", [1]), "YA", END + U2, "constructor")
    ok(d.construct(12, "Counter", [2]), "YA", END + U2, "constructor")
    ok(d.method("12", "add", [1], closed=[11]), "YU", value_reply(i8(3)), "a request with a closed OREF")
    fails(d.method("11", "add", [1]), ARG + "No host object is registered under the object reference 11",
          "the closed object is gone")
    ok(d.construct(11, "Counter", [5], closed=[12, 11]), "YA", END + U2, "closed OREFs before a constructor")
    ok(d.method("11", "add", [0]), "YU", value_reply(i8(5)), "the new object 11")
    finish(ctx)


@scenario
def release_objects(ctx):
    """Server references the gateway holds go back with %ReleaseObjects."""
    d = ctx.driver
    d.connect(no_redirect=True)
    d.construct(11, "Counter", [1])
    ok(d.method("Echo", "asInt", [Oref("11@Counter")]), "YU", value_reply(i8(22)), "asInt")
    ok(d.method("Echo", "whoIs", [Oref("11@Counter")]), "YU", value_reply(t8("Counter 1")), "whoIs")
    ok(d.method("**Utility**", "flushClosedVORNObjects", []), "YU", value_reply(i8(1)), "flush")
    if ctx.standalone:
        same(d.serve.released, [11, 11], "the references sent to %ReleaseObjects")
    ok(d.method("**Utility**", "flushClosedVORNObjects", []), "YU", value_reply(i8(1)), "nothing left to flush")
    if ctx.standalone:
        same(d.serve.released, [11, 11], "nothing released twice")
    finish(ctx)


@scenario
def thread_count(ctx, expected):
    d = ctx.driver
    ok(d.method("**Utility**", "getGatewayThreadCount", []), "YU", value_reply(i8(int(expected))),
       "getGatewayThreadCount")


@scenario
def metadata_cache(ctx):
    """The host is asked about each member once per argument count."""
    d = ctx.driver
    d.connect(no_redirect=True)
    d.construct(11, "Counter", [1])
    for args in ([1, 2], [1, 2, 3], [1, 2], [3, 4, 5], [6, 7]):
        r = d.method("Echo", "kinds", args)
        same(r.letters, "YU", "kinds")
    ok(d.get("11", "value"), "YV", VALUE + i8(1) + U2, "the property value")
    ok(d.method("11", "value", []), "YU", value_reply(i8(10)), "the method value")
    ok(d.get("11", "value"), "YV", VALUE + i8(1) + U2, "the property again")
    ok(d.method("11", "value", []), "YU", value_reply(i8(10)), "the method again")
    finish(ctx)


# ---------------------------------------------------------------------------
# Collections.

@scenario
def collections(ctx):
    d = ctx.driver
    d.connect(no_redirect=True)
    ok(d.construct(30, "Bag", [1, "two"]), "YA", END + U2, "a bag")
    ok(d.method("30", "%len", []), "YU", value_reply(i8(2)), "%len")
    ok(d.method("30", "%get", [1]), "YU", value_reply(t8("two")), "%get")
    ok(d.method("30", "%set", [0, 5]), "YU", value_reply(i8(1)), "%set answers the previous item")
    ok(d.method("30", "%get", [0]), "YU", value_reply(i8(5)), "%get after %set")
    fails(d.method("Bag", "%len", []), ARG + "Method not found: %len(0)", "%len on a class")
    fails(d.method("30", "%len", [1]), ARG + "Method not found: %len(1)", "%len with an argument")
    fails(d.method("30", "%get", []), ARG + "Method not found: %get(0)", "%get without the index")
    fails(d.method("30", "%set", [1]), ARG + "Method not found: %set(1)", "%set with one argument")
    fails(d.method("30", "%getall", [1]), ARG + "Method not found: %getall(1)", "%getall with an argument")
    fails(d.method("30", "%setall", []), ARG + "Method not found: %setall(0)", "%setall without one")
    ok(d.method("30", "%getall", []), "YU", t8("mlist") + i8(2) + NULL + i8(5) + NULL + t8("two") + END + U2,
       "a mixed list")
    # A fresh proxy stored into the bag outlives the request.
    ok(d.method("30", "%set", [1, Oref("77@Sample.Person")]), "YU", value_reply(t8("two")), "%set of a proxy")
    ok(d.method("30", "%getall", []), "YU",
       t8("mlist") + i8(2) + NULL + i8(5) + t8("obj") + i8(77) + END + U2, "the proxy as its OREF")
    d.construct(32, "Numbers", [3])
    ok(d.method("32", "%getall", []), "YU", t8("vlist") + i8(3) + i8(0) + i8(1) + i8(2) + END + U2,
       "a list of data values")
    d.construct(35, "Numbers", [0])
    ok(d.method("35", "%getall", []), "YU", t8("vlist") + i8(0) + END + U2, "an empty list")
    d.construct(31, "Plain", [])
    fails(d.method("31", "%getall", []), ARG + "Method not found: %getall(0)", "an object that is no collection")
    d.construct(33, "Things", [2])
    r = d.method("33", "%getall", [])
    items = r.items()
    same([i.as_text() for i in items[:1]], ["olist"], "an object list")
    same(items[1].as_int(), 2, "its length")
    made = [items[2].as_int(), items[3].as_int()]
    same(items[2].type, codec.ITEM_POSINT, "an object's OREF as a plain integer item")
    ok(d.method(str(made[1]), "add", [0]), "YU", value_reply(i8(1)), "the second object of the list")
    same(r.body[items[4].offset:], END + U2, "the end of the object list")

    # %setall from server lists and streams.
    d.serve.lists["5@%Library.ListOfDataTypes"] = [9, 8, 7, 6, 5]
    ok(d.method("32", "%setall", [Oref("5@%Library.ListOfDataTypes")]), "YU", value_reply(NULL), "%setall")
    ok(d.method("32", "%getall", []), "YU", t8("vlist") + i8(3) + i8(9) + i8(8) + i8(7) + END + U2,
       "only as many items as the host list holds")
    d.serve.lists["6@%Library.ListOfObjects"] = [Oref("11@Counter"), Oref("78@Sample.Person")]
    d.construct(11, "Counter", [4])
    d.construct(36, "Bag", [None, None, None])
    ok(d.method("36", "%setall", [Oref("6@%Library.ListOfObjects")]), "YU", value_reply(NULL), "objects")
    r = d.method("36", "%getall", [])
    items = r.items()
    same(r.body[:items[3].offset], t8("mlist") + i8(3) + t8("obj"), "the objects of the server list")
    same(r.body[items[3].end:], t8("obj") + i8(78) + NULL + NULL + END + U2, "the rest of the list")
    # Object 11 goes without a cast type, so the server gets a proxy of its own for it.
    fresh = items[3].as_int()
    expect(fresh != 11, "a second proxy for the object registered as Counter")
    ok(d.method(str(fresh), "add", [0]), "YU", value_reply(i8(4)), "the object of the list")
    d.construct(37, "Blob", [0])
    d.serve.streams["7@%Library.GlobalBinaryStream"] = [b"abc", b"\x00\xffd"]
    ok(d.method("37", "%setall", [Oref("7@%Library.GlobalBinaryStream")]), "YU", value_reply(NULL), "a stream")
    ok(d.method("37", "sum", []), "YU", value_reply(int_item(sum(b"abc\x00\xffd"))), "its bytes")
    d.serve.streams["8@%Library.GlobalCharacterStream"] = ["héllo ", "wörld ✓"]
    ok(d.method("37", "%setall", [Oref("8@%Library.GlobalCharacterStream")]), "YU", value_reply(NULL),
       "a character stream")
    ok(d.method("37", "text", []), "YU", value_reply(text_item("héllo wörld ✓")), "its characters")
    fails(d.method("32", "%setall", [Oref("9@%Library.ListOfDataTypes")]), "<INVALID OREF> 9@%Library.ListOfDataTypes",
          "the server's error text")
    asked = len(d.serve.asked)
    fails(d.method("32", "%setall", [Oref("10@Sample.Person")]), ARG + "Argument is invalid", "no collection class")
    fails(d.method("32", "%setall", ["plain"]), ARG + "Argument is invalid", "no object reference")
    same(d.serve.asked[asked:], [], "nothing asked of the server for an invalid argument")
    finish(ctx)


@scenario
def big_stream(ctx):
    """Seven million bytes go out in chunks of 3000000, 3000000 and 1000000."""
    d = ctx.driver
    d.connect(no_redirect=True)
    d.construct(34, "Blob", [7000000])
    r = d.method("34", "%getall", [])
    items = r.items()
    same(items[0].as_text(), "bstream", "the tag")
    same(items[1].as_int(), 7000000, "the length")
    same([len(i.data) for i in items[2:5]], [3000000, 3000000, 1000000], "the chunks")
    data = b"".join(i.data for i in items[2:5])
    pattern = bytes(range(251))
    want = (pattern * (7000000 // 251 + 1))[:7000000]
    expect(data == want, "the stream's bytes")
    same(r.body[items[5].offset:], END + U2, "the end of the reply")
    finish(ctx)


# ---------------------------------------------------------------------------
# Bytes a gateway must refuse.

@scenario
def hostile_items(ctx):
    d = ctx.driver
    d.connect(no_redirect=True)
    good = int_item(0) + text_item("Echo") + text_item("kinds")
    # A final item that announces more bytes than there are.
    r = d.request("YU", good + int_item(1) + b"\x09\x04\x01")
    fails(r, "<LIST ERROR>", "a truncated final item", exact=False)
    # An argument that cannot be read after one that became a host object.
    r = d.request("YU", good + int_item(2) + Oref("92@X").item() + b"\x0c\x04\x01")
    fails(r, "<LIST ERROR>", "a truncated second argument", exact=False)
    # A count of 2^62 arguments with three bytes left.
    start = time.monotonic()
    r = d.request("YU", good + int_item(1 << 62) + int_item(1))
    fails(r, "A count of 4611686018427387904 with 3 bytes left in the request", "a huge argument count",
          exact=False)
    expect(time.monotonic() - start < 2, "the huge count is refused at once")
    r = d.request("YU", int_item(1 << 40) + good + int_item(0))
    fails(r, "A count of 1099511627776", "a huge closed-OREF count", exact=False)
    r = d.request("Y0", connect_prefix() + int_item(1 << 33))
    fails(r, "A count of 8589934592", "a huge module count", exact=False)
    # A host collection that claims more than a reply can carry is refused before it is read.
    for kind in (1, 3):
        d.construct(50 + kind, "Liar", [kind])
        fails(d.method(str(50 + kind), "%getall", []), "<COMMUNICATION ERROR>", "a collection of 2^40 items",
              exact=False)
    ok(d.ping(), "YQ", t8(ctx.server_name), "the session goes on")
    finish(ctx)


@scenario
def many_members(ctx, count):
    """More members than the metadata cache keeps: the gateway goes on asking the host."""
    d = ctx.driver
    d.connect(no_redirect=True)
    for n in range(int(count)):
        fails(d.method("Echo", "m%d" % n, []), "No method Echo.m%d" % n, "an unknown member")
    for _ in range(2):
        ok(d.method("Echo", "echo", [5]), "YU", value_reply(i8(5)), "a member beyond the cache")
    finish(ctx)


def connect_prefix():
    return (int_item(0) + int_item(1) + bytes_item(b"Unicode") + text_item("1000")
            + text_item("USER"))


# ---------------------------------------------------------------------------
# Calls the host makes back to the server while it serves a request.

@scenario
def host_calls_back(ctx, times="2"):
    """The host method calls the server on its context connection (on a standalone server
    after the connection's "GI"); the server sends a request of its own before it answers,
    and the host then still reads its own argument."""
    d = ctx.driver
    if ctx.standalone:
        d.serve.inner = inner
    d.connect(no_redirect=True)
    d.construct(11, "Counter", [1])
    for n in range(int(times)):
        ok(d.method("11", "callServer", ["argument %d" % n]), "YU", value_reply(t8("argument %d inner ok" % n)),
           "a method that calls the server")
    ok(d.get("11", "value"), "YV", VALUE + i8(5 * int(times) + 1) + U2, "what the nested requests did")
    finish(ctx)


@scenario
def nested_disconnect(ctx):
    """A disconnect request while the host waits for its own call ends the session: the
    request that the host was serving gets no reply."""
    d = ctx.driver

    def bye(driver, argument):
        ok(driver.disconnect(), "Y4", b"", "a disconnect while the host waits")
        return "bye"

    d.serve.inner = bye
    d.connect(no_redirect=True)
    d.construct(11, "Counter", [1])
    try:
        r = d.method("11", "callServer", ["x"])
    except PeerClosed:
        return
    raise ScenarioFailure("a reply after the session ended: %r" % r)


def inner(driver, argument):
    """What %Test.Gateway.Inner does: a request of the server while the host waits for it."""
    r = driver.method("11", "add", [5])
    same(r.letters, "YU", "the nested request")
    return "inner ok"


# ---------------------------------------------------------------------------
# Several sessions on one standalone server.

@scenario
def two_sessions_and_stop(ctx):
    a = ctx.driver
    b = ctx.open()
    ok(a.connect(no_redirect=True), "Y0", i8(69) + i8(69) + i8(0) + t8(ctx.server_name), "first session")
    ok(b.connect(no_redirect=True), "Y0", i8(69) + i8(69) + i8(0) + t8(ctx.server_name), "second session")
    ok(a.method("**Utility**", "getGatewayThreadCount", []), "YU", value_reply(i8(2)), "two sessions run")
    ok(b.shutdown(stop=True), "Y6", b"", "stop")
    # The listener stops accepting within about a second; both sessions go on.
    deadline = time.monotonic() + 3
    refused = False
    while time.monotonic() < deadline and not refused:
        try:
            c = ctx.open()
            refused = c.transport.closed_by_peer(0.5)
            c.transport.close()
        except OSError:
            refused = True
        time.sleep(0.1)
    expect(refused, "the stopped server no longer takes connections")
    ok(a.ping(), "YQ", t8(ctx.server_name), "the first session goes on")
    ok(b.ping(), "YQ", t8(ctx.server_name), "the second session goes on")
    ok(a.disconnect(), "Y4", b"", "first disconnect")
    ok(b.disconnect(), "Y4", b"", "second disconnect")


@scenario
def session_cap(ctx, cap):
    """Beyond the cap a connection is closed at once; a slot that frees takes the next."""
    cap = int(cap)
    sessions = [ctx.driver] + [ctx.open() for _ in range(cap - 1)]
    for s in sessions:
        ok(s.ping(), "YQ", t8(ctx.server_name), "a session within the cap")
    extra = ctx.open()
    expect(extra.transport.closed_by_peer(3), "a session beyond the cap is closed")
    ok(sessions[0].disconnect(), "Y4", b"", "one session ends")
    deadline = time.monotonic() + 5
    while True:
        late = ctx.open()
        try:
            ok(late.ping(), "YQ", t8(ctx.server_name), "a session once a slot is free")
            break
        except PeerClosed:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    ok(late.disconnect(), "Y4", b"", "disconnect")
    for s in sessions[1:]:
        ok(s.disconnect(), "Y4", b"", "disconnect")


@scenario
def silent_peer(ctx, seconds):
    """A peer that sends nothing is dropped after the time-out."""
    start = time.monotonic()
    expect(ctx.driver.transport.closed_by_peer(float(seconds) + 5), "a silent peer is dropped")
    took = time.monotonic() - start
    expect(float(seconds) - 0.5 < took < float(seconds) + 3, "dropped after %.1f s" % took)


@scenario
def stream_of_connections(ctx, count):
    """Short sessions one after the other, with no quiet second between them."""
    for _ in range(int(count)):
        s = ctx.open()
        ok(s.ping(), "YQ", t8(ctx.server_name), "a short session")
        ok(s.disconnect(), "Y4", b"", "its end")
        s.transport.closed_by_peer(2)
        s.transport.close()


@scenario
def stop_under_load(ctx):
    """While connections keep arriving, a stop request ends the listener within a second."""

    stop = threading.Event()
    refused_at = []

    def hammer():
        while not stop.is_set():
            try:
                c = ctx.open()
            except OSError:
                refused_at.append(time.monotonic())
                return
            c.transport.close()
            time.sleep(0.02)

    t = threading.Thread(target=hammer, daemon=True)
    t.start()
    time.sleep(1.5)
    ok(ctx.driver.shutdown(stop=True), "Y6", b"", "stop")
    stopped = time.monotonic()
    t.join(5)
    stop.set()
    expect(refused_at, "the listener still took connections 5 s after the stop")
    expect(refused_at[0] - stopped < 1.6, "the listener stopped %.2f s after the stop" % (refused_at[0] - stopped))
    ok(ctx.driver.disconnect(), "Y4", b"", "disconnect")


# ---------------------------------------------------------------------------
# A Python host on a client connection (tests/python).

@scenario
def python_nested(ctx, depth):
    """The host's class Nester calls the server from its method, which runs this scenario
    one level down, to depth 0."""
    d = ctx.driver
    d.connect(no_redirect=True)
    r = d.method("Nester", "down", [int(depth)])
    expect(r.letters == "YU", "Nester.down(%s): %r" % (depth, r))
    tag, item = r.result()
    same(item.as_text(), "ok" if int(depth) > 0 else "bottom", "what level %s answered" % depth)
