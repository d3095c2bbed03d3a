#!/usr/bin/env python3
"""Counts the system calls a running server makes per request.

Usage: syscalls.py --port PORT --pid PID --path PATH [--requests N] [--header H]
Attaches strace to PID (all its threads), sends N keep-alive GET requests for PATH one
after the other on one connection, reading each response whole, then prints one line per
system call with its count per request, and a total.
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time


def read_response(sock, buf):
    """Reads one response; returns the bytes after it."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("syscalls.py: connection closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    if not m:
        # Chunked: the body ends with the last chunk (no trailers here).
        while b"\r\n0\r\n\r\n" not in b"\r\n" + rest:
            chunk = sock.recv(65536)
            if not chunk:
                sys.exit("syscalls.py: connection closed in a body")
            rest += chunk
        return (b"\r\n" + rest).partition(b"\r\n0\r\n\r\n")[2]
    need = int(m.group(1))
    while len(rest) < need:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("syscalls.py: connection closed in a body")
        rest += chunk
    return rest[need:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--path", required=True)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--header", action="append", default=[])
    args = ap.parse_args()
    extra = "".join(h + "\r\n" for h in args.header)
    request = f"GET {args.path} HTTP/1.1\r\nHost: bench\r\n{extra}\r\n".encode()

    sock = socket.create_connection(("127.0.0.1", args.port))
    buf = b""
    sock.sendall(request)  # warms up: the connection is accepted before strace attaches
    buf = read_response(sock, buf)
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt") as out:
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out.name, "-p", str(args.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        for _ in range(args.requests):
            sock.sendall(request)
            buf = read_response(sock, buf)
        time.sleep(0.2)
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        text = open(out.name, encoding="utf-8").read()
    sock.close()
    total = 0.0
    for line in text.splitlines():
        f = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(f) >= 5 and re.fullmatch(r"[\d.]+", f[0]) and f[-1] != "total":
            calls = int(f[3])
            errors = int(f[4]) if len(f) == 6 else 0
            per = calls / args.requests
            if per >= 0.01:
                total += per
                print(f"{f[-1]:<16} {per:6.2f}" + (f"  ({errors / args.requests:.2f} failed)" if errors else ""))
    print(f"{'total':<16} {total:6.2f}")


if __name__ == "__main__":
    main()
