#!/usr/bin/env python3
"""Whole-job benchmark: the zemdb jobs a user runs, timed as processes,
beside SQLite's VACUUM INTO over the same records.

    jobs_bench.py [--records 100000,1000000,3000000] [--quick] [--runs 3]
                  [--build DIR] [--zemdb PATH] [--sqlite3 PATH]

For each size it makes the workload once (zemdb gen, an empty destination
with the same tables, and the same live records in an SQLite file with a
comparable insert/delete history), then runs every operation once untimed to
warm the page cache and `--runs` times timed, the operations in alternation.
Each run is one process; its wall time is measured around spawn and wait,
its peak RSS is what /usr/bin/time reports. Outputs are deleted after every run and the
work folder (DIR/jobs-work) is removed at the end. The tables go to stdout
and, as markdown, to DIR/jobs.md.
"""
import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = [100_000, 1_000_000, 3_000_000]
MIB = 1024 * 1024
TIME = "/usr/bin/time"  # GNU time (Debian package time)


def fail(message):
    sys.exit(f"jobs_bench: {message}")


def run_checked(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        fail(f"{' '.join(argv)} exited {done.returncode}\n{done.stdout}{done.stderr}")
    return done.stdout


# ---------------------------------------------------------------- schema

def read_schema(zemdb, path):
    """Tables of `path` from `zemdb info`: [(name, [(column, type)], [(unique, [columns])])]
    plus the header's next record number."""
    tables, next_record = [], None
    for line in run_checked([zemdb, "info", path]).splitlines():
        if m := re.match(r"next record:\s+(\d+)$", line):
            next_record = int(m.group(1))
        elif m := re.match(r"  (\S+) \(id \d+\)$", line):
            tables.append((m.group(1), [], []))
        elif m := re.match(r"    column \d+: (\S+) (\S+)$", line):
            tables[-1][1].append((m.group(1), m.group(2)))
        elif m := re.match(r"    index \d+: (unique|duplicates)[^(]*\((.*)\)$", line):
            tables[-1][2].append((m.group(1) == "unique", m.group(2).split(", ")))
    if not tables or next_record is None:
        fail(f"cannot read the tables of {path} from zemdb info")
    return tables, next_record


def sql_type(engine_type):
    if engine_type == "float64":
        return "REAL"
    if engine_type == "text":
        return "TEXT"
    if engine_type == "text-nocase":
        return "TEXT COLLATE NOCASE"
    return "INTEGER"  # integers of every width and dates (day numbers, as the engine keeps them)


EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()


def converter(engine_type):
    if engine_type == "date":
        return lambda v: datetime.date.fromisoformat(v).toordinal() - EPOCH_ORDINAL
    return lambda v: v


# ------------------------------------------------------------ SQLite peer

def fresh_key(template, used, bounds, rng):
    """A primary key of the same shape as `template` that is not in `used`:
    an integer within `bounds`, or text ending in digits (the digits redrawn,
    same width)."""
    if isinstance(template, int):
        lo, hi = bounds
        while (key := rng.randint(lo, hi)) in used:
            pass
    else:
        m = re.match(r"(.*?)(\d+)$", template)
        if not m:
            fail(f"cannot make a key like {template!r} for a deleted row")
        width = len(m.group(2))
        while (key := f"{m.group(1)}{rng.randrange(10 ** width):0{width}d}") in used:
            pass
    used.add(key)
    return key


def build_peer(zemdb, src, peer, tables, next_record, seed):
    """The live records of `src` in an SQLite file with the same columns and
    indexes. Rows go in at their record numbers (as rowids) in record-number
    order, which is the generator's insertion order; the numbers missing from
    the dump are the generator's deleted records: stand-ins (a live row of a
    random table with a fresh primary key) take their places and are deleted
    again afterwards in random order. Returns the live count per table."""
    index_of = {name: i for i, (name, _, _) in enumerate(tables)}
    convert = [[converter(t) for _, t in cols] for _, cols, _ in tables]
    rows = [None] * next_record  # record number -> (table index, values)
    live = [[] for _ in tables]
    dump = subprocess.Popen([zemdb, "dump", src, "--format", "jsonl"], stdout=subprocess.PIPE,
                            text=True, encoding="utf-8")
    for line in dump.stdout:
        record = json.loads(line)
        t = index_of[record["table"]]
        values = tuple(c(v) for c, v in zip(convert[t], record["values"].values()))
        rows[record["record"]] = (t, values)
        live[t].append(values)
    if dump.wait() != 0:
        fail(f"zemdb dump {src} exited {dump.returncode}")

    # The stand-ins must not collide with a live row, so the one unique index
    # a table may have is its primary key on the first column.
    for name, cols, indexes in tables:
        uniques = [columns for unique, columns in indexes if unique]
        if uniques != [[cols[0][0]]]:
            fail(f"table {name}: only a one-column primary key on the first column is supported")
    rng = random.Random(seed)
    used = [{v[0] for v in values} for values in live]
    bounds = []
    for keys in used:
        ints = [k for k in keys if isinstance(k, int)]
        bounds.append((min(ints), max(ints)) if ints else (1, 10 * next_record))
    weights = [len(v) for v in live]
    deleted = []
    for number in range(1, next_record):
        if rows[number] is None:
            t = rng.choices(range(len(tables)), weights)[0]
            template = rng.choice(live[t])
            rows[number] = (t, (fresh_key(template[0], used[t], bounds[t], rng),) + template[1:])
            deleted.append(number)

    if os.path.exists(peer):
        os.remove(peer)
    db = sqlite3.connect(peer, isolation_level=None)
    db.executescript("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;")
    db.execute("BEGIN")
    inserts, deletes = [], []
    for name, cols, indexes in tables:
        db.execute(f'CREATE TABLE "{name}" ('
                   + ", ".join(f'"{c}" {sql_type(t)}' for c, t in cols) + ")")
        for k, (unique, columns) in enumerate(indexes):
            db.execute(f'CREATE {"UNIQUE " if unique else ""}INDEX "{name}_{k}" ON "{name}" ('
                       + ", ".join(f'"{c}"' for c in columns) + ")")
        inserts.append(f'INSERT INTO "{name}" (rowid, '
                       + ", ".join(f'"{c}"' for c, _ in cols) + ") VALUES (?"
                       + ", ?" * len(cols) + ")")
        deletes.append(f'DELETE FROM "{name}" WHERE rowid = ?')
    for number in range(1, next_record):
        t, values = rows[number]
        db.execute(inserts[t], (number,) + values)
    rng.shuffle(deleted)
    for number in deleted:
        db.execute(deletes[rows[number][0]], (number,))
    db.execute("COMMIT")
    for (name, _, _), values in zip(tables, live):
        count = db.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0]
        if count != len(values):
            fail(f"{peer}: table {name} has {count} rows, the source {len(values)}")
    db.close()
    return len(deleted), sum(weights)


# ------------------------------------------------------------ measuring

def measure(argv, cwd, log):
    """Runs argv as one process; returns (wall s, CPU s, peak RSS KiB, exit code).

    The process is started through /usr/bin/time, which reports its peak RSS:
    a child spawned straight from this script would count this script's own
    resident memory in its high-water mark, as exec keeps it."""
    rss_file = log + ".rss"
    with open(log, "w") as out:
        start = time.perf_counter()
        code = subprocess.call([TIME, "-f", "%U %S %M", "-o", rss_file] + argv, cwd=cwd,
                               stdout=out, stderr=subprocess.STDOUT)
        seconds = time.perf_counter() - start
    with open(rss_file) as f:
        user, system, peak_kib = f.read().split()[-3:]
    os.remove(rss_file)
    return seconds, float(user) + float(system), int(peak_kib), code


def bench_size(n, args, work):
    zemdb, lite = args.zemdb, args.sqlite3
    os.makedirs(work)
    src, empty = os.path.join(work, "src.dat"), os.path.join(work, "empty.dat")
    compacted, peer = os.path.join(work, "compacted.dat"), os.path.join(work, "peer.db")
    out, dest, vacuum = (os.path.join(work, f) for f in ("out.dat", "dest.dat", "vacuum.db"))
    log = os.path.join(work, "run.log")

    print(f"\n== {n:,} records: making the workload", file=sys.stderr, flush=True)
    start = time.perf_counter()
    gen = run_checked([zemdb, "gen", src, "--records", str(n), "--tables", "3",
                       "--delete-fraction", "0.3", "--seed", "1"])
    gen_seconds = time.perf_counter() - start
    run_checked([zemdb, "gen", empty, "--records", "0", "--tables", "3", "--seed", "1"])
    tables, next_record = read_schema(zemdb, src)
    if read_schema(zemdb, empty)[0] != tables:
        fail("the empty merge destination does not have the source's tables")
    start = time.perf_counter()
    deleted, live = build_peer(zemdb, src, peer, tables, next_record, seed=1)
    peer_seconds = time.perf_counter() - start
    m = re.search(r"(\d+) deleted, (\d+) remaining", gen)
    if not m or (int(m.group(1)), int(m.group(2))) != (deleted, live):
        fail(f"the peer's history ({deleted} deleted, {live} live) differs from gen's: {gen}")
    run_checked([zemdb, "compact", src, compacted])
    print(f"   zemdb gen {gen_seconds:.1f} s, SQLite peer built in {peer_seconds:.1f} s",
          file=sys.stderr, flush=True)

    def fresh_dest():
        shutil.copyfile(empty, dest)

    ops = [  # name, argv, prepare, output
        ("zemdb rebuild", [zemdb, "rebuild", src, out], None, out),
        ("zemdb compact", [zemdb, "compact", src, out], None, out),
        ("zemdb merge (into empty)", [zemdb, "merge", src, dest], fresh_dest, dest),
        ("zemdb verify (source)", [zemdb, "verify", src], None, None),
        ("zemdb verify (compacted)", [zemdb, "verify", compacted], None, None),
        ("sqlite3 VACUUM INTO", [lite, peer, f"VACUUM INTO '{vacuum}'"], None, vacuum),
        # The zemdb jobs sync their result before renaming it into place;
        # VACUUM INTO does not, so this row adds the sync of the output.
        ("sqlite3 VACUUM INTO + sync",
         ["sh", "-c", "\"$0\" \"$1\" \"VACUUM INTO '$2'\" && sync \"$2\"", lite, peer, vacuum],
         None, vacuum),
    ]
    keep = {src, empty, compacted, peer, log}

    def clean():
        for name in os.listdir(work):
            path = os.path.join(work, name)
            if path not in keep:
                os.remove(path)

    times = {name: [] for name, *_ in ops}
    cpu = {name: [] for name, *_ in ops}
    peaks = {name: 0 for name, *_ in ops}
    sizes = {}
    for round_no in range(args.runs + 1):  # round 0 warms the page cache, untimed
        print(f"   round {round_no}/{args.runs}{' (warm-up)' if round_no == 0 else ''}",
              file=sys.stderr, flush=True)
        for name, argv, prepare, output in ops:
            clean()
            if prepare:
                prepare()
            seconds, cpu_seconds, peak_kib, code = measure(argv, work, log)
            if code != 0:
                with open(log, errors="replace") as f:
                    fail(f"{name} exited {code}:\n{f.read()[-4000:]}")
            if round_no > 0:
                times[name].append(seconds)
                cpu[name].append(cpu_seconds)
                peaks[name] = max(peaks[name], peak_kib)
            if output:
                sizes[name] = os.path.getsize(output)
    clean()
    files = {"src.dat": os.path.getsize(src), "peer.db": os.path.getsize(peer),
             "compacted.dat": os.path.getsize(compacted)}
    shutil.rmtree(work)

    base = statistics.median(times["sqlite3 VACUUM INTO"])
    rows = []
    for name, *_ in ops:
        median = statistics.median(times[name])
        rows.append([name, f"{median:.3f}", f"{median / base:.2f}x", f"{live / median:,.0f}",
                     f"{statistics.median(cpu[name]):.2f}",
                     f"{peaks[name] / 1024:.1f}",
                     f"{sizes[name] / MIB:.1f}" if name in sizes else "-"])
    note = (f"{n:,} records inserted, {deleted:,} deleted, {live:,} live in 3 tables; "
            + ", ".join(f"{k} {v / MIB:.1f} MiB" for k, v in files.items())
            + f"; median of {args.runs} runs")
    return rows, note


HEADER = ["operation", "median wall s", "ratio to VACUUM INTO", "records/s (live)",
          "median CPU s", "peak RSS MiB", "output MiB"]


def text_table(rows):
    widths = [max(len(r[i]) for r in [HEADER] + rows) for i in range(len(HEADER))]
    line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([line(HEADER), line(["-" * w for w in widths])] + [line(r) for r in rows])


def markdown_table(rows):
    out = ["| " + " | ".join(HEADER) + " |", "|---" + "|---:" * (len(HEADER) - 1) + "|"]
    return "\n".join(out + ["| " + " | ".join(r) + " |" for r in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", default=",".join(map(str, SIZES)),
                        help="comma-separated record counts (default: %(default)s)")
    parser.add_argument("--quick", action="store_true", help="100,000 records only")
    parser.add_argument("--runs", type=int, default=3, help="timed runs per operation")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                        help="Release build folder; the work folder and jobs.md go here")
    parser.add_argument("--zemdb", help="zemdb to measure (default: BUILD/console/managers/zemdb)")
    parser.add_argument("--sqlite3", default="sqlite3", help="the sqlite3 command-line program")
    args = parser.parse_args()
    sizes = [100_000] if args.quick else [int(s.replace("_", "")) for s in args.records.split(",")]
    if args.runs < 1 or any(n < 1 for n in sizes):
        fail("--runs and --records must be positive")
    args.zemdb = os.path.abspath(args.zemdb or os.path.join(args.build, "console/managers/zemdb"))
    if not os.access(args.zemdb, os.X_OK):
        fail(f"{args.zemdb} not found; build first (./dev.sh bench does)")
    if not os.access(TIME, os.X_OK):
        fail(f"{TIME} not found (Debian package time)")
    if not shutil.which(args.sqlite3):
        fail(f"{args.sqlite3} not found")
    args.sqlite3 = shutil.which(args.sqlite3)
    work = os.path.join(os.path.abspath(args.build), "jobs-work")
    shutil.rmtree(work, ignore_errors=True)

    version = run_checked([args.sqlite3, "--version"]).split()[0]
    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    heading = (f"{args.zemdb} (tree {commit}) beside sqlite3 {version} VACUUM INTO; "
               f"{os.cpu_count()} CPUs, {platform.machine()}, "
               f"{datetime.datetime.now():%Y-%m-%d %H:%M}; page cache warm")
    markdown = ["# Job benchmark", "", heading, ""]
    print(heading)
    try:
        for n in sizes:
            rows, note = bench_size(n, args, work)
            print(f"\n{n:,} records\n{text_table(rows)}\n{note}", flush=True)
            markdown += [f"## {n:,} records", "", markdown_table(rows), "", note, ""]
            with open(os.path.join(args.build, "jobs.md"), "w") as f:
                f.write("\n".join(markdown))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"\nwritten to {os.path.join(args.build, 'jobs.md')}")


if __name__ == "__main__":
    main()
