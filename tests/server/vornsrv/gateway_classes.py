"""%Test.Gateway: server-started gateway messages in the middle of a request.

    Run(name, args...)   runs the gateway scenario `name` (gateway_scenarios.py) on this
                         connection before the call returns; answers "ok" or the failure
    Inner(text)          one request of the server while the client waits for this call
                         (what a host method that calls back meets); answers "inner ok"
    Echo(x)              x

While a scenario waits for the gateway's reply, the client's own requests (a "Y9" for a
host object it returns, a %ReleaseObjects, a host method's calls) are served as any
request of the connection; "YG" and "YH" come from the scenario's lists and streams.
"""

from . import gateway_scenarios
from .classes import server_class
from .gateway_driver import GET_LIST, GET_STREAM, BuiltinServer, GatewayDriver

_gateway = server_class("%Test.Gateway")


class SessionTransport:
    """The connection of a session, for the messages the server starts."""

    def __init__(self, session):
        self.session = session

    def send(self, data):
        self.session._send(data)

    def recv_exact(self, n):
        return self.session._recv_exact(n)


class SessionServer(BuiltinServer):
    """The client's requests met while a reply is awaited: the session's own handlers,
    "YG" and "YH" from the scenario's collections."""

    def __init__(self, session):
        super().__init__()
        self.session = session

    def __call__(self, driver, msg):
        from .dispatch import dispatch   # dispatch imports this module
        self.asked.append(msg.letters or "native %s" % msg.native_code)
        if msg.letters in (GET_LIST, GET_STREAM):
            self.session.check_sequence(msg)
            self.asked.pop()
            return super().__call__(driver, msg)
        reply = dispatch(self.session, msg)
        if reply is not None:
            self.session.send_reply(msg, reply)
        return None


def driver_for(session):
    s = getattr(session, "gateway_server", None)
    if s is None:
        s = session.gateway_server = SessionServer(session)
    return GatewayDriver(SessionTransport(session), locale=session.locale, serve=s,
                         next_sequence=session.take_server_sequence)


@_gateway.class_method("Run")
def _run(call):
    drv = driver_for(call.session)
    ctx = gateway_scenarios.Context(drv, server_name="", standalone=False)
    args = [call.text(i) for i in range(1, len(call.args))]
    return gateway_scenarios.run(call.text(0), ctx, args)


@_gateway.class_method("Inner", 1)
def _inner(call):
    return gateway_scenarios.inner(driver_for(call.session), call.text(0))


@_gateway.class_method("Echo", 1)
def _echo(call):
    return call.value(0)
