"""Proxies of server objects (vorn.VORNObject) against the test server."""

import gc

import pytest
import vorn
from test_native_lifetime import run_threads


@pytest.fixture
def person(native):
    return native.classMethodObject("Sample.Person", "%New", "Ada", 36)


def people(native):
    return native.classMethodInteger("Sample.Person", "Count")


def release_now(native):
    """Sends the pending releases: the threshold 0 sends them with the next request."""
    native.classMethodInteger("Sample.Person", "Count")


def test_a_server_object_comes_back_as_its_proxy(native, connection, person):
    assert isinstance(person, vorn.VORNObject)
    assert person.getConnection() is connection
    assert person.getOREF().isdigit() or "@" in person.getOREF()
    assert person.get("Name") == "Ada"
    assert person.getInteger("Age") == 36
    assert person.getString("Age") == "36"
    person.set("Age", 37)
    assert person.invoke("Birthday") == 38
    assert person.invokeString("Greet", "Hi") == "Hi, Ada"
    assert person.invoke("Describe") == "Ada (38)"
    assert person.invokeVoid("Birthday") is None
    assert person.getFloat("Age") == 39.0
    # The typed forms read the object's reference text without a proxy.
    assert native.classMethodString("Sample.Person", "%New", "Bob", 40).endswith("@Sample.Person")


def test_a_holder_passed_to_a_method_takes_its_output(person):
    ref = vorn.VORNReference("Zed", str)
    person.invokeVoid("Rename", ref)
    assert ref.getValue() == "Ada" and person.get("Name") == "Zed"


def test_the_same_oref_gives_the_same_proxy(native, person):
    holder = native.classMethodObject("Sample.Person", "%New", "Bob", 40)
    holder.invokeVoid("Marry", person)
    assert holder.get("Spouse") is person
    assert holder.getObject("Spouse") is person
    assert native.classMethodObject("Sample.Person", "Oldest", person, holder) is holder


def test_argument_errors_of_the_methods(person):
    with pytest.raises(TypeError, match="^Insufficient number of arguments.$"):
        person.invoke()
    with pytest.raises(TypeError, match="^Insufficient number of arguments.$"):
        person.invokeVoid()
    for name, value, error, message in [
        ("_closed", 1, TypeError, "_closed must be a bool"),
        ("_oref", 5, TypeError, "_oref attribute must be a str"),
        ("_connection", "x", TypeError, "_connection attribute must be an vorn.VORNConnection"),
        ("_vorn", "x", TypeError, "_vorn attribute must be an vorn.VORN"),
    ]:
        with pytest.raises(error, match=message):
            setattr(person, name, value)
        with pytest.raises(AttributeError, match=f"Cannot delete the {name} attribute"):
            delattr(person, name)
    bare = vorn.VORNObject.__new__(vorn.VORNObject)
    with pytest.raises(ValueError, match="_handle is NULL"):
        bare.get("Name")
    assert bare.getOREF() is None and bare.getConnection() is None
    bare.close()


def flush_releases(native):
    """Releases go to the server in batches of 100: 100 throw-away proxies fill one, and
    the next request sends it with whatever else was pending."""
    spare = [native.classMethodObject("Sample.Person", "%New", "tmp", 0) for _ in range(100)]
    for p in spare:
        p.close()
    return people(native)


def test_close_releases_once_and_the_proxy_then_refuses_calls(native):
    before = people(native)
    p = native.classMethodObject("Sample.Person", "%New", "Cy", 1)
    assert people(native) == before + 1
    p.close()
    p.close()
    assert p._closed is True
    # Setting the flag back does not release the object a second time.
    p._closed = False
    p.close()
    assert flush_releases(native) == before
    with pytest.raises(RuntimeError, match="closed"):
        p.get("Name")


def test_dropped_proxies_are_released_in_batches(native):
    before = people(native)
    made = [native.classMethodObject("Sample.Person", "%New", "P%d" % i, i) for i in range(150)]
    assert people(native) == before + 150
    del made[:]
    gc.collect()
    # 150 pending: the next request sends them all.
    assert people(native) == before


def test_finalisation_keeps_an_exception_in_flight(native):
    p = native.classMethodObject("Sample.Person", "%New", "Dee", 2)
    try:
        try:
            raise KeyError("in flight")
        finally:
            del p
    except KeyError as e:
        assert e.args == ("in flight",)


def test_a_proxy_whose_attributes_were_changed_still_releases_its_own_entry(native):
    before = people(native)
    p = native.classMethodObject("Sample.Person", "%New", "Eve", 3)
    native.classMethodVoid("%Test.Server", "Hold", p)
    other = native.classMethodObject("Sample.Person", "%New", "Fay", 4)
    # What Python code may write does not decide what is released.
    p._oref = other.getOREF()
    p._closed = True
    p._connection = vorn.VORNConnection()
    del p
    gc.collect()
    # The registry no longer names the freed proxy: the same object comes back as a new
    # proxy (the freed one would crash or come back as garbage), and the other is untouched.
    again = native.classMethodObject("%Test.Server", "Held")
    assert isinstance(again, vorn.VORNObject) and again.get("Name") == "Eve"
    assert other.get("Name") == "Fay"
    assert native.classMethodObject("%Test.Server", "Echo", other) is other
    native.classMethodVoid("%Test.Server", "Unhold")
    del again, other
    assert flush_releases(native) == before


def test_a_proxy_used_after_its_connection_closed(native, connection, person):
    connection.close()
    with pytest.raises(RuntimeError, match="Connection closed"):
        person.get("Name")
    person.close()  # the release of a closed connection is no error


def test_threads_use_and_drop_proxies_of_one_connection(server, open_connection):
    connection = open_connection(server)
    failures = []

    def work(i):
        try:
            native = vorn.VORN(connection)
            for k in range(60):
                p = native.classMethodObject("Sample.Person", "%New", "T%d" % i, k)
                assert p.getInteger("Age") == k
                assert p.invokeString("Greet", "Yo") == "Yo, T%d" % i
                if k % 2:
                    p.close()
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    run_threads(work, 4)
    assert failures == []
    native = vorn.VORN(connection)
    assert flush_releases(native) == 0
