"""The server's side of the SQL messages, registered in the dispatch table.

Every request body is read strictly: the items each message carries, of the kinds it
carries, and nothing after them. A request the server refuses (a malformed body, a
fetch for a result that is not open, an "OE" for a code no reply carried, a reused
statement id) is recorded as a violation and answered with an error reply (code 5013,
or 404 for an execution of a statement id no prepare made), whose text "OE" returns;
"CS", which gets no reply, ends the connection instead.
"""

import struct

from . import codec, sqlengine, sqlproc, sqltext
from . import sqltypes as T
from .dispatch import CHECKS, handles, no_reply
from .session import Reply
from .sqlengine import (REPLY_NO_MORE_DATA, REPLY_NO_STREAM, REPLY_NOT_FOUND, REPLY_OK,
                        REPLY_PROTOCOL, SQLCODE_FAULT, Column, Several, SqlError, state_of)

INT_TYPES = (codec.ITEM_POSINT, codec.ITEM_NEGINT)
TEXT_TYPES = (codec.ITEM_ASCII, codec.ITEM_UNICODE)
FETCHES = ("FD", "SF", "MD")


class Refused(codec.ProtocolViolation):
    def __init__(self, text, code=REPLY_PROTOCOL):
        super().__init__(text)
        self.text = text
        self.code = code


def refuse(text, code=REPLY_PROTOCOL):
    """A request the server refuses: recorded, and answered with an error."""
    codec.policy.record(text)
    raise Refused(text, code)


class Body:
    """Strict reading of a request body."""

    def __init__(self, msg, locale):
        self.msg = msg
        self.locale = locale
        self.r = codec.ListReader(msg.body)

    def fail(self, what):
        refuse("%s: %s" % (self.msg.letters, what))

    def at_end(self):
        return self.r.at_end()

    def item(self, what):
        if self.r.at_end():
            self.fail("%s missing" % what)
        try:
            it = self.r.next()
        except codec.CodecError as e:
            self.fail("%s unreadable: %s" % (what, e))
        if it.by_reference:
            self.fail("%s marked by reference" % what)
        return it

    def int(self, what, expect=None):
        it = self.item(what)
        if it.is_undefined or it.is_null or it.base_type not in INT_TYPES:
            self.fail("%s is no integer" % what)
        try:
            v = it.as_int()
        except codec.CodecError as e:
            self.fail("%s: %s" % (what, e))
        if expect is not None and v != expect:
            self.fail("%s is %d, expected %d" % (what, v, expect))
        return v

    def text(self, what):
        it = self.item(what)
        if it.is_undefined or it.base_type not in TEXT_TYPES:
            self.fail("%s is no text" % what)
        return it.as_text(self.locale)

    def null(self, what):
        it = self.item(what)
        if not it.is_null or it.is_undefined or it.base_type != codec.ITEM_ASCII:
            self.fail("%s is not the null item" % what)

    def raw(self, n, what):
        try:
            return self.r.raw(n)
        except codec.CodecError:
            self.fail("%s missing" % what)

    def rest(self):
        data = bytes(self.r.buf[self.r.pos:self.r.end])
        self.r.pos = self.r.end
        return data

    def end(self):
        if not self.r.at_end():
            self.fail("%d stray bytes after the request" % (self.r.end - self.r.pos))


def parameter_info(b):
    """The preparser's parameter information: [P, then P pairs of "c"|"?" and a code]."""
    p = b.int("parameter count")
    if p < 0:
        b.fail("parameter count %d" % p)
    kinds = []
    for i in range(1, p + 1):
        it = b.item("kind of parameter %d" % i)
        if it.base_type != codec.ITEM_ASCII or it.data not in (b"c", b"?"):
            b.fail("kind of parameter %d is not \"c\" or \"?\"" % i)
        kinds.append((it.data.decode("ascii"), b.int("type code of parameter %d" % i)))
    return kinds


def statement_head(b):
    """The start of "PP", "DQ" and "DU": 1, the statement text, its parameter information."""
    b.int("first item", 1)
    return b.text("statement text"), parameter_info(b)


def parameter_block(b):
    """[R, P, then R rows of P items]: the rows of items."""
    r = b.int("row count")
    p = b.int("parameter count")
    if r < 1 or p < 0:
        b.fail("%d rows of %d parameters" % (r, p))
    return p, [[b.item("parameter %d of row %d" % (j, i)) for j in range(1, p + 1)]
               for i in range(1, r + 1)]


def query_block(b):
    """The end of "PQ" and "DQ": the parameter block, the time-out, 0."""
    block = parameter_block(b)
    b.int("time-out")
    b.int("last item", 0)
    b.end()
    return block


def update_block(b):
    """The end of "PU" and "DU": the null item, 0, the parameter block."""
    b.null("item before the parameter block")
    b.int("item after the null item", 0)
    block = parameter_block(b)
    b.end()
    return block


def procedure_block(b):
    """[R, count, then items to the end of the body]: one item per parameter other than
    the return value (literal arguments included), R rows of them."""
    r = b.int("row count")
    count = b.int("parameter count")
    items = []
    while not b.at_end():
        items.append(b.item("parameter %d" % (len(items) + 1)))
    if r < 1 or count < 0 or len(items) != r * count:
        b.fail("%d items for %d rows of %d parameters" % (len(items), r, count))
    return count, [items[i * count:(i + 1) * count] for i in range(r)]


# ---------------------------------------------------------------------------
# Reply pieces.

def scale_item(enc, t):
    return enc.null() if t.scale is None else enc.integer(t.scale)


def feature_items(state, stmt, letters):
    opts = state.session.feature_options
    if not opts & {"PP": 3, "DQ": 1, "DU": 2}[letters]:
        return b""
    enc = state.enc
    body = enc.integer(stmt.feature)
    if stmt.feature in (1, 2):
        body += enc.integer(stmt.feature_arg)
    return body


def column_description(enc, columns, feature=0):
    body = enc.integer(len(columns))
    for i, c in enumerate(columns):
        t = c.type
        body += (enc.text(c.name) + enc.integer(t.code) + enc.integer(t.precision)
                 + scale_item(enc, t) + enc.integer(t.nullable)
                 + enc.text("") + enc.text("") + enc.text(t.name) + enc.text(c.name)
                 + enc.text("\x00" * 11 + ("\x01" if t.flag11 else "\x00")))
        if feature == 1:
            body += enc.integer(i + 2)    # field 1 is one no column selects
    return body


def parameter_description(state, stmt):
    enc = state.enc
    body = enc.integer(len(stmt.params))
    for i, t in enumerate(stmt.params):
        body += enc.integer(t.code) + enc.integer(t.precision) + scale_item(enc, t) + enc.integer(t.nullable)
        if stmt.feature == 2:
            body += enc.integer(i + 1) + enc.integer(0)
            if i == 0:
                body += enc.text(stmt.prefix)
            body += enc.text(stmt.param_names[i])
    return body + enc.integer(state.config.sql_prepare_flags)


def procedure_description(state, proc):
    enc = state.enc
    body = enc.integer(proc.k)
    if proc.kind == sqlproc.ROWS:
        body += column_description(enc, [Column(n, t) for n, t in proc.columns])
    body += enc.integer(len(proc.declared))
    for p in proc.declared:
        t = p.type
        body += (enc.integer(t.code) + enc.integer(t.precision) + scale_item(enc, t)
                 + enc.integer(t.nullable) + enc.text(p.name) + enc.integer(0))
    return body


def echo(enc, it):
    if it.is_undefined or it.is_null:
        return enc.null()
    return enc.item(it.base_type, it.data)


def output_values(state, stmt, items, outcome):
    """One item per parameter: the return value first, IN parameters as received."""
    enc = state.enc
    proc = stmt.procedure
    handle = state.stream_maker(stmt.id)
    body = b""
    if proc.returns is not None:
        body += T.value_item(enc, proc.returns, outcome.return_value, handle)
    for p, it in zip(proc.params, items):
        if p.mode == sqlproc.IN or (p.mode == sqlproc.INOUT and p.name not in outcome.outputs):
            body += echo(enc, it)
            continue
        v = outcome.outputs.get(p.name)
        if p.type.code == T.RESULT_SET:
            body += enc.null() if v is None else enc.text(state.result_object(v))
        else:
            body += T.value_item(enc, p.type, v, handle)
    return body


# ---------------------------------------------------------------------------
# Shared steps.

def claim(state, msg):
    """Requests that start a statement carry a statement id no request used before."""
    sid = msg.header.statement_id
    if sid in state.used_ids:
        refuse("%s with statement id %d, which an earlier request used" % (msg.letters, sid))
    state.used_ids.add(sid)
    state.results.pop(sid, None)
    return sid


def check_placeholders(text, kinds):
    found = sqltext.placeholders(text)
    if found != list(range(1, len(kinds) + 1)):
        refuse("statement text with placeholders %s for %d parameters"
               % (found or "none", len(kinds)))


def prepare_text(state, sid, text, kinds):
    proc = None if sqltext.placeholders(text) else sqlproc.find(text)
    if proc is None:
        check_placeholders(text, kinds)
        return state.prepare(sid, text, kinds)
    # A procedure call prepared as a statement (its batch runs through "PU").
    stmt = state.prepare_procedure(sid, text)
    stmt.kinds = list(kinds)
    inputs = [p.type for p in proc.params]
    stmt.params = [inputs[i] if i < len(inputs) else T.SqlType(T.VARCHAR) for i in range(len(kinds))]
    stmt.param_names = ["P%d" % (i + 1) for i in range(len(kinds))]
    return stmt


def executable(state, msg, forgettable=True):
    """The prepared statement an execution request names, or a 404 for one the server
    forgot (the "forget" knob) or never had."""
    sid = msg.header.statement_id
    stmt = state.statements.get(sid)
    if stmt is None:
        if sid in state.forgotten:
            raise SqlError(REPLY_NOT_FOUND, "Statement %d not found" % sid)
        refuse("%s for statement id %d, which no prepare made" % (msg.letters, sid), REPLY_NOT_FOUND)
    forget = state.config.sql_forget
    if forgettable and forget in ("once", "always"):
        state.executions += 1
        if forget == "always" or state.executions == 1:
            state.forget(sid)
            raise SqlError(REPLY_NOT_FOUND, "Statement %d not found" % sid)
    state.results.pop(sid, None)
    return stmt


def check_width(stmt, p, letters):
    if p != len(stmt.params):
        refuse("%s with %d parameters for a statement of %d" % (letters, p, len(stmt.params)))


def run_query(state, stmt, sid, rows):
    if len(rows) != 1:
        refuse("a query with %d parameter rows" % len(rows))
    data = state.query_rows(stmt, state.bind(stmt, rows[0]))
    result = state.open_result(sid, sid, "FD", stmt.columns, data, fast=stmt.feature == 1)
    return first_buffer(state, result, sid, rows=True)


def first_buffer(state, result, sid, head=b"", rows=True):
    """The reply with a result's first buffer. Its own cursor reads it at once and,
    on code 0, asks for the next buffer before anything else: that fetch must be the
    next request (only replies to fetches may be read ahead for another cursor)."""
    code, body = result.next_buffer()
    if code == REPLY_OK:
        state.expected_fetch = (result.fetch, sid)
    return Reply(code, head + body, rows=rows)


def expected_fetch(session, msg):
    state = session.sql
    if state is None or state.expected_fetch is None:
        return
    letters, sid = state.expected_fetch
    state.expected_fetch = None
    if msg.letters == "DC" or (msg.letters, msg.header.statement_id) == (letters, sid):
        return
    refuse("%s while the %s for statement %d, which the rows reply before called for, was due"
           % (msg.letters or "native %s" % msg.native_code, letters, sid))


CHECKS.append(expected_fetch)


def batch(state, stmt, rows):
    """(code, body) of an update with one or more parameter rows, in the form the prepare
    flags, the protocol and the login's fast-insert option call for."""
    enc = state.enc
    conn = state.conn
    began = False
    # With auto-commit on, the rows of a batch are committed together at its end.
    if len(rows) > 1 and state.session.autocommit and not conn.in_transaction:
        conn.execute("BEGIN")
        began = True
    outcomes = []
    try:
        for i, row in enumerate(rows, 1):
            try:
                if state.config.sql_batch_error == i:
                    raise SqlError(SQLCODE_FAULT, "<FAULT> batch row %d refused" % i)
                outcomes.append((state.update(stmt, state.bind(stmt, row)), None))
            except (SqlError, T.ParamError, sqlproc.ProcError) as e:
                outcomes.append((None, sqlengine.sql_error(e)))
    finally:
        if began and conn.in_transaction:
            conn.execute("COMMIT")
    failed = [(i, e) for i, (_, e) in enumerate(outcomes, 1) if e is not None]
    first = failed[0][1] if failed else None
    protocol = getattr(state.session, "protocol", state.config.protocol)
    no_row_results = bool(state.config.sql_prepare_flags & 4) and protocol >= 66
    if len(rows) > 1 and no_row_results:
        body = enc.integer(len(failed))
        previous = None
        for row, e in failed:
            same = previous == (e.code, e.text)
            body += enc.embedded(enc.integer(row) + (b"" if same else enc.integer(e.code) + enc.text(e.text)))
            previous = (e.code, e.text)
        return REPLY_OK, body
    if len(rows) > 1 and state.session.feature_options & 2:
        body = b""
    else:
        body = b"".join(enc.integer(-3 if e is not None else n) for n, e in outcomes)
    if first is None:
        return REPLY_OK, body
    state.error_sent(first.code, first.text)
    return first.code, body


def proc_args(state, proc, items):
    if len(items) != len(proc.params):
        raise SqlError(sqlproc.SQLCODE_ARGUMENTS, "%s takes %d arguments, %d given"
                       % (proc.name, len(proc.params), len(items)))
    args = []
    for p, it in zip(proc.params, items):
        if p.mode == sqlproc.OUT or it.is_undefined or it.is_null:
            args.append(None)
            continue
        v = T.item_value(it, state.session.locale, binary=p.type.code in T.BINARY_TYPES)
        if p.type.is_long:
            v = state.upload_value(it, v)
        if p.type.code in T.INTEGER_TYPES and not isinstance(v, int):
            try:
                whole = int(v.strip()) if isinstance(v, str) else int(v)
                if not isinstance(v, str) and whole != v:
                    raise ValueError
                v = whole
            except (ValueError, TypeError, AttributeError, OverflowError):
                raise SqlError(sqlproc.SQLCODE_ARGUMENTS, "%s: argument %s (%r) is no integer"
                               % (proc.name, p.name, v)) from None
        elif p.type.code == T.VARCHAR and not isinstance(v, str):
            v = str(v) if not isinstance(v, bytes) else v.decode("latin-1")
        args.append(v)
    return args


def run_procedure(state, stmt, rows):
    """Runs the procedure for each parameter row; the last outcome (with the update
    counts of all rows) and the last row's items."""
    total = 0
    outcome = None
    for items in rows:
        outcome = state.call(stmt.procedure, proc_args(state, stmt.procedure, items))
        total += outcome.update_count
    outcome.update_count = total
    return outcome, rows[-1]


def procedure_statement(state, msg, kind, forgettable=True):
    stmt = executable(state, msg, forgettable)
    proc = stmt.procedure
    if proc is None:
        refuse("%s for statement %d, which is no procedure" % (msg.letters, stmt.id))
    if proc.kind != kind:
        refuse("%s for %s, a procedure returning %s" % (msg.letters, proc.name, proc.kind))
    return stmt


def rows_result(state, sid, fetch, rows):
    columns = [Column(n, t) for n, t in rows.columns]
    return state.open_result(sid, sid, fetch, columns, rows.rows, procedure=True)


def next_result(state, sid, several, first):
    """(code, body) of the next of several results: its type, then columns and rows."""
    enc = state.enc
    if several.index >= len(several.results):
        several.done = True
        state.results.pop(sid, None)
        return REPLY_NO_MORE_DATA, enc.integer(-2)
    r = several.results[several.index]
    if isinstance(r, int):
        if first:
            # "MS" says 0 here, so an "MD" follows, answered 100 with no rows.
            state.open_result(sid, sid, "MD", [], [])
            state.expected_fetch = ("MD", sid)
            return REPLY_OK, enc.integer(r)
        state.results.pop(sid, None)
        return REPLY_NO_MORE_DATA, enc.integer(r)
    result = rows_result(state, sid, "MD", r)
    reply = first_buffer(state, result, sid, enc.integer(-1) + column_description(enc, result.columns))
    return reply.type, reply.body


# ---------------------------------------------------------------------------
# The handlers.

def error_reply(state, code, text, pending=True):
    if pending:
        state.error_sent(code, text)
    return Reply(code, state.enc.text(text))


def sql(letters):
    """Registers an SQL handler fn(state, msg). Refusals, SQL errors and the fault switch
    error-reply=CODE@XX become error replies."""
    oe = letters == "OE"      # "OE" replies are never asked about

    def deco(fn):
        def handler(session, msg):
            state = state_of(session)
            for f in session.faults.take(letters, names={"error-reply"}):
                if letters in FETCHES:
                    state.results.pop(msg.header.statement_id, None)
                return error_reply(state, int(f.arg or SQLCODE_FAULT), "<FAULT> %s refused" % letters, not oe)
            try:
                return fn(state, msg)
            except Refused as e:
                session.log("refused %s: %s" % (letters, e.text))
                return error_reply(state, e.code, "<PROTOCOL> %s" % e.text, not oe)
            except codec.ProtocolViolation as e:     # already recorded by the codec
                return error_reply(state, REPLY_PROTOCOL, "<PROTOCOL> %s" % e, not oe)
            except (SqlError, T.ParamError, sqlproc.ProcError) as e:
                e = sqlengine.sql_error(e)
                return error_reply(state, e.code, e.text)
        handler.__name__ = "sql_" + letters
        handles(letters, refusal=lambda session, text: error_reply(
            state_of(session), REPLY_PROTOCOL, "<PROTOCOL> %s" % text, not oe))(handler)
        return fn
    return deco


@sql("PP")
def _prepare(state, msg):
    b = Body(msg, state.session.locale)
    text, kinds = statement_head(b)
    b.end()
    sid = claim(state, msg)
    stmt = prepare_text(state, sid, text, kinds)
    columns = column_description(state.enc, stmt.columns, stmt.feature) if stmt.query else b""
    return Reply(REPLY_OK, feature_items(state, stmt, "PP") + columns + parameter_description(state, stmt))


@sql("OE")
def _error_text(state, msg):
    b = Body(msg, state.session.locale)
    code = b.int("error code")
    b.end()
    text = state.error_text(code)
    if text is None:
        refuse("OE for code %d, which no reply carried" % code)
    return Reply(REPLY_OK, state.enc.text(text))


@sql("PQ")
def _prepared_query(state, msg):
    b = Body(msg, state.session.locale)
    p, rows = query_block(b)
    stmt = executable(state, msg)
    if not stmt.query:
        refuse("PQ for statement %d, which is no query" % stmt.id)
    check_width(stmt, p, "PQ")
    return run_query(state, stmt, stmt.id, rows)


def direct_statement(state, msg, block):
    """A direct request's statement, prepared under its new id, and its parameter rows."""
    b = Body(msg, state.session.locale)
    text, kinds = statement_head(b)
    p, rows = block(b)
    stmt = prepare_text(state, claim(state, msg), text, kinds)
    check_width(stmt, p, msg.letters)
    return stmt, rows


@sql("DQ")
def _direct_query(state, msg):
    stmt, rows = direct_statement(state, msg, query_block)
    sid = stmt.id
    if not stmt.query:
        refuse("DQ of a statement that is no query: %s" % stmt.text[:80])
    meta = Reply(REPLY_OK, feature_items(state, stmt, "DQ")
                 + column_description(state.enc, stmt.columns, stmt.feature)
                 + parameter_description(state, stmt))
    if state.config.sql_forget == "direct":
        # Forgotten between its prepare and its run: the rows reply is a 404.
        state.forget(sid)
        return [meta, error_reply(state, REPLY_NOT_FOUND, "Statement %d not found" % sid)]
    try:
        return [meta, run_query(state, stmt, sid, rows)]
    except (SqlError, T.ParamError) as e:
        e = sqlengine.sql_error(e)
        return [meta, error_reply(state, e.code, e.text)]


@sql("PU")
def _prepared_update(state, msg):
    b = Body(msg, state.session.locale)
    p, rows = update_block(b)
    stmt = executable(state, msg)
    check_width(stmt, p, "PU")
    code, body = batch(state, stmt, rows)
    return Reply(code, body)


@sql("DU")
def _direct_update(state, msg):
    stmt, rows = direct_statement(state, msg, update_block)
    head = feature_items(state, stmt, "DU") + parameter_description(state, stmt)
    code, body = batch(state, stmt, rows)
    return Reply(code, head + body)


def _fetch(state, msg):
    Body(msg, state.session.locale).end()
    sid = msg.header.statement_id
    result = state.results.get(sid)
    if result is None:
        refuse("%s for statement %d, which has no open result" % (msg.letters, sid))
    if result.fetch != msg.letters:
        refuse("%s for statement %d, whose result is fetched with %s" % (msg.letters, sid, result.fetch))
    if result.finished:
        refuse("%s for statement %d, whose result has ended" % (msg.letters, sid))
    code, body = result.next_buffer()
    return Reply(code, body, rows=True)


for _letters in FETCHES:
    sql(_letters)(_fetch)


@sql("FR")
def _result_set_object(state, msg):
    b = Body(msg, state.session.locale)
    value = b.item("result-set value")
    mode = b.int("fetch mode")
    b.end()
    if value.is_undefined or value.is_null or value.base_type not in TEXT_TYPES or mode not in (0, 1):
        b.fail("result-set value of type %d, mode %d" % (value.base_type, mode))
    ident = value.as_text(state.session.locale)
    key = ("FR", ident)
    if mode == 0:
        rows = state.objects.get(ident)
        if rows is None:
            refuse("FR for result set %r, which the server never issued" % ident)
        result = rows_result(state, key, "FR", rows)
        result.owner = msg.header.statement_id
        return first_buffer(state, result, msg.header.statement_id,
                            column_description(state.enc, result.columns), rows=False)
    result = state.results.get(key)
    if result is None or result.finished:
        refuse("FR fetch of result set %r, which is not open" % ident)
    code, body = result.next_buffer()
    return Reply(code, body, rows=True)


@handles("CS", refusal=no_reply)
def _close_streams(session, msg):
    """No reply, ever: a request the server refuses ends the connection."""
    b = Body(msg, session.locale)
    b.int("first item", 0)
    b.end()
    state_of(session).close_streams(msg.header.statement_id)
    return None


def _store_stream(state, msg, binary):
    b = Body(msg, state.session.locale)
    it = b.item("stream handle")
    sid = msg.header.statement_id
    if it.base_type in INT_TYPES and not it.is_null and it.as_int() == 0:
        claim(state, msg)
        handle = ("vorn-upload:%d:%d" % (state.session.job, state.serial())).encode("ascii")
        up = state.uploads[handle] = sqlengine.Upload(sid, binary)
    elif it.base_type == codec.ITEM_ASCII and not it.is_null:
        handle = bytes(it.data)
        up = state.uploads.get(handle)
        if up is None:
            b.fail("stream handle %r, which the server never issued" % handle)
        if up.statement != sid or up.binary != binary:
            b.fail("chunk of upload %r under statement id %d, the upload's is %d"
                   % (handle, sid, up.statement))
    else:
        b.fail("stream handle of item type %d" % it.base_type)
    (count,) = struct.unpack("<I", b.raw(4, "element count"))
    data = b.rest()
    if binary:
        if len(data) != count:
            b.fail("binary chunk of %d bytes announced as %d" % (len(data), count))
        up.parts.append(data)
    else:
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            b.fail("character chunk that is no UTF-8: %s" % e)
        units = len(text.encode("utf-16-le", "surrogatepass")) // 2
        if count not in (len(text), units):
            b.fail("character chunk of %d characters announced as %d" % (len(text), count))
        up.parts.append(text)
    return Reply(REPLY_OK, state.enc.bytes8(handle))


@sql("SB")
def _store_binary(state, msg):
    return _store_stream(state, msg, True)


@sql("SM")
def _store_characters(state, msg):
    return _store_stream(state, msg, False)


def _download(state, b, what):
    it = b.item("stream handle")
    if it.base_type != codec.ITEM_ASCII or it.is_null:
        b.fail("stream handle of item type %d" % it.base_type)
    d = state.downloads.get(bytes(it.data))
    if d is None:
        b.fail("%s of stream handle %r, which the server never issued" % (what, bytes(it.data)))
    return d


@sql("SS")
def _stream_size(state, msg):
    b = Body(msg, state.session.locale)
    d = _download(state, b, "size")
    b.end()
    if d.closed:
        return Reply(REPLY_NO_STREAM)
    d.pos = 0                       # reading starts again from the beginning
    return Reply(REPLY_OK, state.enc.integer(d.size))


@sql("JS")
def _read_stream(state, msg):
    b = Body(msg, state.session.locale)
    d = _download(state, b, "read")
    count = b.int("count")
    b.end()
    if d.closed or count < 0:
        b.fail("read of %d from a %s stream" % (count, "closed" if d.closed else "open"))
    chunk = d.data[d.pos:d.pos + count]
    d.pos += len(chunk)
    return Reply(REPLY_OK, chunk if d.binary else chunk.encode("utf-8", "surrogatepass"))


@sql("SP")
def _prepare_procedure(state, msg):
    b = Body(msg, state.session.locale)
    name = b.text("procedure name")
    b.end()
    sid = claim(state, msg)
    stmt = state.prepare_procedure(sid, name)
    return Reply(REPLY_OK, procedure_description(state, stmt.procedure))


@sql("SQ")
def _procedure_query(state, msg):
    b = Body(msg, state.session.locale)
    b.int("first item", 0)
    b.int("time-out")
    b.int("third item", 0)
    _, rows = procedure_block(b)
    stmt = procedure_statement(state, msg, sqlproc.ROWS)
    outcome, items = run_procedure(state, stmt, rows)
    outputs = Reply(REPLY_OK, output_values(state, stmt, items, outcome))
    return [outputs, first_buffer(state, rows_result(state, stmt.id, "SF", outcome.rows), stmt.id)]


@sql("SU")
def _procedure_update(state, msg):
    b = Body(msg, state.session.locale)
    for what in ("first item", "second item", "third item"):
        b.int(what, 0)
    _, rows = procedure_block(b)
    stmt = procedure_statement(state, msg, sqlproc.UPDATE)
    outcome, items = run_procedure(state, stmt, rows)
    return Reply(REPLY_OK, output_values(state, stmt, items, outcome) + state.enc.integer(outcome.update_count))


@sql("DS")
def _direct_procedure(state, msg):
    b = Body(msg, state.session.locale)
    name = b.text("procedure name")
    b.int("second item", 0)
    b.int("time-out")
    b.int("fourth item", 0)
    _, rows = procedure_block(b)
    sid = claim(state, msg)
    stmt = state.prepare_procedure(sid, name)
    proc = stmt.procedure
    description = procedure_description(state, proc)
    if proc.kind == sqlproc.SEVERAL:
        return Reply(REPLY_OK, description)        # "MS" runs it
    outcome, items = run_procedure(state, stmt, rows)
    first = description + output_values(state, stmt, items, outcome)
    if proc.kind == sqlproc.UPDATE:
        return Reply(REPLY_OK, first + state.enc.integer(outcome.update_count))
    return [Reply(REPLY_OK, first), first_buffer(state, rows_result(state, sid, "SF", outcome.rows), sid)]


@sql("MS")
def _several_results(state, msg):
    b = Body(msg, state.session.locale)
    b.int("first item", 0)
    b.int("time-out")
    _, rows = procedure_block(b)
    stmt = procedure_statement(state, msg, sqlproc.SEVERAL, forgettable=False)
    state.several.pop(stmt.id, None)
    outcome, items = run_procedure(state, stmt, rows)
    several = state.several[stmt.id] = Several(outcome.results)
    code, body = next_result(state, stmt.id, several, first=True)
    return Reply(code, output_values(state, stmt, items, outcome) + body, rows=True)


@sql("MR")
def _more_results(state, msg):
    b = Body(msg, state.session.locale)
    b.int("first item", 1)
    b.end()
    sid = msg.header.statement_id
    several = state.several.get(sid)
    if several is None or several.done:
        refuse("MR for statement %d, which has no further results" % sid)
    several.index += 1
    state.results.pop(sid, None)
    code, body = next_result(state, sid, several, first=False)
    return Reply(code, body)
