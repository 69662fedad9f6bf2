"""Start-up: the module's functions, types and constants, and the companion's classes."""

import sys

import pytest

import vorn
import vorn._dispatcher
import vorn._PrintStream
import vorn.dbapi
import vornsdk


def test_constant_holds_the_thirteen_metatypes():
    expected = {"NONE": 0, "BOOL": 1, "BYTES": 2, "INTEGER": 3, "DOUBLE": 4, "DECIMAL": 5, "STRING": 6,
                "VORNLIST": 7, "VARIANT": 8, "DATE": 19, "TIME": 20, "DATETIME": 18, "TUPLE": 17}
    names = [n for n in vars(vornsdk.Constant) if n.startswith("MetaType_")]
    assert names == [f"MetaType_{n}" for n in expected]  # in their order
    assert {n: getattr(vornsdk.Constant, f"MetaType_{n}") for n in expected} == expected
    assert vorn.Constant is vornsdk.Constant
    # A static type stays immutable.
    with pytest.raises(TypeError):
        vornsdk.Constant.MetaType_NONE = 5


def test_initialize_takes_only_callables_and_replaces_the_dispatcher():
    def first(*args):
        return None

    def second(*args):
        return None

    try:
        before = sys.getrefcount(first)
        vornsdk.initialize(first)
        assert sys.getrefcount(first) == before + 1  # stored
        with pytest.raises(TypeError, match="^parameter must be callable$"):
            vornsdk.initialize(42)
        assert sys.getrefcount(first) == before + 1  # kept
        vornsdk.initialize(second)
        assert sys.getrefcount(first) == before  # let go
        with pytest.raises(TypeError):
            vornsdk.initialize()
        with pytest.raises(TypeError):
            vornsdk.initialize(first, second)
    finally:
        vornsdk.initialize(vorn._dispatcher.dispatch)


def test_importing_vorn_hands_over_its_dispatcher(python_run):
    done = python_run(
        "import sys, vorn._dispatcher as d\n"
        "n = sys.getrefcount(d.dispatch)\n"
        "import vorn, vornsdk\n"
        "vornsdk.initialize(print)\n"
        "print(n - sys.getrefcount(d.dispatch))\n")
    assert done.stdout.strip() == "1"


TYPES = {"VORN": "VORN", "VORNConnection": "VORNConnection", "VORNList": "VORNList",
         "VORNObject": "VORNObject", "VORNReference": "VORNReference", "dbapiCursor": "dbapi.Cursor",
         "dbapiDataRow": "dbapi.DataRow", "dbapiDataRowIter": None, "Constant": None,
         "GatewayContext": None}


@pytest.mark.parametrize("name", TYPES)
def test_the_ten_types_are_ready_under_their_names(name):
    cls = getattr(vornsdk, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "vornsdk" and cls.__name__ == name
    companion = TYPES[name]
    if companion is not None:
        holder = vorn.dbapi if companion.startswith("dbapi.") else vorn
        sub = getattr(holder, companion.split(".")[-1])
        assert issubclass(sub, cls) and sub is not cls


def test_the_types_that_may_not_be_made_or_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (vornsdk.dbapiDataRowIter,), {})
    with pytest.raises(TypeError):
        vornsdk.GatewayContext()
    iterator = vornsdk.dbapiDataRowIter()
    assert iter(iterator) is iterator and iterator.__length_hint__() == 0
    assert list(iterator) == []


def test_unbound_objects_read_a_null_handle():
    for cls in (vornsdk.VORNList, vornsdk.VORNConnection, vornsdk.VORN, vornsdk.VORNReference,
                vornsdk.dbapiCursor, vornsdk.dbapiDataRow):
        assert cls.__new__(cls)._handle == 0


def test_the_companion_names_the_binding_calls():
    assert callable(vorn.VORN) and callable(vorn.LegacyIterator) and callable(vorn.VORNGlobalNode)
    assert hasattr(vorn._PrintStream._PrintStream, "_register")
    assert hasattr(vorn._PrintStream._PrintStream, "_unregister")
    # Made without arguments, as the shared map makes them.
    assert vorn.VORNConnection()._handle == 0
    assert vorn.VORNList().count() == 0


def test_the_dispatcher_answers_its_verbs():
    dispatch = vorn._dispatcher.dispatch
    for verb in ("initialize-thread-data", "terminate-thread-data", "call-gateway-thread-exit-handlers",
                 "call-gateway-process-exit-handlers"):
        assert dispatch(verb) is None
    # Nothing the host did not allow is imported or found.
    with pytest.raises(ImportError, match="not allowed"):
        dispatch("load_module", "json", False)
    with pytest.raises(AttributeError, match="not registered"):
        dispatch("find-class", "C")
    assert dispatch("get-type-hints", "C", None, "m", 1) is None
    with pytest.raises(ValueError, match="unknown dispatcher verb"):
        dispatch("no-such-verb")


def test_the_dbapi_exception_tree_is_pep_249s():
    d = vorn.dbapi
    parent = {d.Warning: Exception, d.Error: Exception, d.InterfaceError: d.Error, d.DatabaseError: d.Error,
              d.DataError: d.DatabaseError, d.OperationalError: d.DatabaseError, d.IntegrityError: d.DatabaseError,
              d.InternalError: d.DatabaseError, d.ProgrammingError: d.DatabaseError,
              d.NotSupportedError: d.DatabaseError}
    for cls, base in parent.items():
        assert cls.__bases__ == (base,), cls
    assert not issubclass(d.Warning, d.Error)


def test_module_functions_check_their_arguments_before_the_core():
    with pytest.raises(TypeError, match="^invalid arguments: logfile must be a string or None$"):
        vornsdk.startGatewayServer("50000", 7)
    with pytest.raises(TypeError):
        vornsdk.startGatewayServer()
    with pytest.raises(TypeError):
        vornsdk.startGatewayServer(50000)
    with pytest.raises(TypeError, match="native must be a vorn.VORN object"):
        vornsdk.writeRedirectedOutput(object(), 0, "x")
    with pytest.raises(ValueError, match="^_handle is NULL$"):
        vornsdk.writeRedirectedOutput(vorn.VORN.__new__(vorn.VORN), 0, "x")
    with pytest.raises(TypeError):
        vornsdk.writeRedirectedOutput(native=vorn.VORN.__new__(vorn.VORN), type=0, value=5)


def test_createVORN_calls_the_companion(monkeypatch):
    seen = []
    monkeypatch.setattr(vorn, "VORN", lambda connection: seen.append(connection) or "made")
    assert vornsdk.createVORN(connection="c") == "made"
    assert seen == ["c"]
