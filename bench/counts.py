#!/usr/bin/env python3
"""Counts what one request costs a server: user-space instructions and system calls.

Usage: counts.py --name NAME --port PORT --path PATH [--requests N] [--conns C] [--browser]
                 [--mode callgrind|strace] [--cpu CPU] [--cwd DIR] [--env K=V]... -- COMMAND...

Starts COMMAND (a server that serves PATH on 127.0.0.1:PORT on one event loop), sends N
keep-alive GET requests for PATH, reading each response whole, and prints one line:

  COUNTS name=NAME mode=MODE conns=C requests=N per_request=X [calls=NAME:X,...] [unsettled=K]

With one connection (--conns 1, the default) the requests go one after the other, and
after each response the client waits until the server is idle again: every thread of it
back in the state (`/proc/PID/task/*/stat` and `wchan`) it had between the warm-up and
the counting, its loop asleep in the wait for the next event. A client on a network does
no better than that, while a server slowed down by callgrind or strace would otherwise
find the next request already there with a read it makes right after a response, and
skip the wait that every request costs it when it serves one client. unsettled= counts
the responses after which the server was not idle within 0.2 s (then the client goes on).

With C connections, each keeps one request outstanding: the client reads the connections'
responses in turn and sends each next request on a connection as soon as its response is
in, so the server always has sockets ready and its waits are shared out among them.

callgrind: COMMAND runs under valgrind's callgrind; the instructions of a dump taken
after a warm-up are subtracted from those of a dump after N more requests, so that
start-up counts for nothing. strace: strace attaches to the started server after the
warm-up and counts the calls of N requests. --browser sends the eight fields a browser
sends instead of Host alone; --cpu runs the server (and valgrind) on that CPU alone.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from syscalls import read_response  # noqa: E402  one reader of responses for both

BROWSER_FIELDS = [
    "Host: bench",
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: en-GB,en;q=0.5",
    "Accept-Encoding: gzip, deflate, br, zstd",
    "Connection: keep-alive",
    "Upgrade-Insecure-Requests: 1",
    "Priority: u=0, i",
]


def wait_port(port, proc, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"counts.py: the server exited with {proc.returncode} during start-up")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"counts.py: nothing accepts connections on port {port}")


def thread_states(pid):
    """{thread id: (state, wchan)} of every thread of `pid`: where each one sleeps."""
    states = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/stat", encoding="utf-8") as f:
                state = f.read().rpartition(")")[2].split()[0]
            with open(f"{task}/wchan", encoding="utf-8") as f:
                wchan = f.read().strip()
        except OSError:
            continue  # a thread that just ended
        states[os.path.basename(task)] = (state, wchan)
    return states


class Idle:
    """The state of a server between requests, and a wait for it to come back."""

    def __init__(self, pid):
        self.pid = pid
        self.unsettled = 0
        # The same twice in a row, every thread asleep: the loop waits for its next event.
        before = None
        for _ in range(50):
            now = thread_states(pid)
            if now == before and all(s == "S" and w not in ("", "0") for s, w in now.values()):
                break
            before = now
            time.sleep(0.1)
        else:
            sys.exit(f"counts.py: the server does not come to rest: {before}")
        self.states = now

    def wait(self):
        deadline = time.monotonic() + 0.2
        while thread_states(self.pid) != self.states:
            if time.monotonic() > deadline:
                self.unsettled += 1
                return
            time.sleep(0.0002)


class Client:
    """`conns` keep-alive connections to `port` that each send `request` over and over."""

    def __init__(self, port, request, conns):
        self.request = request
        self.socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(conns)]
        self.bufs = [b""] * conns
        self.idle = None  # an Idle: one request after the other, each after the server rests

    def run(self, n):
        if len(self.socks) == 1:
            sock = self.socks[0]
            for _ in range(n):
                sock.sendall(self.request)
                self.bufs[0] = read_response(sock, self.bufs[0])
                if self.idle:
                    self.idle.wait()
            return
        # Every connection at once: a request on each, then each one's response, so that
        # the loop finds many sockets ready at each wait, and the next request on a
        # connection comes after its response, as from a client a network away.
        done = 0
        while done < n:
            batch = range(min(len(self.socks), n - done))
            for i in batch:
                self.socks[i].sendall(self.request)
            for i in batch:
                self.bufs[i] = read_response(self.socks[i], self.bufs[i])
            done += len(batch)

    def close(self):
        for sock in self.socks:
            sock.close()


def total_instructions(path):
    """The "summary:" or "totals:" line of a callgrind dump."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    sys.exit(f"counts.py: no totals in {path}")


def callgrind_dump(pid, out_dir, before):
    """Dumps the counters of `pid`; returns the new dump's instructions since the last."""
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, stdout=subprocess.DEVNULL)
    for _ in range(300):
        # Dumps are numbered; the file without a number is the one written at exit.
        dumps = set(glob.glob(os.path.join(out_dir, "callgrind.out.*.*")))
        new = sorted(dumps - before)
        if new:
            time.sleep(0.3)  # let the dump be written whole
            return total_instructions(new[0]), dumps
        time.sleep(0.1)
    sys.exit("counts.py: callgrind wrote no dump")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", required=True)
    ap.add_argument("--requests", type=int, default=3000)
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--conns", type=int, default=1)
    ap.add_argument("--browser", action="store_true")
    ap.add_argument("--mode", choices=["callgrind", "strace"], default="callgrind")
    ap.add_argument("--cwd")
    ap.add_argument("--cpu")
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--signal", default="TERM")
    ap.add_argument("--keep", help="a directory to copy the callgrind dump of the requests to")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if args.conns < 1 or args.requests < args.conns or args.warmup < args.conns:
        sys.exit("counts.py: --conns must be at least 1 and at most --requests and --warmup")
    if not cmd:
        sys.exit("counts.py: no server command")
    fields = BROWSER_FIELDS if args.browser else ["Host: bench"]
    request = (f"GET {args.path} HTTP/1.1\r\n" + "".join(f + "\r\n" for f in fields) +
               "\r\n").encode()
    env = dict(os.environ)
    for kv in args.env:
        k, _, v = kv.partition("=")
        env[k] = v

    with tempfile.TemporaryDirectory(prefix="counts-") as tmp:
        if args.mode == "callgrind":
            cmd = ["valgrind", "--tool=callgrind", "--dump-instr=no", "--collect-jumps=no",
                   f"--callgrind-out-file={tmp}/callgrind.out.%p", "--trace-children=no"] + cmd
        if args.cpu is not None:
            cmd = ["taskset", "-c", args.cpu] + cmd
        proc = subprocess.Popen(cmd, cwd=args.cwd, env=env, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(tmp, "stderr"), "w"))
        try:
            wait_port(args.port, proc, 60)
            client = Client(args.port, request, args.conns)
            client.run(args.warmup)
            line = (f"COUNTS name={args.name} mode={args.mode} conns={args.conns} "
                    f"requests={args.requests}")
            if args.mode == "callgrind":
                first, dumps = callgrind_dump(proc.pid, tmp, set())
                if args.conns == 1:
                    client.idle = Idle(proc.pid)
                client.run(args.requests)
                second, after = callgrind_dump(proc.pid, tmp, dumps)
                if args.keep:
                    for path in sorted(after - dumps):
                        shutil.copy(path, args.keep)
                # Each dump counts from the one before.
                line += f" per_request={second / args.requests:.0f}"
                del first
            else:
                out = os.path.join(tmp, "strace.txt")
                tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(proc.pid)],
                                          stderr=subprocess.DEVNULL)
                time.sleep(1.0)
                if args.conns == 1:
                    client.idle = Idle(proc.pid)
                client.run(args.requests)
                time.sleep(0.3)
                tracer.send_signal(signal.SIGINT)
                tracer.wait()
                calls = {}
                with open(out, encoding="utf-8") as f:
                    for text in f:
                        p = text.split()
                        if len(p) >= 5 and re.fullmatch(r"[\d.]+", p[0]) and p[-1] != "total":
                            calls[p[-1]] = int(p[3])
                total = sum(calls.values())
                line += f" per_request={total / args.requests:.2f} calls=" + ",".join(
                    f"{k}:{v / args.requests:.2f}"
                    for k, v in sorted(calls.items(), key=lambda kv: -kv[1])
                    if v / args.requests >= 0.01)
            if client.idle:
                line += f" unsettled={client.idle.unsettled}"
            client.close()
            print(line, flush=True)
        finally:
            proc.send_signal(getattr(signal, "SIG" + args.signal))
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
