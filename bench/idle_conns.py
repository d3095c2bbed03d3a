#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against one server and reports
the server's memory while they are held.

Every connection sends one GET, reads the whole answer and then stays open
without traffic. Prints one line "IDLE key=value ..." for run.sh to collect.
Exits 1 when fewer than the requested connections got a 200 answer.
"""
import argparse
import resource
import selectors
import socket
import sys
import time

MAX_IN_FLIGHT = 256  # keeps the SYN queue and the server's accept loop unflooded
PORTS_PER_SOURCE = 20000  # below the usual ephemeral range of 28,232 ports


def rss_kb(pids):
    """Returns the summed (VmRSS, VmHWM) of pids in KiB."""
    rss = hwm = 0
    for pid in pids:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm += int(line.split()[1])
    return rss, hwm


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.want = None  # total bytes of head plus body, once the head is in


def answer_complete(c):
    """Returns True once c.buf holds a whole answer; raises on a non-200."""
    if c.want is None:
        end = c.buf.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = bytes(c.buf[:end]).decode("latin-1").split("\r\n")
        if head[0].split(" ")[1] != "200":
            raise ValueError(f"status line {head[0]!r}")
        length = 0
        for field in head[1:]:
            name, _, value = field.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        c.want = end + 4 + length
    return len(c.buf) >= c.want


def one_get_ms(port, path):
    """Times one GET on a fresh connection; returns None when it fails."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            head = s.recv(65536)
            while s.recv(65536):
                pass
    except OSError as e:
        print(f"idle_conns: fresh GET failed: {e}", file=sys.stderr)
        return None
    if not head.startswith(b"HTTP/1.1 200"):
        print(f"idle_conns: fresh GET answered {head[:40]!r}", file=sys.stderr)
        return None
    return (time.monotonic() - start) * 1000


def reset_peak(pids):
    """Restarts the kernel's VmHWM count so the peak belongs to this run only."""
    for pid in pids:
        try:
            with open(f"/proc/{pid}/clear_refs", "w", encoding="ascii") as f:
                f.write("5")
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/1k.html")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--pids", required=True, help="comma-separated server PIDs to measure")
    ap.add_argument("--hold", type=float, default=3.0, help="seconds to hold before measuring")
    ap.add_argument("--deadline", type=float, default=120.0)
    args = ap.parse_args()
    pids = [int(p) for p in args.pids.split(",")]

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.count + 64:
        want = args.count + 64
        try:  # as root the hard limit can be raised too
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))

    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    reset_peak(pids)
    rss_before, _ = rss_kb(pids)
    sel = selectors.DefaultSelector()
    idle, failed, started = [], 0, 0
    deadline = time.monotonic() + args.deadline
    t0 = time.monotonic()
    while len(idle) + failed < args.count and time.monotonic() < deadline:
        while started < args.count and len(sel.get_map()) < MAX_IN_FLIGHT:
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            except OSError as e:
                print(f"idle_conns: socket: {e}", file=sys.stderr)
                failed += args.count - started
                started = args.count
                break
            s.setblocking(False)
            if args.count > PORTS_PER_SOURCE:
                # One source address has fewer ephemeral ports than a large count needs;
                # the whole of 127/8 is loopback.
                s.bind((f"127.0.{1 + started // PORTS_PER_SOURCE // 250}."
                        f"{2 + started // PORTS_PER_SOURCE % 250}", 0))
            s.connect_ex(("127.0.0.1", args.port))
            sel.register(s, selectors.EVENT_WRITE, Conn(s))
            started += 1
        for key, events in sel.select(timeout=1.0):
            c = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, "connect")
                    c.sock.send(request)  # small enough for an empty send buffer
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                data = c.sock.recv(65536)
                if not data:
                    raise OSError("closed before the answer was complete")
                c.buf += data
                if answer_complete(c):
                    sel.unregister(c.sock)
                    c.buf = None
                    idle.append(c.sock)
            except (OSError, ValueError, IndexError) as e:
                if failed < 5:
                    print(f"idle_conns: connection failed: {e}", file=sys.stderr)
                failed += 1
                sel.unregister(c.sock)
                c.sock.close()
    open_s = time.monotonic() - t0
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    failed = args.count - len(idle)  # also counts those the deadline cut off

    time.sleep(args.hold)
    rss_held, hwm_held = rss_kb(pids)
    fresh_ms = one_get_ms(args.port, args.path)
    fresh = "failed" if fresh_ms is None else f"{fresh_ms:.2f}"
    for s in idle:
        s.close()
    time.sleep(args.hold)
    rss_after, _ = rss_kb(pids)
    print(f"IDLE opened={len(idle)} failed={failed} open_s={open_s:.2f} "
          f"rss_before_kb={rss_before} rss_held_kb={rss_held} hwm_kb={hwm_held} "
          f"rss_after_kb={rss_after} fresh_get_ms={fresh}")
    return 0 if len(idle) == args.count and fresh_ms is not None else 1


if __name__ == "__main__":
    sys.exit(main())
