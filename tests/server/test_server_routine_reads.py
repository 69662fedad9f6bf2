"""Server code that reads a global answers like a native get: the value, or
<UNDEFINED> (status 1009) for a node that is not defined."""

from vornsrv.values import ST_SUBSCRIPT, ST_UNDEFINED


def test_routine_get_reads_a_node_or_answers_undefined(client):
    client.set("v", "g", 1, "a")
    assert client.function("Get", "vornTest", "^g", 1, "a").value == b"v"
    r = client.function("Get", "vornTest", "g", 2)
    assert (r.status, r.text) == (ST_UNDEFINED, "<UNDEFINED> ^g(2)")
    assert client.function("Get", "vornTest", "").status == ST_SUBSCRIPT
