"""Marks of the DB-API tests that wait on the cursor's other branches."""

import pytest

waits_on_fetch = pytest.mark.skipif(False,
    
    reason="fetchone, fetchmany, fetchall, scroll and description wait on the cursor's fetch machinery (branch i25)")
waits_on_batches = pytest.mark.skipif(False,
    reason="executemany, callproc, nextset and lastrowid wait on the cursor's batches and procedures (branch i26)")
