"""scripts/check-exports on made-up export lists: what it accepts and what it refuses."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-exports")

LISTING = """# a comment
karvo::Variable::new_none()
karvo::Variable::~Variable()   # a comment after a name
optional karvo::Variable::operator delete(void*)
"""

CASES = [
    ("listed names and the flat interface pass",
     ["karvocore_createConnection", "karvo::Variable::new_none()", "karvo::Variable::~Variable()"], None),
    ("an optional name may be exported",
     ["karvo::Variable::new_none()", "karvo::Variable::~Variable()", "karvo::Variable::operator delete(void*)"], None),
    ("a template instantiation of the standard library",
     ["karvo::Variable::new_none()", "karvo::Variable::~Variable()",
      "std::_Rb_tree<int, int>::_M_erase(std::_Rb_tree_node<int>*)"], "unexpected export: std::_Rb_tree"),
    ("an internal name",
     ["karvo::Variable::new_none()", "karvo::Variable::~Variable()", "karvo::Connection::logIn()"],
     "unexpected export: karvo::Connection::logIn()"),
    ("a listed name that went missing",
     ["karvo::Variable::new_none()"], "listed but not exported: karvo::Variable::~Variable()"),
]


@pytest.mark.parametrize("name,symbols,refusal", CASES, ids=[c[0] for c in CASES])
def test_exports(tmp_path, name, symbols, refusal):
    listing = tmp_path / "lib.exports"
    listing.write_text(LISTING)
    names = tmp_path / "symbols.txt"
    names.write_text("\n".join(symbols) + "\n")
    done = subprocess.run([sys.executable, SCRIPT, "libx.so", str(listing), "--symbols", str(names)],
                          capture_output=True, text=True)
    if refusal is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode == 1
        assert refusal in done.stderr
