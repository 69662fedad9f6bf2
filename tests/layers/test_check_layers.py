"""scripts/check-layers on small trees: what it lets pass and what it refuses."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")


def run(root):
    done = subprocess.run([sys.executable, SCRIPT, "--root", str(root)], capture_output=True, text=True)
    return done.returncode, done.stderr


def tree(root, files):
    for path, text in files.items():
        full = root / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text(text)


def test_the_checkout_is_in_order():
    code, errors = run(os.path.join(os.path.dirname(SCRIPT), ".."))
    assert code == 0, errors


# Each case: files beyond a minimal tree, and the words the refusal must carry (None: passes).
CASES = [
    ("downward includes pass",
     {"source/Connection.cpp": '#include "Variable.h"\n#include <vector>\n'}, None),
    ("values including the connection runs up",
     {"source/Utilities.cpp": '#include "Connection.h"\n'}, "runs up"),
    ("the secure connection library including the core runs up",
     {"kernel/common/src/vornconnect_client.cpp": '#include "Variable.h"\n'}, "runs up"),
    ("the shared-memory library beside the secure connection library",
     {"tolvshm/tolvshm.c": '#include "vornconnect.h"\n'}, "runs sideways"),
    ("the cursor including the gateway runs up",
     {"source/dbapi/Cursor.cpp": '#include "Gateway.h"\n'}, "runs up"),
    ("an allowed edge passes",
     {"source/transport/InStream.cpp": '#include "Cursor.h"\n'}, None),
    ("the allowed edge from another file is refused",
     {"source/transport/OutStream.cpp": '#include "Cursor.h"\n'}, "runs up"),
    ("the binding reaches the core through published headers only",
     {"vornsdk/source/module.cpp": '#include "Connection.h"\n'}, "not published"),
    ("the binding may include the flat interface",
     {"vornsdk/source/module.cpp": '#include "karvocore.h"\n'}, None),
    ("the binding may include its own headers",
     {"vornsdk/source/module.cpp": '#include "Binding.h"\n', "vornsdk/source/Binding.h": "\n"}, None),
    ("a file of no layer",
     {"source/Mystery.cpp": "\n"}, "belongs to no layer"),
    ("an include that is no file",
     {"source/Utilities.cpp": '#include "Missing.h"\n'}, "is no file of the project"),
]

BASE = {
    "header/Variable.h": "\n",
    "header/Connection.h": "\n",
    "header/Gateway.h": "\n",
    "header/dbapi/Cursor.h": "\n",
    "karvocore/include/karvocore.h": "\n",
    "kernel/common/h/vornconnect.h": "\n",
    "source/Utilities.cpp": "\n",
}


@pytest.mark.parametrize("name,files,refusal", CASES, ids=[c[0] for c in CASES])
def test_includes(tmp_path, name, files, refusal):
    tree(tmp_path, {**BASE, **files})
    code, errors = run(tmp_path)
    lines = [line for line in errors.splitlines() if not line.startswith("check-layers:")]
    if refusal is None:
        assert lines == [], errors
    else:
        assert code == 1
        assert any(refusal in line for line in lines), errors


def test_an_allowed_edge_nobody_uses_is_reported(tmp_path):
    tree(tmp_path, BASE)
    code, errors = run(tmp_path)
    assert code == 0, errors
    assert "allowed edge not used (drop it when that stays so): source/transport/InStream.cpp" in errors
