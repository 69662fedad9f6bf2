"""The DB-API from Python: fetchall, row iteration and executemany through vorn.dbapi, each
beside the interpreter's own floor for the same work and, when Debian's postgresql and
python3-psycopg2 are installed, beside psycopg2 doing the same against a throw-away local
PostgreSQL cluster on loopback.

    python python_dbapi_bench.py --build BUILD [--rows N] [--batch-rows M] [--rounds R]

BUILD is a benchmark build tree (make bench-dbapi makes build-bench/) with bin/fetch_bench,
whose canned-reply responder (fetch_bench --responder, its own process) serves N rows of ten
integer columns in buffers of about 32 000 bytes; the batch goes to the project's test server
(tests/server, in its own process: only the client's CPU is counted). The vorn package must
be installed in the interpreter that runs this.

Every figure is the client's CPU time (this process's, the server's work excluded) per value
or per row, the least of R rounds, each round in a fresh interpreter with the garbage
collector off for the timed part alike in every run:

- fetchall: execute plus fetchall of the N rows; the floor builds the same tuples of ints
  from the same numbers, pre-decoded, with struct.iter_unpack; psycopg2 runs execute plus
  fetchall of the same table.
- iteration: execute plus ``for row in cursor: for value in row``; the floor runs the same
  loop over struct.iter_unpack's tuples, psycopg2 over its cursor.
- executemany: M rows of 7 columns (integers, doubles, texts, a date) in one batch;
  psycopg2's psycopg2.extras.execute_batch of the same rows into the same cluster.
- memory: the client's peak resident memory after fetchall of the N rows, ours and
  psycopg2's, beside the interpreter's own size before the fetch.

The PostgreSQL cluster runs as the system user postgres on a free loopback port in a
temporary folder and is removed afterwards. This script installs nothing itself.
"""

import argparse
import datetime
import gc
import json
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

COLUMNS = 10
SELECT = "SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8, c9 FROM bench"
PG_BIN = "/usr/lib/postgresql/15/bin"


def value_of(n, c):
    """The value of column c of row n, as the responder serves it."""
    return n if c == 0 else (n * 7919 + c * 104729) % (1000 if c < 5 else 10000000)


def batch_rows(count):
    day = datetime.date(2024, 1, 1)
    return [(n, n * 3, n * 0.5, n / 7.0, "name %d" % n, "x" * (n % 20), day + datetime.timedelta(days=n % 365))
            for n in range(count)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ns():
    return time.process_time_ns()


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def current_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


# ---- one measurement, in a fresh interpreter (python_dbapi_bench.py --part ...) ----

def timed(work):
    gc.collect()
    gc.disable()
    start = cpu_ns()
    result = work()
    spent = cpu_ns() - start
    gc.enable()
    return spent, result


def read_rows(rows):
    """The one touch loop of every iteration run: each value of each row read; the row count."""
    count = 0
    for row in rows:
        for value in row:
            pass
        count += 1
    return count


def fetch_part(kind, cursor):
    """fetchall or iteration of the bench table through a DB-API cursor; {} for another part."""
    out = {}
    if kind == "fetchall":
        before = current_kib()

        def work():
            cursor.execute(SELECT)
            return cursor.fetchall()

        out["cpu_ns"], rows = timed(work)
        out["peak_kib"], out["before_kib"] = peak_kib(), before
        out["count"] = len(rows)
        out["checksum"] = sum(map(sum, rows))
    elif kind == "iterate":
        def work():
            cursor.execute(SELECT)
            return read_rows(cursor)

        out["cpu_ns"], out["count"] = timed(work)
    return out


def part_vorn(args):
    import vorn.dbapi

    connection = vorn.dbapi.connect(hostname="127.0.0.1", port=args.port, namespace="USER", username="_SYSTEM",
                                    password="SYS")
    cursor = connection.cursor()
    out = fetch_part(args.part[len("vorn-"):], cursor)
    if args.part == "vorn-executemany":
        rows = batch_rows(args.batch_rows)
        cursor.execute("CREATE TABLE batch (a INTEGER, b INTEGER, c DOUBLE, d DOUBLE, e VARCHAR(40), f VARCHAR(40), "
                       "g DATE)")

        def work():
            return cursor.executemany("INSERT INTO batch (a, b, c, d, e, f, g) VALUES (?, ?, ?, ?, ?, ?, ?)", rows)

        out["cpu_ns"], results = timed(work)
        out["count"] = len(rows)
        cursor.execute("SELECT COUNT(*) FROM batch")
        assert cursor.fetchone()[0] == len(rows), "the batch did not arrive whole"
    cursor.close()
    connection.close()
    return out


def part_floor(args):
    numbers = [value_of(n, c) for n in range(args.rows) for c in range(COLUMNS)]
    data = struct.pack("<%dq" % len(numbers), *numbers)
    del numbers
    out = {}
    if args.part == "floor-fetchall":
        out["cpu_ns"], rows = timed(lambda: tuple(struct.iter_unpack("<10q", data)))
        out["count"] = len(rows)
        out["checksum"] = sum(map(sum, rows))
    else:
        out["cpu_ns"], out["count"] = timed(lambda: read_rows(struct.iter_unpack("<10q", data)))
    return out


def part_psycopg2(args):
    import psycopg2
    import psycopg2.extras

    connection = psycopg2.connect(host="127.0.0.1", port=args.port, user="bench", dbname="postgres")
    cursor = connection.cursor()
    out = fetch_part(args.part[len("pg-"):], cursor)
    if args.part == "pg-executemany":
        rows = batch_rows(args.batch_rows)
        cursor.execute("TRUNCATE batch")

        def work():
            psycopg2.extras.execute_batch(cursor, "INSERT INTO batch (a, b, c, d, e, f, g) VALUES "
                                          "(%s, %s, %s, %s, %s, %s, %s)", rows, page_size=1000)

        out["cpu_ns"], _ = timed(work)
        out["count"] = len(rows)
        connection.commit()
    connection.close()
    return out


# ---- the PostgreSQL cluster ----

class Cluster:
    """A throw-away PostgreSQL cluster of the user postgres on a free loopback port."""

    def __init__(self, rows):
        self.folder = tempfile.mkdtemp(prefix="vorn-bench-pg-")
        os.chmod(self.folder, 0o755)
        shutil.chown(self.folder, "postgres", "postgres")
        self.port = free_port()
        self.data = os.path.join(self.folder, "data")
        self.as_postgres([os.path.join(PG_BIN, "initdb"), "-D", self.data, "-A", "trust", "-U", "bench"])
        self.as_postgres([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.folder, "log"),
                          "-w", "-o", "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off" % (self.port, self.folder),
                          "start"])
        try:
            self.fill(rows)
        except BaseException:
            self.remove()
            raise

    def fill(self, rows):
        import psycopg2

        connection = psycopg2.connect(host="127.0.0.1", port=self.port, user="bench", dbname="postgres")
        cursor = connection.cursor()
        cursor.execute("CREATE TABLE bench (%s)" % ", ".join("c%d BIGINT" % c for c in range(COLUMNS)))
        values = ", ".join("n" if c == 0 else "(n * 7919 + %d) %% %d" % (c * 104729, 1000 if c < 5 else 10000000)
                           for c in range(COLUMNS))
        cursor.execute("INSERT INTO bench SELECT %s FROM generate_series(0::bigint, %d) AS n" % (values, rows - 1))
        cursor.execute("CREATE TABLE batch (a BIGINT, b BIGINT, c DOUBLE PRECISION, d DOUBLE PRECISION, e TEXT, "
                       "f TEXT, g DATE)")
        connection.commit()
        connection.close()

    def as_postgres(self, command):
        prefix = [] if os.geteuid() != 0 else ["runuser", "-u", "postgres", "--"]
        subprocess.run(prefix + command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def remove(self):
        try:
            self.as_postgres([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop"])
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


def have_psycopg2():
    if not os.path.exists(os.path.join(PG_BIN, "initdb")):
        return False
    try:
        import psycopg2  # noqa: F401
    except ImportError:
        return False
    return True


# ---- the run ----

def run_part(part, port, args, optional=False):
    """The part's figures; for an optional part that fails, None after its error is shown."""
    command = [sys.executable, __file__, "--part", part, "--port", str(port), "--rows", str(args.rows),
               "--batch-rows", str(args.batch_rows)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        report = "python_dbapi_bench: %s failed:\n%s%s" % (part, done.stdout, done.stderr)
        if not optional:
            sys.exit(report)
        print(report.rstrip().splitlines()[-1] if report.strip() else report)
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def best(part, port, args):
    results = [run_part(part, port, args) for _ in range(args.rounds)]
    return min(results, key=lambda r: r["cpu_ns"])


def start_responder(build, rows):
    program = os.path.join(build, "bin", "fetch_bench")
    # Its standard input is a pipe of ours: the responder ends with this process.
    responder = subprocess.Popen([program, "--responder", "--rows", str(rows)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
    line = responder.stdout.readline().decode()
    if not line.startswith("LISTENING "):
        responder.kill()
        sys.exit("python_dbapi_bench: the responder did not start (%r)" % line)
    return responder, int(line.split()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--batch-rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--part")
    parser.add_argument("--port", type=int)
    args = parser.parse_args()
    if args.part:
        work = part_vorn if args.part.startswith("vorn-") else part_floor if args.part.startswith("floor-") \
            else part_psycopg2
        print(json.dumps(work(args)))
        return

    responder, port = start_responder(args.build, args.rows)
    try:
        ours = {p: best("vorn-" + p, port, args) for p in ("fetchall", "iterate")}
    finally:
        responder.terminate()
        responder.wait()
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server"))
    from vornsrv.testing import ServerProcess

    server = ServerProcess([]).start()
    try:
        # One round: the round makes the table in the server's fresh database.
        ours["executemany"] = run_part("vorn-executemany", server.port, args, optional=True)
    finally:
        server.stop()
    floor = {p: best("floor-" + p, 0, args) for p in ("fetchall", "iterate")}
    expected = sum(value_of(n, c) for n in range(args.rows) for c in range(COLUMNS))
    assert ours["fetchall"]["checksum"] == floor["fetchall"]["checksum"] == expected, "the values differ"
    pg = None
    if have_psycopg2():
        cluster = Cluster(args.rows)
        try:
            pg = {p: best("pg-" + p, cluster.port, args) for p in ("fetchall", "iterate", "executemany")}
        finally:
            cluster.remove()
        assert pg["fetchall"]["checksum"] == expected
    else:
        print("(postgresql or python3-psycopg2 not installed: no psycopg2 figures)")

    values = args.rows * COLUMNS
    print("client CPU per value, %d rows of %d integer columns (least of %d rounds):" % (args.rows, COLUMNS,
                                                                                         args.rounds))
    for p, label, target in (("fetchall", "fetchall", 1.5), ("iterate", "for row in cursor", None)):
        line = "  %-18s vorn.dbapi %6.1f ns   floor %6.1f ns   ratio %.2f" % (
            label, ours[p]["cpu_ns"] / values, floor[p]["cpu_ns"] / values, ours[p]["cpu_ns"] / floor[p]["cpu_ns"])
        if target:
            line += " (target <= %.1f)" % target
        if pg:
            line += "   psycopg2 %6.1f ns (%.2f of the floor; vorn.dbapi %.2f of psycopg2)" % (
                pg[p]["cpu_ns"] / values, pg[p]["cpu_ns"] / floor[p]["cpu_ns"], ours[p]["cpu_ns"] / pg[p]["cpu_ns"])
        print(line)
    batch = ours["executemany"]
    line = "  executemany of %d rows of 7 columns:" % args.batch_rows
    if batch:
        line += " vorn.dbapi %.2f us per row" % (batch["cpu_ns"] / batch["count"] / 1000)
    else:
        line += " vorn.dbapi not measured (it failed, above)"
    if pg:
        line += "   psycopg2 execute_batch %.2f us per row" % (pg["executemany"]["cpu_ns"] / args.batch_rows / 1000)
        if batch:
            line += " (vorn.dbapi %.2f of psycopg2)" % (batch["cpu_ns"] / pg["executemany"]["cpu_ns"])
    print(line)
    mine = ours["fetchall"]
    line = "  peak memory after fetchall: vorn.dbapi %.0f MiB (interpreter before it %.0f MiB)" % (
        mine["peak_kib"] / 1024, mine["before_kib"] / 1024)
    if pg:
        line += "   psycopg2 %.0f MiB (before %.0f MiB)" % (pg["fetchall"]["peak_kib"] / 1024,
                                                         pg["fetchall"]["before_kib"] / 1024)
    print(line)


if __name__ == "__main__":
    main()
