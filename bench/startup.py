#!/usr/bin/env python3
"""Times a server's start-up: from the exec to the first complete answer.

Usage: startup.py --name NAME --port PORT --path PATH --size BYTES [--runs N]
                  [--signal INT|TERM] [--cwd DIR] [--env NAME=VALUE ...] [--log FILE]
                  -- COMMAND...

Each run starts COMMAND, which must serve PATH (a file of BYTES bytes) on 127.0.0.1:PORT,
connects until the port takes the connection, sends one GET and waits for the whole 200
answer; the time from just before the start to the answer's last byte is the run's. Then
the server gets SIGNAL and is waited for, so runs never overlap. One run first, untimed,
brings the binary and the file into the page cache.

Prints one line:
  STARTUP server=NAME runs=N median_us=... min_us=... max_us=... answer_us=A,B,...
          listen_us=A,B,... faults=A,B,... cpu_us=A,B,...
answer_us lists each run's time to the answer, listen_us its time until the port took the
connection. faults and cpu_us are the server's whole life (start, one answer, stop), read
from its resource usage when it is waited for; they include the processes it waited for
itself (nginx's workers). Exits 1 when a run fails or answers other than 200 with BYTES.
"""
import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

# A refused connect on loopback returns at once, so the port is tried this often. Shorter
# waits would take a core from the server on a two-core machine; this one adds at most
# 0.1 ms to a run.
RETRY_S = 0.0001
# A server that does not answer within this gives up the run.
DEADLINE_S = 10.0


def fail(msg):
    sys.exit(f"startup: {msg}")


def connect(port, proc, deadline):
    """Returns a socket connected to the port as soon as something listens on it."""
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            s.connect(("127.0.0.1", port))
            return s
        except ConnectionRefusedError:
            s.close()
        if proc.poll() is not None:
            fail(f"the server exited with status {proc.returncode} before it listened")
        if time.monotonic() > deadline:
            fail(f"nothing listened on port {port} within {DEADLINE_S:.0f} s")
        time.sleep(RETRY_S)


def answer(s, deadline):
    """Reads one answer and returns its status and Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += recv(s, deadline)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length is None:
        fail(f"an answer without Content-Length: {lines[0]}")
    while len(body) < length:
        body += recv(s, deadline)
    return status, length


def recv(s, deadline):
    s.settimeout(max(deadline - time.monotonic(), 0.001))
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        fail("the answer did not come in time")
    if not chunk:
        fail("the connection closed before the answer was whole")
    return chunk


def run_once(args, request, env):
    deadline = time.monotonic() + DEADLINE_S
    t0 = time.perf_counter_ns()
    proc = subprocess.Popen(args.command, cwd=args.cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=args.log)
    try:
        s = connect(args.port, proc, deadline)
        t_listen = time.perf_counter_ns()
        s.sendall(request)
        status, length = answer(s, deadline)
        t1 = time.perf_counter_ns()
        # A reset instead of a close leaves no TIME_WAIT behind, and the server does not
        # close first, so the next run could bind the same port at once.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        proc.send_signal(args.signal)
        _, wait_status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
    finally:
        # A run that failed leaves no server behind.
        if proc.returncode is None:
            proc.kill()
            proc.wait()
    if status != 200 or length != args.size:
        fail(f"GET {args.path} answered {status} with {length} bytes, not 200 with {args.size}")
    cpu_us = (usage.ru_utime + usage.ru_stime) * 1e6
    return (t1 - t0) / 1000, (t_listen - t0) / 1000, usage.ru_minflt + usage.ru_majflt, cpu_us


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--name", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--path", required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--signal", default="INT", choices=("INT", "TERM"))
    p.add_argument("--cwd")
    p.add_argument("--env", action="append", default=[])
    p.add_argument("--log", help="file for the server's standard error (default: discarded)")
    p.add_argument("command", nargs="+")
    args = p.parse_args()
    if args.runs < 1:
        fail("--runs must be at least 1")
    args.signal = getattr(signal, "SIG" + args.signal)
    env = dict(os.environ)
    env.update(kv.split("=", 1) for kv in args.env)
    args.log = open(args.log, "ab") if args.log else subprocess.DEVNULL
    request = (f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
               "User-Agent: startup.py\r\n\r\n").encode()
    run_once(args, request, env)
    runs = [run_once(args, request, env) for _ in range(args.runs)]
    times = [r[0] for r in runs]

    def column(i):
        return ",".join(f"{r[i]:.0f}" for r in runs)

    print(f"STARTUP server={args.name} runs={args.runs} median_us={statistics.median(times):.0f} "
          f"min_us={min(times):.0f} max_us={max(times):.0f} answer_us={column(0)} "
          f"listen_us={column(1)} faults={column(2)} cpu_us={column(3)}")

if __name__ == "__main__":
    main()
