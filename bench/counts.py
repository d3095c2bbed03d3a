#!/usr/bin/env python3
"""Counts what one request costs a server: user-space instructions and system calls.

Usage: counts.py --name NAME --port PORT --path PATH [--requests N] [--browser]
                 [--mode callgrind|strace] [--cpu CPU] [--cwd DIR] [--env K=V]... -- COMMAND...

Starts COMMAND (a server that serves PATH on 127.0.0.1:PORT on one event loop), sends
keep-alive GET requests for PATH one after the other on one connection, reading each
response whole, and prints one line:

  COUNTS name=NAME mode=MODE requests=N per_request=X [calls=NAME:X,...]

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


def requests(sock, request, n, buf):
    for _ in range(n):
        sock.sendall(request)
        buf = read_response(sock, buf)
    return buf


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
            sock = socket.create_connection(("127.0.0.1", args.port))
            buf = requests(sock, request, args.warmup, b"")
            line = f"COUNTS name={args.name} mode={args.mode} requests={args.requests}"
            if args.mode == "callgrind":
                first, dumps = callgrind_dump(proc.pid, tmp, set())
                buf = requests(sock, request, args.requests, buf)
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
                buf = requests(sock, request, args.requests, buf)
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
            sock.close()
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
