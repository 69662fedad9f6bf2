"""Walks over the children of a global node: ``VORN.node`` and ``VORN.iterator``."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterator, Optional

if TYPE_CHECKING:
    from vorn import VORN


class VORNGlobalNode:
    """The immediate children of a global node, as a virtual dictionary read from the server.

    Made by ``native.node(globalName, *subscripts)``. Nothing is read until it is used, and
    every use asks the server again, so it always shows the global as it is now.

    - ``for sub in node`` and ``node.keys()`` give the child subscripts in the server's
      order (numbers first, by value, then strings), ``reversed(node)`` backwards;
    - ``node.values()`` gives the children's values and ``node.items()`` the pairs
      ``(subscript, value)``; a child that holds no value but has children of its own gives
      None as its value;
    - ``node[sub]`` is the value of the child ``sub`` (KeyError when it holds none),
      ``node.get(sub, default)`` the same with a default, and ``sub in node`` tells whether
      the child exists (holds a value or has children);
    - ``node[start:stop]`` is the view of the children from ``start`` (included) to ``stop``
      (not included), in the server's order; ``node[stop:start:-1]`` walks that view
      backwards from ``stop`` down to ``start`` (not included).

    Subscripts come back as the server's text of them (``"1"`` for the number 1), which
    names the same node when given back.
    """

    def __init__(self, native: "VORN", globalName: str, *subscripts: Any) -> None:
        self._native = native
        self._global = globalName
        self._subscripts = subscripts
        self._first: Any = None  # included
        self._last: Any = None  # not included
        self._backwards = False

    def __repr__(self) -> str:
        where = ", ".join(repr(s) for s in (self._global,) + self._subscripts)
        bounds = ""
        if self._first is not None or self._last is not None or self._backwards:
            bounds = "[%r:%r%s]" % (self._first, self._last, ":-1" if self._backwards else "")
        return "VORNGlobalNode(%s)%s" % (where, bounds)

    # ---- walking ----

    def _walk(self, backwards: bool) -> Iterator[tuple[Any, Any]]:
        """The pairs (subscript, value) of the view, walked in the given direction."""
        native, name, subs = self._native, self._global, self._subscripts
        # The server's walk starts after a subscript and stops before another. The included
        # bound is reached from its neighbour: walking the view's way the walk starts after
        # the subscript before it, walking back it stops at the one beyond it.
        if backwards == self._backwards:
            after = self._neighbour(self._first, not backwards)
            stop = self._last
        else:
            after = "" if self._last is None else self._last
            stop = self._neighbour(self._first, backwards) or None
        at = after
        while True:
            if stop is None:
                sub, value = native._nextNode(backwards, name, *subs, at)
            else:
                sub, value = native._nextNodeWithStop(backwards, stop, name, *subs, at)
            if sub == "":
                return
            yield sub, value
            at = sub

    def _neighbour(self, sub: Any, backwards: bool) -> Any:
        """The child next to sub walking that way ("" for none; sub None gives "")."""
        if sub is None:
            return ""
        found = self._native.nextSubscript(backwards, self._global, *self._subscripts, sub)
        return "" if found is None else found

    def _inside(self, sub: Any) -> bool:
        native, name = self._native, self._global
        order = -1 if self._backwards else 1
        if self._first is not None and native._sortOrder2(name, sub, self._first) * order < 0:
            return False
        if self._last is not None and native._sortOrder2(name, sub, self._last) * order >= 0:
            return False
        return True

    def __iter__(self) -> Iterator[Any]:
        return self.keys()

    def __reversed__(self) -> Iterator[Any]:
        return self._keys(not self._backwards)

    def _keys(self, backwards: bool) -> Iterator[Any]:
        native, name, subs = self._native, self._global, self._subscripts
        if self._first is not None or self._last is not None:
            yield from (sub for sub, _ in self._walk(backwards))
            return
        at = ""
        while True:
            sub = native.nextSubscript(backwards, name, *subs, at)
            if sub is None:
                return
            yield sub
            at = sub

    def keys(self) -> Iterator[Any]:
        """The child subscripts, in the view's order."""
        return self._keys(self._backwards)

    def values(self) -> Iterator[Any]:
        """The children's values, in the view's order (None for a child without a value)."""
        return (value for _, value in self._walk(self._backwards))

    def items(self) -> Iterator[tuple[Any, Any]]:
        """The pairs (subscript, value) of the children, in the view's order."""
        return self._walk(self._backwards)

    # ---- reading ----

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, slice):
            return self._slice(key)
        if not self._inside(key):
            raise KeyError(key)
        value = self._native.get(self._global, *self._subscripts, key)
        if value is None:
            raise KeyError(key)
        return value

    def get(self, key: Any, default: Any = None) -> Any:
        """The value of the child ``key``, or ``default`` when it holds none."""
        try:
            return self[key]
        except KeyError:
            return default

    def __contains__(self, key: Any) -> bool:
        return self._inside(key) and self._native.isDefined(self._global, *self._subscripts, key) != 0

    def _slice(self, part: slice) -> "VORNGlobalNode":
        if part.step not in (None, 1, -1):
            raise ValueError("a VORNGlobalNode slice steps by 1 or -1")
        view = VORNGlobalNode(self._native, self._global, *self._subscripts)
        backwards = part.step == -1
        if self._first is not None or self._last is not None or self._backwards:
            raise ValueError("a slice of a VORNGlobalNode slice is not supported; slice the node itself")
        view._first, view._last, view._backwards = part.start, part.stop, backwards
        for bound in (part.start, part.stop):
            if bound == "":
                raise ValueError("an empty subscript cannot bound a slice; leave the bound out")
        return view


class LegacyIterator:
    """The older iterator over the children of a global node; ``VORN.node`` supersedes it.

    Made by ``native.iterator(globalName, *subscripts)``. It gives the child subscripts in
    the server's order; the chained calls ``subscripts()``, ``values()`` and ``items()``
    choose what each step gives (the subscript, the value, or the pair), ``reversed()``
    walks backwards and ``startFrom(subscript)`` starts after that subscript::

        for sub, value in native.iterator("^fruit").items().reversed():
            ...
    """

    def __init__(self, native: "VORN", globalName: str, *subscripts: Any) -> None:
        self._native = native
        self._global = globalName
        self._subscripts = subscripts
        self._last: Any = ""
        self._backwards = False
        self._give = "subscript"
        self._done = False

    def __iter__(self) -> "LegacyIterator":
        return self

    def __next__(self) -> Any:
        if self._done:
            raise StopIteration
        native = self._native
        if self._give == "subscript":
            sub = native.nextSubscript(self._backwards, self._global, *self._subscripts, self._last)
            value = None
        else:
            sub, value = native._nextNode(self._backwards, self._global, *self._subscripts, self._last)
        if sub is None or sub == "":
            self._done = True
            raise StopIteration
        self._last = sub
        if self._give == "subscript":
            return sub
        if self._give == "value":
            return value
        return (sub, value)

    def next(self) -> Any:
        """The next step (as ``next(iterator)``)."""
        return self.__next__()

    def startFrom(self, subscript: Optional[Any]) -> "LegacyIterator":
        """Starts the walk after ``subscript`` (None: from the first child)."""
        self._last = "" if subscript is None else subscript
        self._done = False
        return self

    def reversed(self) -> "LegacyIterator":
        """Walks backwards from here on."""
        self._backwards = True
        return self

    def subscripts(self) -> "LegacyIterator":
        """Each step gives the subscript (the default)."""
        self._give = "subscript"
        return self

    def values(self) -> "LegacyIterator":
        """Each step gives the child's value (None for a child without one)."""
        self._give = "value"
        return self

    def items(self) -> "LegacyIterator":
        """Each step gives the pair (subscript, value)."""
        self._give = "item"
        return self

    def getLastSubscript(self) -> Optional[Any]:
        """The subscript of the last step, None before the first."""
        return None if self._last == "" else self._last
