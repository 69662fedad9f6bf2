"""A VORN object outliving what made it, several threads on one connection and one object,
and calls that reach Python from inside a core call (the server's ping, served by the
callback bridge on the waiting thread)."""

import gc
import sys
import threading
import time

import pytest

import vorn
import vornsdk
from vorn import VORN, VORNList


def job(native):
    return native.classMethodInteger("%Test.Server", "JobNumber")


def run_threads(work, count, within=120):
    """Runs work(i) on count threads at once; fails when any is still running after within s."""
    running = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in running:
        t.start()
    for t in running:
        t.join(within)
    assert not any(t.is_alive() for t in running), "deadlock"


def lock_becomes_free(native, *node, within=5.0):
    """True once native can take the exclusive lock of node (its holder's session ended)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            native.lock("E", 0, *node)
            native.unlock("EI", *node)
            return True
        except RuntimeError:
            time.sleep(0.02)
    return False


def test_a_vorn_object_keeps_its_session_when_its_connection_reconnects(server, open_connection):
    connection = open_connection(server)
    native = VORN(connection)
    first = job(native)
    native.lock("E", 0, "^life", 1)
    connection._connect(server.host, server.port, "USER", "_SYSTEM", "SYS")
    assert job(VORN(connection)) != first
    # The object goes on in its own session, which still holds its lock.
    assert job(native) == first and native._connection is connection
    assert native._is_unicode is True
    with pytest.raises(ValueError, match="works on"):
        native._connection = connection
    watcher = VORN(open_connection(server))
    assert not lock_becomes_free(watcher, "^life", 1, within=0.2)
    # The object was the session's last holder: dropping it ends the session.
    del native
    gc.collect()
    assert lock_becomes_free(watcher, "^life", 1)


def test_a_vorn_object_keeps_its_connection_object(server):
    connection = vorn.connect(server.host, server.port, "USER", "_SYSTEM", "SYS")
    native = VORN(connection)
    del connection
    assert native.classMethodString("%Test.Server", "Echo", "alone") == "alone"
    assert native._connection.isClosed() is False
    native._connection.close()
    with pytest.raises(RuntimeError, match="Connection closed"):
        native.get("^x")
    with pytest.raises(RuntimeError, match="Connection closed"):
        native.tStart()


def test_a_new_initialisation_moves_the_object_to_another_connection(server, open_connection):
    one, two = open_connection(server), open_connection(server)
    native = VORN(one)
    first = job(native)
    native.__init__(two)
    assert native._connection is two and job(native) == job(VORN(two)) != first
    one.close()
    assert native.get("^moved") is None


def test_threads_share_one_connection_and_one_vorn_object(native):
    native.kill("^count")
    threads, loops, failures = 8, 150, []

    def work(i):
        try:
            for k in range(loops):
                native.increment(1, "^count")
                native.set("%d:%d" % (i, k), "^own", i)
                got = native.get("^own", i)
                if got != "%d:%d" % (i, k):
                    failures.append((i, k, got))
        except Exception as e:  # reported below
            failures.append(e)

    run_threads(work, threads)
    assert failures == []
    assert native.getInteger("^count") == threads * loops


def test_threads_with_their_own_objects_on_one_connection(connection):
    VORN(connection).kill("^each")
    failures = []

    def work(i):
        mine = VORN(connection)
        try:
            for k in range(100):
                mine.tStart()
                mine.set(k, "^each", i)
                if mine.getInteger("^each", i) != k or mine.classMethodInteger("%Test.Server", "Echo", k) != k:
                    failures.append((i, k))
                mine.tCommit()
        except Exception as e:
            failures.append(e)

    run_threads(work, 6)
    assert failures == []


def test_a_list_argument_changed_by_another_thread_meanwhile(native):
    # The other thread keeps replacing the last of 5000 items, one call at a time, by values
    # of very different lengths (the list's buffer moves): every stored copy holds 0 to 4998
    # and one of those values last, never a list caught half-way through a change.
    shared = VORNList()
    for k in range(5000):
        shared.add(k)
    lasts = [4999, "x" * 10, "y" * 30000, "z" * 200000]
    stop = threading.Event()
    failures = []

    def change():
        k = 0
        while not stop.is_set():
            shared.set(5000, lasts[k % len(lasts)])
            k += 1

    changer = threading.Thread(target=change)
    changer.start()
    try:
        for i in range(200):
            native.set(shared, "^shared", i % 3)
            stored = native.getVORNList("^shared", i % 3)
            seen = (stored.count(), stored.getInteger(1), stored.getInteger(4999), stored.get(5000))
            if seen[:3] != (5000, 0, 4998) or seen[3] not in lasts:
                failures.append(seen[:3])
    finally:
        stop.set()
        changer.join(60)
    assert not changer.is_alive() and failures == []


class Dispatcher:
    """A dispatcher for the tests: runs on_thread_data for "initialize-thread-data" and
    answers the rest as the package's own."""

    def __init__(self, on_thread_data):
        self.on_thread_data = on_thread_data

    def __call__(self, verb, *args):
        if verb == "initialize-thread-data":
            return self.on_thread_data()
        return vorn._dispatcher.dispatch(verb, *args)


@pytest.fixture
def dispatcher():
    """use(on_thread_data): installs a Dispatcher until the end of the test."""
    def use(on_thread_data):
        vornsdk.initialize(Dispatcher(on_thread_data))

    yield use
    vornsdk.initialize(vorn._dispatcher.dispatch)


def arm_ping(native):
    """The server sends a ping before its next reply; the waiting thread answers it, and its
    first server request on the connection makes its thread data (callback code 2)."""
    native.classMethodVoid("%Test.Fault", "Arm", "server-ping")


def test_a_call_from_a_callback_on_the_same_object_is_refused_cleanly(native, dispatcher):
    native.set("outer", "^re")
    seen = []

    def inner():
        try:
            seen.append(native.get("^re"))
        except RuntimeError as e:
            seen.append(e)

    dispatcher(inner)
    arm_ping(native)
    assert native.get("^re") == "outer"
    assert len(seen) == 1 and isinstance(seen[0], RuntimeError) and "inside a call" in str(seen[0])
    native.set("after", "^re")
    assert native.get("^re") == "after"


def test_a_callback_runs_on_the_waiting_thread_for_each_of_several_threads(server, open_connection, dispatcher):
    natives = [VORN(open_connection(server)) for _ in range(4)]
    where = []
    dispatcher(lambda: where.append(threading.get_ident()))
    results, failures = {}, []

    def work(i):
        try:
            arm_ping(natives[i])
            for k in range(20):
                natives[i].set(k, "^ping", i)
                results[i] = (threading.get_ident(), natives[i].getInteger("^ping", i))
        except Exception as e:
            failures.append(e)

    run_threads(work, 4)
    assert failures == []
    assert sorted(where) == sorted(ident for ident, _ in results.values())
    assert all(value == 19 for _, value in results.values())


def test_a_failing_callback_fails_the_call_with_its_text_and_leaves_nothing_pending(native, dispatcher):
    def fail():
        raise ValueError("thread data refused")

    dispatcher(fail)
    arm_ping(native)
    with pytest.raises(RuntimeError, match="^ValueError: thread data refused$"):
        native.get("^re")
    assert sys.exc_info() == (None, None, None)
    # The server's ping went unanswered: the connection ended rather than go on out of step.
    assert native._connection.isClosed()
    with pytest.raises(RuntimeError, match="Connection closed"):
        native.get("^re")
