"""VORNGlobalNode and LegacyIterator over a global with mixed subscripts, forwards and
backwards, with slices, values and items."""

from decimal import Decimal

import pytest

import vorn

# The children of ^mixed in the server's order: numbers by value, then strings by code point.
# "c" holds no value but has a child; "0" is the number 0.
CHILDREN = [("-2", "minus two"), ("0", "zero"), (".5", "half"), ("1", "one"), ("10", "ten"), ("A", "capital"),
            ("a", "small"), ("c", None), ("é", "e acute"), ("\U0001F600", "smile")]


@pytest.fixture
def mixed(native):
    native.kill("^mixed")
    for sub, value in [(10, "ten"), ("a", "small"), (Decimal("0.5"), "half"), (-2, "minus two"), ("A", "capital"),
                       ("\U0001F600", "smile"), (1, "one"), ("é", "e acute"), (0, "zero")]:
        native.set(value, "^mixed", sub)
    native.set("deep", "^mixed", "c", 1)
    native.set("grandchild", "^mixed", 1, "x")
    return native


def test_iteration_keys_values_and_items(mixed):
    node = mixed.node("^mixed")
    assert isinstance(node, vorn.VORNGlobalNode)
    assert list(node) == [s for s, _ in CHILDREN] == list(node.keys())
    assert list(node.values()) == [v for _, v in CHILDREN]
    assert list(node.items()) == CHILDREN
    assert list(reversed(node)) == [s for s, _ in reversed(CHILDREN)]
    assert list(mixed.node("^mixed", 1).items()) == [("x", "grandchild")]
    assert list(mixed.node("^mixed", "none")) == [] and list(mixed.node("^empty").items()) == []


def test_reading_children_by_subscript(mixed):
    node = mixed.node("^mixed")
    assert node[10] == "ten" and node["10"] == "ten" and node[Decimal("0.5")] == "half" and node["é"] == "e acute"
    for missing in ("c", "nothing", 99):  # "c" has a child but no value
        with pytest.raises(KeyError):
            node[missing]
        assert node.get(missing) is None and node.get(missing, "default") == "default"
    assert "c" in node and 1 in node and "nothing" not in node
    assert repr(node) == "VORNGlobalNode('^mixed')"


SLICES = [
    (slice(0, "a"), ["0", ".5", "1", "10", "A"]),
    (slice(".5", 10), [".5", "1"]),
    (slice(0.7, 10), ["1"]),  # a bound that is no child
    (slice(None, 1), ["-2", "0", ".5"]),
    (slice("c", None), ["c", "é", "\U0001F600"]),
    (slice("z", "a"), []),
    (slice("a", "a"), []),
    (slice("a", "c", -1), []),
    (slice(10, 0, -1), ["10", "1", ".5"]),
    (slice("c", None, -1), ["c", "a", "A", "10", "1", ".5", "0", "-2"]),
    (slice(None, "a", -1), ["\U0001F600", "é", "c"]),
]


@pytest.mark.parametrize("part, expected", SLICES, ids=[repr(p) for p, _ in SLICES])
def test_slices_walk_their_part_both_ways(mixed, part, expected):
    view = mixed.node("^mixed")[part]
    values = dict(CHILDREN)
    assert list(view) == expected
    assert list(view.items()) == [(s, values[s]) for s in expected]
    assert list(view.values()) == [values[s] for s in expected]
    assert list(reversed(view)) == expected[::-1]


def test_a_slice_reads_only_inside_its_bounds(mixed):
    view = mixed.node("^mixed")[1:"a"]
    assert view[1] == "one" and view["A"] == "capital" and 10 in view
    for outside in (0, "a", "é"):
        assert outside not in view
        with pytest.raises(KeyError):
            view[outside]
    backwards = mixed.node("^mixed")["a":1:-1]
    assert "a" in backwards and 1 not in backwards and backwards["a"] == "small"
    assert repr(view) == "VORNGlobalNode('^mixed')[1:'a']"
    with pytest.raises(ValueError):
        mixed.node("^mixed")[::2]
    with pytest.raises(ValueError):
        view[1:2]
    with pytest.raises(ValueError):
        mixed.node("^mixed")["":"a"]


def test_a_node_follows_changes_of_the_global(mixed):
    node = mixed.node("^mixed")
    walk = iter(node)
    assert next(walk) == "-2"
    mixed.kill("^mixed", 0)
    assert next(walk) == ".5"
    mixed.set("new", "^mixed", "b")
    assert "b" in list(node) and node["b"] == "new"


def test_the_legacy_iterator(mixed):
    it = mixed.iterator("^mixed")
    assert isinstance(it, vorn.LegacyIterator) and iter(it) is it
    assert it.getLastSubscript() is None
    assert list(it) == [s for s, _ in CHILDREN]
    assert it.getLastSubscript() == "\U0001F600"
    with pytest.raises(StopIteration):
        next(it)
    assert list(mixed.iterator("^mixed").values()) == [v for _, v in CHILDREN]
    assert list(mixed.iterator("^mixed").items().reversed()) == CHILDREN[::-1]
    assert list(mixed.iterator("^mixed").startFrom("a").items()) == CHILDREN[7:]
    assert list(mixed.iterator("^mixed").reversed().startFrom(1)) == [".5", "0", "-2"]
    started = mixed.iterator("^mixed").startFrom("10")
    assert started.next() == "A" and started.next() == "a"
    assert list(started.subscripts()) == ["c", "é", "\U0001F600"]
    assert list(started.startFrom(None).reversed())[:2] == ["\U0001F600", "é"]
    assert list(mixed.iterator("^mixed", 1)) == ["x"] and list(mixed.iterator("^nothing")) == []
