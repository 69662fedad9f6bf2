"""Statement texts as the client sends them: the preparsed text with :%qpar(N)
placeholders, rewritten for SQLite; the statement kind as the client classifies it;
the declared types of parameters, inferred from the columns they meet."""

import re

# A quoted string or identifier, or a placeholder.
_QPAR = re.compile(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|:%qpar\((\d+)\)", re.I)
_TOKEN = re.compile(r"\s*('(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|:%qpar\(\d+\)|/\*.*?\*/|--[^\n]*"
                    r"|[A-Za-z_%][\w%$]*|\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?"
                    r"|<=|>=|<>|!=|\|\||.)", re.S)


def tokens(text):
    out = []
    pos = 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m or m.end() == pos:
            break
        tok = m.group(1)
        pos = m.end()
        if tok and not tok.startswith("/*") and not tok.startswith("--"):
            out.append(tok)
    return out


def placeholders(text):
    """The numbers N of the :%qpar(N) in the text, in text order."""
    return [int(m.group(1)) for m in _QPAR.finditer(text) if m.group(1)]


def rewrite(text):
    """:%qpar(N) becomes SQLite's ?N; quoted texts stay as they are."""
    return _QPAR.sub(lambda m: "?" + m.group(1) if m.group(1) else m.group(0), text)


def with_nulls(sqlite_text):
    """The text with every ?N replaced by NULL (a view may hold no parameters)."""
    return re.sub(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|\?\d+",
                  lambda m: "NULL" if m.group(0).startswith("?") else m.group(0), sqlite_text)


def is_query(text):
    """The client's own classification: SELECT; "(" followed by SELECT; WITH whose
    main statement is SELECT (a rewritten EXPLAIN begins with SELECT)."""
    toks = tokens(text)
    if not toks:
        return False
    first = toks[0].upper()
    if first == "SELECT":
        return True
    if first.startswith("("):
        return len(toks) > 1 and toks[1].upper() == "SELECT"
    if first == "WITH":
        return _cte_is_select(toks)
    return False


def _cte_is_select(toks):
    i = 2                                   # past WITH and the first name
    while True:
        while i < len(toks) and toks[i].upper() != "AS":
            i += 1
        i += 1
        depth = 0
        while i < len(toks):
            if toks[i] == "(":
                depth += 1
            elif toks[i] == ")":
                depth -= 1
            i += 1
            if depth == 0:
                break
        if i >= len(toks):
            return False
        if toks[i] == ",":
            i += 2
            continue
        return toks[i].upper() == "SELECT"


def first_word(text):
    toks = tokens(text)
    return toks[0].upper() if toks else ""


EXPLAIN_PLAN = re.compile(r"\s*select\s+%SYSTEM\s*\.\s*QUERY_PLAN\s*\(", re.I)


# ---------------------------------------------------------------------------
# Declared types of parameters: the column a placeholder is stored into or compared with.

_COMPARE = {"=", "<>", "!=", "<", ">", "<=", ">=", "LIKE"}
_TABLE_AFTER = {"FROM", "JOIN", "INTO", "UPDATE"}


def _name(tok):
    if len(tok) >= 2 and tok[0] == tok[-1] == '"':
        return tok[1:-1].replace('""', '"')
    return tok


def _join_qualified(toks):
    """ "a" "." "b" -> "a.b"."""
    out = []
    for tok in toks:
        if out and (tok == "." or out[-1].endswith(".")) and tok != "(":
            out[-1] += tok
        else:
            out.append(tok)
    return out


def _qpar_number(tok):
    m = re.fullmatch(r":%qpar\((\d+)\)", tok, re.I)
    return int(m.group(1)) if m else None


def infer_parameter_columns(text, table_columns):
    """{placeholder number: (column, declared type)} for placeholders stored into a column
    (INSERT ... VALUES, SET col =) or compared with one (col op ?, BETWEEN, IN).
    table_columns(name) gives [(column, declared type)] of a table, or None."""
    toks = _join_qualified(tokens(text))
    upper = [t.upper() for t in toks]
    tables = {}
    for i, u in enumerate(upper[:-1]):
        if u in _TABLE_AFTER:
            name = _name(toks[i + 1])
            if name != "(":
                cols = table_columns(name)
                if cols:
                    tables[name.upper()] = cols

    def column_type(tok):
        col = _name(tok.split(".")[-1]).upper()
        for cols in tables.values():
            for name, decl in cols:
                if name.upper() == col:
                    return name, decl
        return None

    found = {}
    # INSERT INTO t [( cols )] VALUES ( ... ) [, ( ... )]
    if upper and upper[0] == "INSERT" and len(toks) > 2 and upper[1] == "INTO":
        table = tables.get(_name(toks[2]).upper())
        if table:
            i = 3
            names = [c for c, _ in table]
            if i < len(toks) and toks[i] == "(":
                names = []
                i += 1
                while i < len(toks) and toks[i] != ")":
                    if toks[i] != ",":
                        names.append(_name(toks[i]))
                    i += 1
                i += 1
            decls = {c.upper(): (c, d) for c, d in table}
            if i < len(upper) and upper[i] == "VALUES":
                i += 1
                while i < len(toks) and toks[i] == "(":
                    i += 1
                    k, depth = 0, 0
                    while i < len(toks) and not (depth == 0 and toks[i] == ")"):
                        t = toks[i]
                        if t == "(":
                            depth += 1
                        elif t == ")":
                            depth -= 1
                        elif t == "," and depth == 0:
                            k += 1
                        else:
                            n = _qpar_number(t)
                            if n is not None and depth == 0 and k < len(names):
                                decl = decls.get(names[k].upper())
                                if decl is not None:
                                    found.setdefault(n, decl)
                        i += 1
                    i += 1
                    if i < len(toks) and toks[i] == ",":
                        i += 1
    for i, t in enumerate(toks):
        n = _qpar_number(t)
        if n is None or n in found:
            continue
        decl = None
        if i >= 2 and upper[i - 1] in _COMPARE:
            decl = column_type(toks[i - 2])
        if decl is None and i + 2 < len(toks) and upper[i + 1] in _COMPARE:
            decl = column_type(toks[i + 2])
        if decl is None and i >= 2 and upper[i - 1] == "BETWEEN":
            decl = column_type(toks[i - 2])
        if decl is None and i >= 4 and upper[i - 1] == "AND" and upper[i - 3] == "BETWEEN":
            decl = column_type(toks[i - 4])
        if decl is None:
            j = i - 1
            while j >= 1 and (toks[j] == "," or _qpar_number(toks[j]) is not None):
                j -= 1
            if j >= 2 and toks[j] == "(" and upper[j - 1] == "IN":
                decl = column_type(toks[j - 2])
        if decl is not None:
            found[n] = decl
    return found

