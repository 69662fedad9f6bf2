"""VORNList: every method with its results and errors, threads, and objects made without init."""

import sys
import threading
from decimal import Decimal

import pytest

import vorn
import vornsdk
from vorn import VORNList

GETTERS = ["get", "getBoolean", "getBytes", "getInteger", "getFloat", "getDecimal", "getString", "getVORNList"]


def test_an_empty_list():
    lst = VORNList()
    assert (lst.count(), lst.size(), lst.getBuffer(), str(lst)) == (0, 0, b"", "$lb()")
    assert lst._handle != 0 and isinstance(lst._handle, int)


def test_changes_return_the_list_itself_so_they_chain():
    lst = VORNList()
    assert lst.add(1) is lst
    assert lst.add("two").set(1, 10).remove(2).add(3.5) is lst
    assert [lst.get(1), lst.get(2)] == [10, 3.5]
    assert lst.clear() is lst and lst.count() == 0


def test_set_past_the_end_fills_with_undefined_items_that_read_as_none():
    lst = VORNList().add(1).set(3, "c")
    assert lst.count() == 3
    assert [lst.get(2), lst.getInteger(2), lst.getString(2)] == [None, None, None]
    assert lst.getString(3) == "c"


def test_a_null_item_is_converted_by_the_typed_getters():
    # The empty text is written as the null item; None as the undefined one, always None.
    lst = VORNList().add("").add(None)
    got = [getattr(lst, g)(1) for g in GETTERS]
    assert got[:7] == ["", False, b"", 0, 0.0, Decimal(0), ""] and type(got[7]) is vorn.VORNList
    assert [getattr(lst, g)(2) for g in GETTERS] == [None] * 8


def test_size_and_buffer_follow_the_encoding():
    lst = VORNList().add(1).add("ab")
    assert lst.getBuffer() == bytes.fromhex("03040104016162")
    assert lst.size() == 7
    assert str(lst) == "$lb(1,ab)"


def test_index_errors_come_from_the_core():
    lst = VORNList().add(1)
    for getter in GETTERS:
        with pytest.raises(IndexError, match="^<LIST ERROR>"):
            getattr(lst, getter)(0)
        with pytest.raises(IndexError):
            getattr(lst, getter)(2)
    with pytest.raises(IndexError):
        lst.set(0, 1)
    with pytest.raises(ValueError, match="Could not remove item from this index."):
        VORNList().remove(1)
    assert lst.count() == 1  # a failure leaves the list as it was


def test_argument_errors():
    lst = VORNList().add(1)
    with pytest.raises(TypeError):
        lst.get("1")
    for getter in GETTERS:
        with pytest.raises(TypeError, match=f"^{getter}\\(\\) missing required argument 'index' \\(pos 1\\)$"):
            getattr(lst, getter)()
    with pytest.raises(TypeError):
        lst.get(1, 2)
    with pytest.raises(OverflowError):
        lst.get(2 ** 31)
    with pytest.raises(TypeError):
        lst.set(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'indx'"):
        lst.get(indx=1)
    with pytest.raises(TypeError, match="given by name"):
        lst.set(1, index=1)
    with pytest.raises(TypeError, match="must be vornsdk.VORNList"):
        lst.equals(b"x")
    with pytest.raises(TypeError):
        lst.count(1)
    # Keywords as the methods name them.
    assert lst.get(index=1) == 1
    assert lst.set(index=1, value=2).add(value=3).getInteger(index=2) == 3
    assert lst.remove(index=2).count() == 1
    assert lst.equals(vornlist2=VORNList().add(2))


def test_equals_compares_the_encoded_items():
    a = VORNList().add(1).add("x")
    assert a.equals(VORNList().add(1).add("x")) is True
    assert a.equals(VORNList().add(1)) is False
    assert a.equals(a) is True


def test_construction_from_bytes_a_list_and_options():
    source = VORNList().add(1).add("x")
    copy = VORNList(source)
    assert copy.equals(source) and copy._handle != source._handle
    copy.add(2)
    assert (source.count(), copy.count()) == (2, 3)
    from_bytes = VORNList(buffer=source.getBuffer())
    assert from_bytes.equals(source)
    assert VORNList(b"").count() == 0
    with pytest.raises(TypeError, match="^<LIST ERROR>"):
        VORNList(b"\x05\x01")
    with pytest.raises(ValueError, match="Invalid argument format for VORNList"):
        VORNList(source, locale="latin1")
    with pytest.raises(ValueError, match="Invalid argument format for VORNList"):
        VORNList(5)
    with pytest.raises(TypeError, match="^is_unicode must be a bool$"):
        VORNList(is_unicode=1)
    with pytest.raises(TypeError, match="^compact_double must be a bool$"):
        VORNList(compact_double=0)
    with pytest.raises(TypeError):
        VORNList(locale=5)
    # The locale reaches the list: Cyrillic text as one byte per character in ISO 8859-5, as
    # UTF-16 in a Unicode list, refused in Latin-1; compact doubles are shorter.
    assert VORNList(locale="ISO-8859-5").add("\u0416").getBuffer() == b"\x03\x01\xb6"
    assert VORNList(locale="iso8859_5", is_unicode=True).add("\u0416").getBuffer() == b"\x04\x02\x16\x04"
    assert VORNList(locale="iso8859_5", is_unicode=False).add("\u0416").getBuffer() == b"\x03\x01\xb6"
    with pytest.raises(ValueError, match="cannot be represented in character set ISO8859-1"):
        VORNList(locale="latin1").add("\u0416")
    assert len(VORNList(compact_double=True).add(1.5).getBuffer()) < len(VORNList().add(1.5).getBuffer())


def test_init_again_binds_a_new_list_and_a_failed_one_keeps_the_old():
    lst = VORNList().add(1)
    first = lst._handle
    with pytest.raises(TypeError):
        lst.__init__(b"\x05\x01")
    assert lst._handle == first and lst.count() == 1
    lst.__init__(VORNList().add(1).add(2))
    assert lst._handle != first and lst.count() == 2


def test_a_list_made_without_init_refuses_every_method():
    for made in (vornsdk.VORNList.__new__(vornsdk.VORNList), vorn.VORNList.__new__(vorn.VORNList)):
        assert made._handle == 0
        calls = [lambda g=g: getattr(made, g)(1) for g in GETTERS]
        calls += [lambda: made.add(1), lambda: made.set(1, 1), lambda: made.remove(1), made.clear, made.count,
                  made.size, made.getBuffer, lambda: made.equals(VORNList()), lambda: str(made),
                  lambda: VORNList().equals(made), lambda: VORNList().add(made), lambda: VORNList(made)]
        for call in calls:
            with pytest.raises(ValueError, match="^_handle is NULL$"):
                call()


def test_a_subclass_of_the_companion_list_works_and_is_not_the_list_metatype():
    class Mine(vorn.VORNList):
        pass

    mine = Mine().add(4)
    assert mine.getInteger(1) == 4 and VORNList().add(mine).getVORNList(1).getInteger(1) == 4


def test_threads_sharing_one_list_never_use_its_buffer_at_once():
    # The interpreter lock is let go during every core call, so without the list's own lock
    # these threads would grow and read one buffer together.
    shared = VORNList()
    threads, adds = 8, 3000
    errors = []

    def writer(k):
        try:
            for i in range(adds):
                shared.add(f"t{k}-{i}-" + "x" * (i % 50))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(300):
                VORNList(shared.getBuffer())  # must always be a well-formed list
                shared.size()
        except Exception as e:  # pragma: no cover
            errors.append(e)

    workers = [threading.Thread(target=writer, args=(k,)) for k in range(threads)]
    workers += [threading.Thread(target=reader) for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    assert shared.count() == threads * adds
    seen = {shared.getString(i).split("-")[0] for i in range(1, shared.count() + 1)}
    assert seen == {f"t{k}" for k in range(threads)}


def test_two_lists_read_into_each_other_from_two_threads_without_deadlock():
    a, b = VORNList().add(1), VORNList().add(2)

    def mix(x, y):
        for _ in range(3000):
            x.equals(y)  # both lists' locks
            VORNList(y).add(x)  # y's, then x's
            x.add(3).remove(2)

    ts = [threading.Thread(target=mix, args=(a, b)), threading.Thread(target=mix, args=(b, a))]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in ts)


def test_a_list_dropped_with_its_wrapper_leaves_no_reference():
    lst = VORNList().add(1)
    assert sys.getrefcount(lst) == 2
    outer = VORNList().add(lst)
    assert sys.getrefcount(lst) == 2  # the outer list holds a copy of the items, not the object
    del outer
