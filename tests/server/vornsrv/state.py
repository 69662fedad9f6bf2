"""What the server keeps in memory: globals per namespace, the transaction
journal, the lock table and the server objects of each job."""

import bisect
import threading
import time

from .values import (ServerError, ST_OREF, ST_TIMEOUT, UNDEF, add_numbers,
                     to_number)

MISSING = object()


class Node:
    __slots__ = ("value", "children", "keys", "ordered")

    def __init__(self):
        self.value = MISSING
        self.children = {}
        self.keys = []        # child keys; sorted while `ordered`
        self.ordered = True

    def add_child(self, key):
        node = Node()
        self.children[key] = node
        if self.ordered and self.keys and key < self.keys[-1]:
            self.ordered = False
        self.keys.append(key)
        return node

    def remove_child(self, key):
        del self.children[key]
        if self.ordered:
            del self.keys[bisect.bisect_left(self.keys, key)]
        else:
            self.keys.remove(key)

    def sorted_keys(self):
        if not self.ordered:
            self.keys.sort()
            self.ordered = True
        return self.keys

    def empty(self):
        return self.value is MISSING and not self.children


class GlobalStore:
    """Globals of every namespace. One lock guards it all; operations are short."""

    def __init__(self, namespaces=()):
        self.lock = threading.RLock()
        self.namespaces = {}
        for ns in namespaces:
            self.add_namespace(ns)

    def add_namespace(self, name):
        self.namespaces.setdefault(name.upper(), {})

    def has_namespace(self, name):
        return name.upper() in self.namespaces

    def _roots(self, ns):
        return self.namespaces[ns.upper()]

    def _find(self, ns, name, keys):
        node = self._roots(ns).get(name)
        for k in keys:
            if node is None:
                return None
            node = node.children.get(k)
        return node

    def _path(self, ns, name, keys, create):
        """[(parent, key, node), ...] from the root; None when missing and not created."""
        roots = self._roots(ns)
        node = roots.get(name)
        if node is None:
            if not create:
                return None
            node = roots[name] = Node()
        path = [(None, name, node)]
        for k in keys:
            child = node.children.get(k)
            if child is None:
                if not create:
                    return None
                child = node.add_child(k)
            path.append((node, k, child))
            node = child
        return path

    def _prune(self, ns, path):
        for parent, key, node in reversed(path):
            if not node.empty():
                break
            if parent is None:
                del self._roots(ns)[key]
            else:
                parent.remove_child(key)

    # --- node operations (callers hold self.lock) ---------------------------

    def get(self, ns, name, keys):
        node = self._find(ns, name, keys)
        return MISSING if node is None else node.value

    def data(self, ns, name, keys):
        node = self._find(ns, name, keys)
        if node is None:
            return 0
        return (1 if node.value is not MISSING else 0) + (10 if node.children else 0)

    def set(self, ns, name, keys, value, journal=None):
        path = self._path(ns, name, keys, create=True)
        node = path[-1][2]
        if journal is not None:
            journal.append((ns, name, tuple(keys), node.value))
        node.value = value

    def unset(self, ns, name, keys):
        path = self._path(ns, name, keys, create=False)
        if path is None:
            return
        path[-1][2].value = MISSING
        self._prune(ns, path)

    def kill(self, ns, name, keys, journal=None):
        path = self._path(ns, name, keys, create=False)
        if path is None:
            return
        node = path[-1][2]
        if journal is not None:
            for sub, value in self._walk(node, tuple(keys)):
                journal.append((ns, name, sub, value))
        node.value = MISSING
        node.children = {}
        node.keys = []
        node.ordered = True
        self._prune(ns, path)

    def _walk(self, node, keys):
        stack = [(node, keys)]
        while stack:
            n, k = stack.pop()
            if n.value is not MISSING:
                yield k, n.value
            for ck, child in n.children.items():
                stack.append((child, k + (ck,)))

    def increment(self, ns, name, keys, delta, locale=0, journal=None):
        path = self._path(ns, name, keys, create=True)
        node = path[-1][2]
        old = node.value
        base = to_number(UNDEF if old is MISSING else old, locale)
        new = add_numbers(base, to_number(delta, locale))
        if journal is not None:
            journal.append((ns, name, tuple(keys), old))
        node.value = new
        return new

    def order(self, ns, name, parent_keys, after, reverse, stop=None):
        """The child key of the node at parent_keys that follows (or, reversed,
        precedes) `after` (None: from the start), and its node; None at the end.
        A stop key ends the walk before it is reached."""
        parent = self._find(ns, name, parent_keys)
        if parent is None or not parent.children:
            return None
        keys = parent.sorted_keys()
        if reverse:
            i = len(keys) - 1 if after is None else bisect.bisect_left(keys, after) - 1
            if i < 0:
                return None
            key = keys[i]
            if stop is not None and key <= stop:
                return None
        else:
            i = 0 if after is None else bisect.bisect_right(keys, after)
            if i >= len(keys):
                return None
            key = keys[i]
            if stop is not None and key >= stop:
                return None
        return key, parent.children[key]

    def undo(self, entries):
        for ns, name, keys, old in reversed(entries):
            if old is MISSING:
                self.unset(ns, name, keys)
            else:
                self.set(ns, name, keys, old)


class LockTable:
    """Incremental locks on global nodes. A lock covers the node and its
    descendants: two owners conflict on nodes where one is a prefix of the
    other, unless both locks are shared."""

    POLL = 0.2

    def __init__(self):
        self.cond = threading.Condition()
        self.held = {}   # (ns, name, keys) -> {owner: [exclusive, shared]}

    def _conflicts(self, owner, node, shared):
        ns, name, keys = node
        n = len(keys)
        for (hns, hname, hkeys), owners in self.held.items():
            if hns != ns or hname != name:
                continue
            m = min(n, len(hkeys))
            if hkeys[:m] != keys[:m]:
                continue
            for o, (ex, sh) in owners.items():
                if o is owner:
                    continue
                if ex > 0 or (not shared and sh > 0):
                    return True
        return False

    def acquire(self, owner, node, shared, timeout, cancelled):
        """timeout in seconds; None waits until granted or cancelled()."""
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        with self.cond:
            while self._conflicts(owner, node, shared):
                if cancelled():
                    raise ServerError(ST_TIMEOUT, "<TIMEOUT> lock wait ended")
                wait = self.POLL
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise ServerError(ST_TIMEOUT, "<TIMEOUT>")
                    wait = min(wait, left)
                self.cond.wait(wait)
            counts = self.held.setdefault(node, {}).setdefault(owner, [0, 0])
            counts[1 if shared else 0] += 1

    def release(self, owner, node, shared, immediate=True):
        with self.cond:
            owners = self.held.get(node)
            if not owners or owner not in owners:
                return
            counts = owners[owner]
            slot = 1 if shared else 0
            if counts[slot] > 0:
                counts[slot] -= 1
            if counts == [0, 0]:
                del owners[owner]
                if not owners:
                    del self.held[node]
            self.cond.notify_all()

    def release_all(self, owner):
        with self.cond:
            for node in list(self.held):
                owners = self.held[node]
                if owner in owners:
                    del owners[owner]
                    if not owners:
                        del self.held[node]
            self.cond.notify_all()

    def owned_by(self, owner):
        with self.cond:
            return {node: tuple(o[owner]) for node, o in self.held.items() if owner in o}


class ServerObject:
    __slots__ = ("oref", "cls", "props", "client_refs", "internal_refs")

    def __init__(self, oref, cls):
        self.oref = oref
        self.cls = cls
        self.props = {}
        self.client_refs = 0
        self.internal_refs = 0

    @property
    def oref_text(self):
        return "%d@%s" % (self.oref, self.cls.name)

    def __repr__(self):
        return "<%s>" % self.oref_text


class ObjectSpace:
    """The objects of one job. The client holds one reference for every time
    an object's reference was sent to it and gives them back through
    %ReleaseObjects; properties and holders add references of their own."""

    def __init__(self):
        self.objects = {}
        self.next_oref = 1
        self.fresh = []

    def new(self, cls):
        obj = ServerObject(self.next_oref, cls)
        self.next_oref += 1
        self.objects[obj.oref] = obj
        self.fresh.append(obj)
        return obj

    def sweep(self):
        """Objects made since the last sweep that nothing refers to are freed."""
        fresh, self.fresh = self.fresh, []
        for obj in fresh:
            self._maybe_free(obj)

    def get(self, oref):
        return self.objects.get(oref)

    def resolve(self, text):
        digits = ""
        for c in str(text):
            if not c.isdigit() or not c.isascii():
                break
            digits += c
        obj = self.objects.get(int(digits)) if digits else None
        if obj is None:
            raise ServerError(ST_OREF, "<INVALID OREF> %s" % text)
        return obj

    def sent(self, obj):
        obj.client_refs += 1

    def release_client(self, oref):
        """One client reference back; returns the objects freed by it."""
        obj = self.objects.get(oref)
        if obj is None:
            return []
        if obj.client_refs > 0:
            obj.client_refs -= 1
        return self._maybe_free(obj)

    def hold(self, obj):
        obj.internal_refs += 1

    def unhold(self, obj):
        if obj.internal_refs > 0:
            obj.internal_refs -= 1
        return self._maybe_free(obj)

    def set_property(self, obj, name, value):
        freed = []
        old = obj.props.get(name)
        if isinstance(value, ServerObject):
            value.internal_refs += 1
        obj.props[name] = value
        if isinstance(old, ServerObject):
            freed += self.unhold(old)
        return freed

    def _maybe_free(self, obj):
        freed = []
        stack = [obj]
        while stack:
            o = stack.pop()
            if o.client_refs or o.internal_refs or o.oref not in self.objects:
                continue
            del self.objects[o.oref]
            freed.append(o)
            for v in o.props.values():
                if isinstance(v, ServerObject) and v.internal_refs > 0:
                    v.internal_refs -= 1
                    stack.append(v)
        return freed

    def clear(self):
        self.objects.clear()
        self.fresh = []
