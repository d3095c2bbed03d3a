#!/usr/bin/env python3
"""Clients that pull a large body, for the memory and latency rows of the ZIP bench.

Usage:
  large_clients.py stall PORT PATH CLIENTS PID SECONDS
      Opens CLIENTS connections that each send one GET for PATH and then never read,
      and watches the server PID for SECONDS (ending early once its CPU time has stood
      still for 2 s). Prints "STALL clients=N rss_start_kb=N rss_peak_kb=N rss_end_kb=N".
  large_clients.py fetch PORT PATH CLIENTS SECONDS
      Runs CLIENTS connections that fetch PATH again and again, reading and dropping the
      bodies, for SECONDS. Prints "FETCH clients=N bodies=N bytes=N".
"""
import socket
import sys
import threading
import time


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()


def status_kb(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def stall(port, path, clients, pid, seconds):
    start = status_kb(pid, "VmRSS")
    socks = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port))
        # A small receive buffer, as a slow client's would fill.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request(path))
        socks.append(s)
    peak = start
    end = time.monotonic() + seconds
    last_cpu, still_since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        peak = max(peak, status_kb(pid, "VmRSS"))
        cpu = cpu_ticks(pid)
        if cpu != last_cpu:
            last_cpu, still_since = cpu, time.monotonic()
        elif time.monotonic() - still_since > 2:
            break
    rss_end = status_kb(pid, "VmRSS")
    for s in socks:
        s.close()
    print(f"STALL clients={clients} rss_start_kb={start} rss_peak_kb={peak} rss_end_kb={rss_end}")


def fetch(port, path, clients, seconds):
    bodies = [0] * clients
    got = [0] * clients
    end = time.monotonic() + seconds

    def run(i):
        while time.monotonic() < end:
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(request(path).replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
                while True:
                    data = s.recv(1 << 20)
                    if not data:
                        break
                    got[i] += len(data)
            bodies[i] += 1

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"FETCH clients={clients} bodies={sum(bodies)} bytes={sum(got)}")


def main():
    mode, port, path, clients, *rest = sys.argv[1:]
    if mode == "stall":
        stall(int(port), path, int(clients), int(rest[0]), float(rest[1]))
    elif mode == "fetch":
        fetch(int(port), path, int(clients), float(rest[0]))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
