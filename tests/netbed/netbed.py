#!/usr/bin/env python3
"""The whole system on a bad network: kestrune-client and kestrune-server on two hosts of the
test bed (bed.sh), through delay, jitter, loss, partitions, a server restart, a rebound source
port and a small MTU. Run as root.

    tests/netbed/netbed.py [--long] [--only NAME,...] [--jobs N] [--build build/debug]
                           [--dll build/mingw32/tests/win32_bed_host.exe]

Each scenario makes a bed of its own, runs a client whose host logic lives here (it writes the
tool's commands to its standard input and reads its events), and prints one line of figures;
it fails when one of the scenario's musts does not hold. The exit status is 1 when any failed.
With --dll, the first three scenarios run again with Kestrune.dll in the bed's Windows host
(win32_bed_host.exe) under Wine, one at a time (they share a Wine prefix, whose wineserver,
which makes the sockets, must run in the client host's namespace).

The host: it logs in, sends blocks tagged with codes 7 and the block's index (contents made from
the index, so every echo is checked byte for byte), at most 8 awaiting their echo, and, as a
game client does, logs in again when a packet is given up while the server has been silent for
10 s, and when a login gets no answer. A block's fate is one of: echoed (once, or twice: a
fault), echoed wrong (a fault), given up (its packet reported by a given-up event and a
"packet N time out" line), lost with its session (the server had it, but the session that owed
its echo ended: the host logged in again or the server was restarted), or silent (none of
these: a fault).
"""
import argparse
import concurrent.futures
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BED = os.path.join(HERE, "bed.sh")
SERVER_IP = "10.250.30.2"
SERVER_PORT = 7300
TAG = 7                 # code 1 of every block the bed sends
MAX_IN_FLIGHT = 8       # blocks awaiting their echo
SILENCE_BEFORE_LOGIN = 10.0
SEND_EVERY = 0.25       # seconds between blocks while fewer than MAX_IN_FLIGHT wait
KEEPALIVE_EVERY = 3.0   # the host's keep-alives: an idle link is not taken for a dead one
DRAIN_S = 45.0          # longer than a packet's life (three sendings 10 s apart, and a sweep)
WINE_LOCK = threading.Lock()  # one Wine scenario at a time
STOP = threading.Event()  # set by SIGTERM or SIGINT: every run ends and takes its bed down
BAD_LINK = ("38+8", "37+7")  # each host link: 150 ms round trip, +-30 ms


def block_bytes(index, size):
    return bytes((index * 131 + k * 7 + (k >> 8)) & 0xFF for k in range(size))


def block_size(index, scenario):
    return index % 995 if scenario.every_size else (index * 389) % 995


class Block:
    __slots__ = ("index", "size", "sent", "epoch", "offset", "deliveries", "given_up", "wrong",
                 "handled")

    def __init__(self, index, size, sent, epoch, offset):
        self.index, self.size, self.sent = index, size, sent
        self.epoch, self.offset = epoch, offset
        self.deliveries = []
        self.given_up = False
        self.wrong = 0
        self.handled = 0


class Epoch:
    """One login of the client: its packets are numbered from the login's own number on."""

    def __init__(self, number, started):
        self.number, self.started = number, started
        self.login_seq = None
        self.blocks = []  # in the order sent: offset k is packet login_seq + k (None: keep-alive)
        self.last_keepalive = started


class Process:
    """A program on a bed host; every line it prints goes to the run's queue with its time."""

    def __init__(self, name, argv, events, stdin=False, env=None):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     text=True, bufsize=1)
        self.log = []
        self.thread = threading.Thread(target=self._read, args=(events,), daemon=True)
        self.thread.start()

    def _read(self, events):
        for line in self.proc.stdout:
            now = time.monotonic()
            line = line.rstrip("\n")
            self.log.append((now, line))
            events.put((now, self.name, line))
        events.put((time.monotonic(), self.name, None))

    def write(self, text):
        try:
            self.proc.stdin.write(text)
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def end(self, sig=signal.SIGTERM, wait=5.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.thread.join(5)


class Scenario:
    def __init__(self, name, long_form, **kw):
        self.name = name
        self.kind = name  # what the scenario does; the Windows host's twins share it
        self.long = long_form
        self.data_s = kw.get("data_s", 30)         # seconds of data, fault included
        self.fault_at = kw.get("fault_at", None)   # seconds after the first login reply
        self.fault_s = kw.get("fault_s", 0)
        self.loss = kw.get("loss", 0)
        self.mtu = kw.get("mtu", 1500)
        self.every_size = kw.get("every_size", False)
        self.after_s = kw.get("after_s", 15)       # data after the fault has ended and recovered
        self.dll = None                            # the Windows host's .exe, under Wine


def scenarios(long_form, dll=None):
    L = long_form
    chosen = [
        Scenario("steady", L, data_s=130 if L else 20, loss=5),
        Scenario("partition", L, fault_at=10, fault_s=45 if L else 35, after_s=20 if L else 10),
        Scenario("restart", L, fault_at=10, fault_s=1, after_s=20 if L else 10),
        Scenario("rebind", L, fault_at=10, after_s=20 if L else 10),
        Scenario("mtu576", L, mtu=576, every_size=True, data_s=0),
        Scenario("one-way", L, fault_at=10, fault_s=25 if L else 12, after_s=20 if L else 10),
    ]
    if dll:
        for native in chosen[:3]:
            twin = Scenario("dll-" + native.name, L)
            twin.__dict__.update({k: v for k, v in native.__dict__.items() if k != "name"})
            assert twin.kind == native.kind
            twin.dll = dll
            chosen.append(twin)
    return chosen


class Run:
    def __init__(self, scenario, bed_id, build, keep_logs):
        self.s = scenario
        self.bed_id = bed_id
        self.client_bin = os.path.join(build, "tools", "kestrune-client")
        self.server_bin = os.path.join(build, "tools", "kestrune-server")
        self.keep_logs = keep_logs
        self.events = queue.Queue()
        self.key = os.urandom(8).hex()
        self.blocks = []
        self.epochs = []
        self.servers = []
        self.client = None
        self.logged_in = False
        self.login_pending = False
        self.last_heard = None
        self.new_given_up = False
        self.client_port = None
        self.given_up_events = 0
        self.timeout_lines = set()
        self.given_up_seqs = []
        self.login_timeouts = 0
        self.logins = 0
        self.stats = {}
        self.first_give_up_stats = None  # filled by the first stats lines after a give-up
        self.server_lines = {}  # server number -> list of (time, line)
        self.notes = []
        self.fault_end = None
        self.client_exit = None

    # ---- bed -----------------------------------------------------------------------------
    def bed(self, *args, check=True):
        return subprocess.run(["bash", BED, *args], check=check, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)

    def start_server(self):
        number = len(self.servers)
        server = Process("server%d" % number,
                         ["bash", BED, "server", self.bed_id, self.server_bin, "--bind", SERVER_IP,
                          "--port", str(SERVER_PORT), "--stats-s", "5", "--idle-s", "120"],
                         self.events)
        self.servers.append(server)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if any(line.startswith("listening ") for _, line in server.log):
                return
            time.sleep(0.02)
        raise RuntimeError("the server did not start: %s" % server.log)

    def wine_env(self):
        return dict(os.environ, WINEPREFIX=self.s.wine_prefix, WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree=d;mshtml=d")

    def start_client(self):
        env = dict(os.environ, KESTRUNE_KEY=self.key)
        program = [self.client_bin]
        if self.s.dll:
            env.update(self.wine_env(), KESTRUNE_KEY=self.key)
            program = ["wine", self.s.dll]
            # A wineserver of the prefix still running elsewhere would make the host's sockets
            # in its own namespace, outside the bed: none may run when the host starts its own.
            subprocess.run(["wineserver", "-k"], env=self.wine_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
            subprocess.run(["wineserver", "-w"], env=self.wine_env(), timeout=30)
        self.client = Process("client", ["bash", BED, "client", self.bed_id, *program,
                                         SERVER_IP, str(SERVER_PORT)],
                              self.events, stdin=True, env=env)
        self.new_epoch()

    def new_epoch(self):
        self.epochs.append(Epoch(len(self.epochs), time.monotonic()))
        self.logins += 1
        self.logged_in = False
        self.login_pending = True

    def login(self):
        self.client.write("login\n")
        self.new_epoch()

    # ---- what the programs print ---------------------------------------------------------
    def on_server(self, name, t, line):
        if line.startswith("login "):
            # login ADDR session S user U seq L [again] reply C seq R
            m = re.match(r"login [\d.]+:(\d+) session \d+ user \d+ seq (\d+)", line)
            if m:
                self.client_port = int(m.group(1))
                self.pending_login_seq = int(m.group(2))
        elif line.startswith("data "):
            m = re.match(r"data [\d.]+:\d+ seq (\d+) codes (\d+) (\d+) len \d+ echo", line)
            if m and int(m.group(2)) == TAG:
                index = int(m.group(3))
                if index < len(self.blocks):
                    b = self.blocks[index]
                    b.handled += 1
                    epoch = self.epochs[b.epoch]
                    if epoch.login_seq is not None and \
                            (epoch.login_seq + b.offset) & 0xFFFF != int(m.group(1)):
                        self.notes.append("block %d: packet %s, not %d as counted" % (
                            index, m.group(1), epoch.login_seq + b.offset))

    def on_client(self, t, line):
        if line.startswith("login-reply "):
            epoch = self.epochs[-1]
            epoch.login_seq = getattr(self, "pending_login_seq", None)
            self.logged_in, self.login_pending = True, False
            self.last_heard = t
        elif line.startswith("data "):
            self.last_heard = t
            parts = line.split(" ")
            if len(parts) < 4 or parts[1] != str(TAG):
                self.notes.append("unexpected data line: %s" % line[:60])
                return
            index = int(parts[2])
            if index >= len(self.blocks):
                self.notes.append("echo of a block never sent: %d" % index)
                return
            b = self.blocks[index]
            got = bytes.fromhex(parts[4]) if len(parts) > 4 else b""
            if parts[3] == "null" or got != block_bytes(index, b.size) or int(parts[3]) != b.size:
                b.wrong += 1
            else:
                b.deliveries.append(t)
        elif line.startswith("packet ") and line.endswith(" is ACKed"):
            self.last_heard = t
        elif line.startswith("given-up "):
            _, seq, command = line.split(" ")
            self.given_up_events += 1
            self.given_up_seqs.append(int(seq))
            self.new_given_up = True
            epoch = self.epochs[-1]
            if command == "5" and epoch.login_seq is not None:
                offset = (int(seq) - epoch.login_seq) & 0xFFFF
                if 1 <= offset <= len(epoch.blocks) and epoch.blocks[offset - 1]:
                    epoch.blocks[offset - 1].given_up = True
                else:
                    self.notes.append("given-up %s matches no block" % seq)
        elif line.startswith("packet ") and line.endswith(" time out"):
            self.timeout_lines.add(int(line.split(" ")[1]))
        elif line == "login-timeout":
            self.login_timeouts += 1
            self.login_pending = False
        elif line.startswith("stats "):
            for pair in line.split(" ")[1:]:
                name, _, value = pair.partition("=")
                self.stats[name] = value
                if self.first_give_up_stats is not None and \
                        "heard-ms-ago" not in self.first_give_up_stats:
                    self.first_give_up_stats[name] = value

    def pump(self, until):
        """Handles what the programs print until the time UNTIL (monotonic), or, with None,
        what they have printed so far."""
        while True:
            try:
                if until is None:
                    t, name, line = self.events.get_nowait()
                else:
                    left = until - time.monotonic()
                    if left <= 0 or STOP.is_set():
                        return
                    t, name, line = self.events.get(timeout=left)
            except queue.Empty:
                return
            if line is None:
                continue
            if name == "client":
                self.on_client(t, line)
            else:
                self.on_server(name, t, line)

    # ---- the host ------------------------------------------------------------------------
    def in_flight(self):
        epoch = self.epochs[-1]
        return sum(1 for b in epoch.blocks if b and not b.deliveries and not b.given_up)

    def send_block(self, now):
        index = len(self.blocks)
        size = block_size(index, self.s)
        epoch = self.epochs[-1]
        b = Block(index, size, now, epoch.number, len(epoch.blocks) + 1)
        self.blocks.append(b)
        epoch.blocks.append(b)
        self.client.write("sendhex %d %d%s\n" % (TAG, index,
                                                 " " + block_bytes(index, size).hex() if size else ""))

    def host_step(self, now, sending):
        if self.new_given_up:
            self.new_given_up = False
            if self.first_give_up_stats is None:
                # What the client's statistics say when it first gives up, before a login
                # starts them afresh.
                self.first_give_up_stats = {}
                self.client.write("stats\n")
            if self.logged_in and now - (self.last_heard or 0) > SILENCE_BEFORE_LOGIN:
                self.login()
        if not self.logged_in and not self.login_pending:
            self.login()  # the last login got no answer
        epoch = self.epochs[-1]
        if self.logged_in and now - epoch.last_keepalive >= KEEPALIVE_EVERY:
            epoch.last_keepalive = now
            epoch.blocks.append(None)
            self.client.write("keepalive\n")
        if sending and self.logged_in and self.in_flight() < MAX_IN_FLIGHT:
            if self.s.every_size or now - getattr(self, "last_send", 0) >= SEND_EVERY:
                self.last_send = now
                self.send_block(now)

    def settled(self):
        return self.logged_in and self.in_flight() == 0

    # ---- the fault -----------------------------------------------------------------------
    def fault_begin(self):
        n = self.s.kind
        if n == "partition":
            self.bed("cut", self.bed_id, "both")
        elif n == "one-way":
            self.bed("cut", self.bed_id, "to-client")
        elif n == "restart":
            self.servers[-1].end(signal.SIGKILL)
        elif n == "rebind":
            port = self.client_port
            self.bed("rebind", self.bed_id, str(port), str(port + 1 if port < 65535 else 1024))
            return True  # nothing to end: the new port stays
        return False

    def fault_finish(self):
        n = self.s.kind
        if n in ("partition", "one-way"):
            self.bed("heal", self.bed_id)
        elif n == "restart":
            self.start_server()

    # ---- the whole run -------------------------------------------------------------------
    def run(self):
        s = self.s
        delay_c, delay_s = BAD_LINK
        self.bed("up", self.bed_id, "--delay-client", delay_c, "--delay-server", delay_s,
                 "--mtu", str(s.mtu))
        try:
            return self._run()
        finally:
            if self.client:
                self.client.end()
            if self.s.dll:
                # The prefix's wineserver, started by the host in the client's namespace.
                subprocess.run(["bash", BED, "client", self.bed_id, "wineserver", "-k"],
                               env=self.wine_env(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
                subprocess.run(["wineserver", "-w"], env=self.wine_env(), timeout=30)
            for server in self.servers:
                server.end()
            self.bed("down", self.bed_id, check=False)

    def _run(self):
        s = self.s
        if s.loss:
            self.bed("loss", self.bed_id, str(s.loss))
        self.start_server()
        self.start_client()
        hard_end = time.monotonic() + 420
        # The first login.
        while not self.logged_in and time.monotonic() < hard_end and not STOP.is_set():
            self.pump(time.monotonic() + 0.05)
            self.host_step(time.monotonic(), sending=False)
        t0 = time.monotonic()
        if s.every_size:
            rounds = 3 if s.long else 1
            target = 995 * rounds
        else:
            target = None
        fault_state = "before" if s.fault_at is not None else "none"
        fault_begun = fault_end_at = None
        recover_from = None
        stop_at = t0 + s.data_s
        while time.monotonic() < hard_end and not STOP.is_set():
            now = time.monotonic()
            if fault_state == "before" and now >= t0 + s.fault_at:
                permanent = self.fault_begin()
                fault_begun = now
                fault_state = "on"
                if permanent:
                    fault_state, self.fault_end, recover_from = "recovering", now, len(self.blocks)
                else:
                    fault_end_at = now + s.fault_s
            if fault_state == "on" and now >= fault_end_at:
                self.fault_finish()
                self.fault_end = time.monotonic()
                recover_from = len(self.blocks)
                fault_state = "recovering"
            if fault_state == "recovering":
                if any(b.deliveries for b in self.blocks[recover_from:]):
                    fault_state = "recovered"
                    stop_at = time.monotonic() + s.after_s
                elif now - self.fault_end > 180:
                    self.notes.append("no echo within 180 s of the fault's end")
                    break
            if target is not None:
                sending = len(self.blocks) < target
                done = not sending
            else:
                sending = now < stop_at or fault_state in ("before", "on", "recovering")
                done = not sending
            self.host_step(now, sending)
            if done:
                break
            self.pump(now + 0.02)
        # Drain: every block of the current login echoed or given up.
        drain_end = time.monotonic() + DRAIN_S
        while time.monotonic() < drain_end and not self.settled() and not STOP.is_set():
            self.pump(time.monotonic() + 0.05)
            self.host_step(time.monotonic(), sending=False)
        self.pump(time.monotonic() + 1.0)
        self.client.write("stats\nquit\n")
        try:
            self.client_exit = self.client.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.notes.append("the client did not end after quit")
        self.client.thread.join(5)
        self.pump(None)  # everything the client printed before it ended, its stats included
        return self.figures(t0, recover_from)

    # ---- figures -------------------------------------------------------------------------
    def figures(self, t0, recover_from):
        s = self.s
        once = sum(1 for b in self.blocks if len(b.deliveries) == 1)
        twice = sum(1 for b in self.blocks if len(b.deliveries) > 1)
        wrong = sum(1 for b in self.blocks if b.wrong)
        undelivered = [b for b in self.blocks if not b.deliveries and not b.wrong]
        given_up = [b for b in undelivered if b.given_up]
        restarted = len(self.servers) > 1
        last_epoch = len(self.epochs) - 1
        # The host's own login ended their session: still queued (a login empties the queue) or
        # acknowledged with the echo still owed. Or the server that owed the echo was killed.
        with_session = [b for b in undelivered if not b.given_up and
                        (b.epoch < last_epoch or (restarted and b.handled))]
        silent = [b for b in undelivered if not b.given_up and b not in with_session]
        server_twice = sum(1 for b in self.blocks if b.handled > 1)
        unreported = [seq for seq in self.given_up_seqs if seq not in self.timeout_lines]
        latencies = sorted((b.deliveries[0] - b.sent) * 1000 for b in self.blocks if b.deliveries)

        def pct(p):
            if not latencies:
                return "-"
            return "%.0f" % latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))]

        recovery = "-"
        if self.fault_end is not None and recover_from is not None:
            later = [b.deliveries[0] for b in self.blocks[recover_from:] if b.deliveries]
            recovery = "%.1f s" % (min(later) - self.fault_end) if later else "never"
        refused_by_new = 0
        if restarted:
            refused_by_new = sum(1 for server in self.servers[1:] for _, line in server.log
                                 if line.startswith("unknown-session "))
        musts = []

        def must(ok, what):
            if not ok:
                musts.append(what)

        must(twice == 0, "blocks echoed twice")
        must(wrong == 0, "blocks echoed wrong")
        must(server_twice == 0, "blocks handled twice by the server")
        must(not silent, "blocks lost without a report: %s" % [b.index for b in silent[:10]])
        must(not unreported, "given-up events without a time-out line: %s" % unreported[:10])
        must(not any(n.startswith("no echo") for n in self.notes), "no recovery")
        must(self.client_exit is not None, "the client did not end")
        n = s.kind
        if n in ("steady", "one-way", "mtu576"):
            must(self.logins == 1, "logged in %d times" % self.logins)
            must(not with_session, "blocks lost with a session")
        if n in ("one-way", "mtu576"):
            must(not given_up, "blocks given up")
        if n in ("partition", "restart", "rebind"):
            must(self.given_up_events > 0, "nothing reported as given up")
            must(recovery not in ("-", "never"), "no recovery")
        if n == "restart":
            must(refused_by_new > 0, "the new server refused none of the old session's packets")
        if n == "mtu576":
            sizes = {b.size for b in self.blocks if b.deliveries}
            must(len(sizes) == 995, "sizes that never arrived: %s" %
                 sorted(set(range(995)) - sizes)[:10])
        must(not [x for x in self.notes if "not" in x and "as counted" in x],
             "packet numbers counted wrong")
        line = ("netbed %-9s sent %d once %d twice %d wrong %d given-up %d (%d reported) "
                "with-session %d silent %d logins %d recover %s echo p50 %s p99 %s ms" % (
                    s.name, len(self.blocks), once, twice, wrong, len(given_up), self.given_up_events,
                    len(with_session), len(silent), self.logins, recovery, pct(50), pct(99)))
        extra = []
        if self.first_give_up_stats:
            extra.append("at the first give-up: " + " ".join(
                "%s=%s" % (k, self.first_give_up_stats.get(k, "?"))
                for k in ("given-up", "resent", "heard-ms-ago")) + ";")
        if restarted:
            extra.append("the new server refused %d old-session packets;" % refused_by_new)
        last = ["%s=%s" % (name, self.stats[name])
                for name in ("given-up", "resent", "duplicates", "rtt-smoothed-ms", "heard-ms-ago")
                if name in self.stats]
        if last:
            extra.append("at the end (since the last login): " + " ".join(last))
        return {"name": s.name, "line": line, "ok": not musts, "musts": musts, "notes": self.notes,
                "extra": extra, "client_log": self.client.log if self.client else [],
                "server_logs": [srv.log for srv in self.servers]}


def run_one(scenario, index, build, keep_logs):
    bed_id = "%03x%d" % (os.getpid() % 4096, index)
    started = time.monotonic()
    try:
        if scenario.dll:
            with WINE_LOCK:
                started = time.monotonic()  # its own time, not the wait for the one before
                result = Run(scenario, bed_id, build, keep_logs).run()
        else:
            result = Run(scenario, bed_id, build, keep_logs).run()
    except Exception as error:  # the bed or a program failed: the scenario fails
        result = {"name": scenario.name, "line": "netbed %-9s did not run" % scenario.name,
                  "ok": False, "musts": [repr(error)], "notes": [], "extra": [],
                  "client_log": [], "server_logs": []}
    result["seconds"] = time.monotonic() - started
    if keep_logs:
        os.makedirs(keep_logs, exist_ok=True)
        with open(os.path.join(keep_logs, scenario.name + ".client.log"), "w") as f:
            f.writelines("%.3f %s\n" % (t, line) for t, line in result["client_log"])
        for k, log in enumerate(result["server_logs"]):
            with open(os.path.join(keep_logs, "%s.server%d.log" % (scenario.name, k)), "w") as f:
                f.writelines("%.3f %s\n" % (t, line) for t, line in log)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--long", action="store_true", help="the long forms (a release's run)")
    parser.add_argument("--only", default="", help="comma-separated scenario names")
    parser.add_argument("--jobs", type=int, default=9, help="scenarios at once (default 9)")
    parser.add_argument("--build", default="build/debug", help="the build tree (build/debug)")
    parser.add_argument("--logs", default="", help="keep each program's output in this folder")
    parser.add_argument("--dll", default="", help="the Windows host (win32_bed_host.exe), to run "
                        "the first three scenarios with Kestrune.dll under Wine as well")
    parser.add_argument("--wine-prefix", default="build/netbed-wine-prefix",
                        help="the Wine prefix for --dll, made when missing")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("netbed.py: run as root (it makes network namespaces)")
    subprocess.run(["bash", BED, "need"], check=True)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: STOP.set())
    chosen = scenarios(args.long, os.path.abspath(args.dll) if args.dll else None)
    if args.dll:
        prefix = os.path.abspath(args.wine_prefix)
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree=d;mshtml=d")
            subprocess.run(["wineboot", "--init"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
            subprocess.run(["wineserver", "-w"], env=env, timeout=300)
        for s in chosen:
            s.wine_prefix = prefix
    if args.only:
        names = args.only.split(",")
        unknown = set(names) - {s.name for s in chosen}
        if unknown:
            sys.exit("netbed.py: unknown scenario %s" % ", ".join(sorted(unknown)))
        chosen = [s for s in chosen if s.name in names]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        order = sorted(range(len(chosen)), key=lambda k: chosen[k].dll is None)
        futures = [None] * len(chosen)
        for k in order:
            futures[k] = pool.submit(run_one, chosen[k], k, args.build, args.logs)
        results = []
        for f in futures:
            while not f.done():
                time.sleep(0.2)  # wakes for the signal handlers
            results.append(f.result())
    failed = 0
    for r in results:
        print("%s  %s (%.0f s)" % (r["line"], "ok" if r["ok"] else "FAILED", r["seconds"]))
        if r["extra"]:
            print("    client: " + " ".join(r["extra"]))
        for must in r["musts"]:
            print("    must not hold: " + must)
        for note in r["notes"][:10]:
            print("    note: " + note)
        failed += not r["ok"]
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
