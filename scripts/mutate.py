#!/usr/bin/env python3
"""Plants the faults of the mutation catalogue one at a time and runs the quick suite on each.

Works on a copy of the tree in a scratch directory: the working tree is only read. Every entry of
the catalogue names a file, a text that must occur in it exactly once, and what to put instead.
One scratch build serves every entry (the mutated file is restored after each, so the next build
is incremental). An entry is killed when the quick suite (`ctest -LE soak`) fails with it, killed
by time-out when the suite does not finish in time, and SURVIVED when the suite passes. Entries
marked `equivalent` change nothing a test could see; they are run all the same, so that a mark
that has become wrong shows.

Exit status: 0 when every entry run was killed (or survived and is marked equivalent) and the
catalogue is true to the code; 1 otherwise; 2 for a usage error or when the unmutated tree
does not build or pass.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import tomllib
except ImportError:  # Python before 3.11
    sys.exit("mutate: needs Python 3.11 or later (tomllib)")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CATALOGUE = os.path.join("tests", "mutations", "catalogue.toml")
FIELDS = {"id", "area", "file", "find", "replace", "means", "equivalent", "needs"}
REQUIRED = ("id", "area", "file", "find", "replace", "means")

# What each kind of build runs: the configure preset, and where its build directory lies inside
# the scratch copy.
BACKENDS = {
    "native": {"preset": "debug", "dir": os.path.join("build", "debug")},
    "win32": {"preset": "mingw32", "dir": os.path.join("build", "mingw32")},
    "win64": {"preset": "mingw64", "dir": os.path.join("build", "mingw64")},
}


def say(text=""):
    print(text, flush=True)


# ---- the catalogue ------------------------------------------------------------------------------


def load_catalogue(path):
    with open(path, "rb") as f:
        data = tomllib.load(f)
    entries = data.get("mutant", [])
    problems = []
    seen = set()
    for position, entry in enumerate(entries):
        where = "entry %d" % (entry.get("id", position))
        unknown = set(entry) - FIELDS
        if unknown:
            problems.append("%s: unknown field(s) %s" % (where, ", ".join(sorted(unknown))))
        for field in REQUIRED:
            if field not in entry:
                problems.append("%s: no %s" % (where, field))
        if not isinstance(entry.get("id"), int):
            problems.append("%s: id must be a number" % where)
        elif entry["id"] in seen:
            problems.append("%s: id used twice" % where)
        else:
            seen.add(entry["id"])
        if entry.get("find") == entry.get("replace"):
            problems.append("%s: replace is the same as find" % where)
        if entry.get("needs", "native") not in BACKENDS:
            problems.append("%s: needs must be one of %s" % (where, ", ".join(BACKENDS)))
    return entries, problems


def check_texts(entries, tree):
    """Each entry's text must occur exactly once in its file, or the entry no longer says what
    it meant to: the code moved and the entry must be re-targeted."""
    problems = []
    for entry in entries:
        path = os.path.join(tree, entry["file"])
        if not os.path.isfile(path):
            problems.append("entry %d: file %s not found" % (entry["id"], entry["file"]))
            continue
        with open(path, encoding="utf-8") as f:
            count = f.read().count(entry["find"])
        if count != 1:
            problems.append(
                "entry %d: its text occurs %d times in %s, not once: re-target it\n    %s"
                % (entry["id"], count, entry["file"], entry["find"].replace("\n", "\n    ")))
    return problems


# ---- the scratch copy ---------------------------------------------------------------------------


def tree_files():
    """Tracked files and untracked ones that are not ignored, as the developer sees the tree."""
    listed = subprocess.run(
        ["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        check=True, stdout=subprocess.PIPE).stdout
    names = sorted(set(n for n in listed.decode("utf-8").split("\0") if n))
    return [n for n in names if os.path.isfile(os.path.join(ROOT, n))]


def sync_tree(dest):
    """Copies the tree to dest, writing only files whose bytes differ (so that a reused build
    rebuilds only what changed) and removing files that are no longer in the tree."""
    wanted = set(tree_files())
    for name in wanted:
        source = os.path.join(ROOT, name)
        target = os.path.join(dest, name)
        with open(source, "rb") as f:
            data = f.read()
        if os.path.isfile(target):
            with open(target, "rb") as f:
                if f.read() == data:
                    continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        shutil.copymode(source, target)
    for folder, dirs, files in os.walk(dest):
        relative = os.path.relpath(folder, dest)
        if relative == ".":
            dirs[:] = [d for d in dirs if d != "build"]
        for name in files:
            path = os.path.normpath(os.path.join(relative, name))
            if path not in wanted:
                os.remove(os.path.join(folder, name))


# ---- building and testing -----------------------------------------------------------------------


def run_limited(command, cwd, limit, log, env=None):
    """Runs a command in a process group of its own with a time limit. Returns (status, output),
    status None when the limit was reached. The group is ended either way: a test that ctest
    stopped at its time-out leaves the processes it started (a server, say) behind in it."""
    with open(log, "w+b") as out:
        process = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True, env=env)
        try:
            status = process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            status = None
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # nothing was left
        process.wait()
        out.seek(0)
        return status, out.read().decode("utf-8", "replace")


class Scratch:
    def __init__(self, args):
        self.args = args
        self.backend = BACKENDS[args.backend]
        if args.work:
            self.base = os.path.abspath(args.work)
            os.makedirs(self.base, exist_ok=True)
            self.temporary = False
        else:
            self.base = tempfile.mkdtemp(prefix="kestrune-mutate.")
            self.temporary = True
        self.tree = os.path.join(self.base, "tree")
        self.build = os.path.join(self.tree, self.backend["dir"])
        self.logs = os.path.join(self.base, "logs")
        os.makedirs(self.tree, exist_ok=True)
        os.makedirs(self.logs, exist_ok=True)
        self.env = dict(os.environ)
        if args.backend in ("win32", "win64"):
            # A prefix for each machine (a 64-bit one runs the x64 suite).
            prefix = "wine64-prefix" if args.backend == "win64" else "wine-prefix"
            self.env.setdefault("WINEPREFIX", os.path.join(self.base, prefix))
            self.env["WINEDEBUG"] = "-all"
            self.env.setdefault("WINEDLLOVERRIDES", "mscoree=d;mshtml=d")

    def close(self):
        if self.temporary and not self.args.keep:
            shutil.rmtree(self.base, ignore_errors=True)

    def configure(self):
        command = ["cmake", "--preset", self.backend["preset"]]
        if shutil.which("ninja"):
            command += ["-G", "Ninja"]
        if os.path.isfile(os.path.join(self.build, "CMakeCache.txt")):
            command = ["cmake", self.build]  # the generator of a build is fixed once made
        return run_limited(command, self.tree, 600, os.path.join(self.logs, "configure.log"),
                           self.env)

    def compile(self, log_name):
        command = ["cmake", "--build", self.build, "-j", str(self.args.jobs)]
        return run_limited(command, self.tree, self.args.build_timeout,
                           os.path.join(self.logs, log_name), self.env)

    def test(self, log_name):
        command = ["ctest", "--test-dir", self.build, "-LE", "soak", "-j", str(self.args.jobs),
                   "--timeout", str(self.args.test_timeout), "--no-tests=error"]
        if not self.args.every_failure:
            command.append("--stop-on-failure")
        return run_limited(command, self.tree, self.args.timeout,
                           os.path.join(self.logs, log_name), self.env)


FAILED_TEST = re.compile(r"^\s*\d+ - (\S+)(?:\s.*)?\((Failed|Timeout|SEGFAULT|Subprocess aborted|"
                         r"Not Run|Child aborted|Exception|OTHER_FAULT|[^)]*)\)\s*$", re.M)


def failed_tests(output):
    return [(name, why) for name, why in FAILED_TEST.findall(output)]


# ---- one entry ----------------------------------------------------------------------------------


def run_entry(scratch, entry):
    """Plants the entry's fault, builds, runs the suite, restores the file. Returns
    (verdict, detail) with verdict one of killed, timeout, survived, unbuilt, error."""
    path = os.path.join(scratch.tree, entry["file"])
    with open(path, encoding="utf-8") as f:
        original = f.read()
    if original.count(entry["find"]) != 1:
        return "error", "its text is not in %s exactly once" % entry["file"]
    with open(path, "w", encoding="utf-8") as f:
        f.write(original.replace(entry["find"], entry["replace"], 1))
    try:
        status, output = scratch.compile("build-%d.log" % entry["id"])
        if status is None:
            return "error", "the build did not finish in %d s" % scratch.args.build_timeout
        if status != 0:
            errors = [l for l in output.splitlines() if "error:" in l or "Error " in l][:3]
            return "unbuilt", "; ".join(e.strip() for e in errors) or "the build failed"
        status, output = scratch.test("test-%d.log" % entry["id"])
        if status is None:
            return "timeout", "the suite did not finish in %d s" % scratch.args.timeout
        if status == 0:
            return "survived", ""
        failures = failed_tests(output)
        if any(why == "Timeout" for _, why in failures):
            names = [n for n, why in failures if why == "Timeout"]
            return "timeout", "a test ran out of time: " + ", ".join(names[:3])
        names = [n for n, _ in failures]
        shown = len(names) if scratch.args.every_failure else 3
        more = " and %d more" % (len(names) - shown) if len(names) > shown else ""
        return "killed", (", ".join(names[:shown]) + more) if names else "ctest failed"
    finally:
        # Written afresh, so that its time is newer than the mutant's objects and the next build
        # compiles it again.
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)


# ---- the run ------------------------------------------------------------------------------------


def select(entries, args):
    if args.only is not None:
        chosen = [e for e in entries if e["id"] in args.only]
        missing = set(args.only) - {e["id"] for e in chosen}
        if missing:
            sys.exit("mutate: no entry with id %s" % ", ".join(str(m) for m in sorted(missing)))
        return chosen
    if args.slice:
        k, n = args.slice
        return entries[k::n]
    return list(entries)


def usable_cpus():
    try:
        return max(1, len(os.sched_getaffinity(0)))  # what taskset leaves this process
    except AttributeError:
        return os.cpu_count() or 2


def parse_slice(text):
    match = re.fullmatch(r"(\d+)/(\d+)", text)
    if not match or int(match.group(2)) == 0 or int(match.group(1)) >= int(match.group(2)):
        raise argparse.ArgumentTypeError("K/N with 0 <= K < N, for example 2/6")
    return int(match.group(1)), int(match.group(2))


def main():
    parser = argparse.ArgumentParser(
        description="Plant each fault of the mutation catalogue in a scratch copy of the tree and "
                    "run the quick suite against it.")
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--all", action="store_true", help="every entry of the catalogue")
    which.add_argument("--only", type=int, nargs="+", metavar="ID", help="the entries with these ids")
    which.add_argument("--slice", type=parse_slice, metavar="K/N",
                       help="every N-th entry, starting from the K-th (counted from 0)")
    which.add_argument("--check", action="store_true",
                       help="only check that every entry's text is in its file exactly once")
    which.add_argument("--list", action="store_true", help="list the entries and stop")
    parser.add_argument("--catalogue", default=os.path.join(ROOT, DEFAULT_CATALOGUE))
    parser.add_argument("--backend", choices=sorted(BACKENDS), default="native",
                        help="native (the debug preset), win32 (the mingw32 preset, tests "
                             "under Wine) or win64 (the mingw64 preset, tests under wine64); "
                             "entries run only on the back end they need")
    parser.add_argument("--jobs", type=int, default=min(usable_cpus(), 6),
                        help="parallel build and test jobs (default: the usable cores, at most 6)")
    parser.add_argument("--timeout", type=int, default=240,
                        help="seconds the quick suite may take with one entry (default 240)")
    parser.add_argument("--test-timeout", type=int, default=60,
                        help="seconds one test may take (default 60)")
    parser.add_argument("--build-timeout", type=int, default=900)
    parser.add_argument("--work", help="a scratch directory to keep and reuse between runs "
                                       "(default: a fresh temporary one, removed at the end)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary scratch directory")
    parser.add_argument("--every-failure", action="store_true",
                        help="run the whole suite on each entry and name every test that failed "
                             "(default: stop at the first failure)")
    args = parser.parse_args()

    entries, problems = load_catalogue(args.catalogue)
    problems += check_texts(entries, ROOT)
    if args.list:
        for e in entries:
            mark = " [equivalent]" if "equivalent" in e else ""
            need = " [needs %s]" % e["needs"] if e.get("needs", "native") != "native" else ""
            say("%3d  %-9s %-40s %s%s%s" % (e["id"], e["area"], e["file"], e["means"], mark, need))
        return 0
    for p in problems:
        say("mutate: CATALOGUE: " + p)
    if args.check:
        say("mutate: %d entries, %s" % (len(entries), "%d problems" % len(problems) if problems
                                         else "every text found exactly once"))
        return 1 if problems else 0

    chosen = select(entries, args)
    runnable = [e for e in chosen if e.get("needs", "native") == args.backend]
    skipped = [e for e in chosen if e not in runnable]
    started = time.time()
    say("mutate: %d of %d entries selected, %d to run on the %s build%s"
        % (len(chosen), len(entries), len(runnable), args.backend,
           ", %d skipped: they need the %s build" % (len(skipped), " or ".join(sorted(
               {e.get("needs", "native") for e in skipped}))) if skipped else ""))
    if args.backend == "native":
        for e in skipped:
            say("  %3d  skipped (needs --backend %s): %s" % (e["id"], e.get("needs"), e["means"]))
    if not runnable:
        return 1 if problems else 0

    scratch = Scratch(args)
    try:
        say("mutate: scratch copy in %s" % scratch.base)
        sync_tree(scratch.tree)
        status, output = scratch.configure()
        if status != 0:
            say(output[-4000:])
            say("mutate: the scratch tree does not configure")
            return 2
        status, output = scratch.compile("build-unmutated.log")
        if status != 0:
            say(output[-4000:])
            say("mutate: the unmutated tree does not build")
            return 2
        status, output = scratch.test("test-unmutated.log")
        if status != 0:
            say(output[-4000:])
            say("mutate: the quick suite fails on the unmutated tree; nothing to measure")
            return 2
        say("mutate: the unmutated tree builds and passes (%.0f s); planting faults"
            % (time.time() - started))

        results = []
        for entry in runnable:
            begun = time.time()
            verdict, detail = run_entry(scratch, entry)
            equivalent = "equivalent" in entry
            label = {
                "killed": "killed",
                "timeout": "killed (time-out)",
                "survived": "survived (equivalent)" if equivalent else "SURVIVED",
                "unbuilt": "DOES NOT BUILD",
                "error": "ERROR",
            }[verdict]
            if equivalent and verdict in ("killed", "timeout"):
                label += ", but marked equivalent: remove the mark"
            say("  %3d  %-9s %-34s %5.0f s  %s" % (entry["id"], entry["area"], label,
                                                  time.time() - begun, entry["means"]))
            if detail:
                say("       %s" % detail)
            if verdict == "survived" and equivalent:
                say("       equivalent: %s" % entry["equivalent"])
            results.append((entry, verdict))
    finally:
        scratch.close()

    return report(results, problems, time.time() - started)


def report(results, problems, seconds):
    def counted(rows):
        real = [(e, v) for e, v in rows if "equivalent" not in e]
        killed = sum(1 for _, v in real if v in ("killed", "timeout"))
        return killed, len(real)

    say()
    areas = sorted({e["area"] for e, _ in results})
    for area in areas:
        killed, total = counted([(e, v) for e, v in results if e["area"] == area])
        equivalent = sum(1 for e, _ in results if e["area"] == area and "equivalent" in e)
        say("mutate: %-9s %3d of %3d killed%s" % (area, killed, total,
                                                  ", %d equivalent" % equivalent if equivalent else ""))
    killed, total = counted(results)
    timeouts = sum(1 for e, v in results if v == "timeout" and "equivalent" not in e)
    equivalent = sum(1 for e, _ in results if "equivalent" in e)
    rate = 100.0 * killed / total if total else 100.0
    say("mutate: %d of %d killed (%.1f%%)%s; %d equivalent; %.0f s"
        % (killed, total, rate, ", %d of them by time-out" % timeouts if timeouts else "",
           equivalent, seconds))

    bad = [(e, v) for e, v in results
           if (v == "survived" and "equivalent" not in e) or v in ("unbuilt", "error")
           or ("equivalent" in e and v in ("killed", "timeout"))]
    for e, v in bad:
        say("mutate: entry %d: %s" % (e["id"], {"survived": "SURVIVED", "unbuilt": "does not build",
                                                 "error": "error"}.get(v, "killed but marked equivalent")))
    if problems:
        say("mutate: %d catalogue problem(s) above" % len(problems))
    return 1 if bad or problems else 0


if __name__ == "__main__":
    sys.exit(main())
