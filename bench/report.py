#!/usr/bin/env python3
"""Turns the RUN, IDLE, STARTUP and COUNTS lines that run.sh collected into Markdown tables.

Usage: report.py RESULTS_FILE OUT_MD [header line ...]
Writes the Markdown to stdout and to OUT_MD. Exits 2 when a load run got an
answer other than 2xx/3xx, since the numbers of such a run mean nothing.
"""
import statistics
import sys

SERVERS = ("nginx", "lighttpd", "vondralith")
PEERS = SERVERS[:-1]


def records(path):
    """Yields (KIND, fields) for each "KIND key=value ..." line of a results file."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, *fields = line.split()
            yield kind, dict(field.split("=", 1) for field in fields)


def parse(path):
    runs, idle, startup, counts = [], [], [], []
    for kind, rec in records(path):
        if kind == "COUNTS":
            counts.append(rec)
        if kind == "RUN":
            runs.append(rec)
        elif kind == "IDLE":
            idle.append(rec)
        elif kind == "STARTUP":
            startup.append(rec)
    return runs, idle, startup, counts


def rps(r):
    return int(r["requests"]) * 1e6 / int(r["duration_us"])


def errors(r):
    return sum(int(r[k]) for k in r if k.startswith("err_"))


def fmt_ms(us):
    ms = us / 1000
    return f"{ms:.3f} ms" if ms < 1 else f"{ms:.2f} ms" if ms < 100 else f"{ms:.0f} ms"


def fmt_mib(kb):
    return f"{kb / 1024:.1f} MiB"


def load_table(runs, clk_tck):
    servers = [s for s in SERVERS if any(r["server"] == s for r in runs)]
    peers = [s for s in servers if s in PEERS]
    head = ["Scenario", "Conns"] + [f"{s} req/s" for s in servers]
    head += [f"ratio v/{s[0]} (range)" for s in peers]
    head += [f"{s} p{q}" for q in (90, 99) for s in servers]
    head += [f"{s} CPU µs/req" for s in servers] + [f"{s} peak RSS" for s in servers]
    out = ["| " + " | ".join(head) + " |", "|---|" + "--:|" * (len(head) - 1)]
    keys = []
    for r in runs:
        if (r["scenario"], r["conns"]) not in keys:
            keys.append((r["scenario"], r["conns"]))
    dash = "–"
    for scenario, conns in keys:
        by = {s: {r["round"]: r for r in runs
                  if r["scenario"] == scenario and r["conns"] == conns and r["server"] == s}
              for s in servers}
        med = {}
        for s in servers:
            rs = list(by[s].values())
            med[s] = {
                "rps": statistics.median(rps(r) for r in rs) if rs else None,
                "p90": statistics.median(int(r.get("p90_us", 0)) for r in rs) if rs else None,
                "p99": statistics.median(int(r["p99_us"]) for r in rs) if rs else None,
                "cpu": statistics.median(int(r["cpu_ticks"]) * 1e6 / clk_tck
                                         / max(int(r["requests"]), 1) for r in rs) if rs else None,
                "hwm": max(int(r["hwm_kb"]) for r in rs) if rs else None,
            }
        cells = [scenario, conns]
        cells += [f"{med[s]['rps']:,.0f}" if med[s]["rps"] is not None else dash for s in servers]
        # The range shows how far one round strayed; a wide one means a busy machine.
        for peer in peers:
            ratios = [rps(by["vondralith"][k]) / rps(by[peer][k])
                      for k in by[peer] if k in by.get("vondralith", {}) and rps(by[peer][k]) > 0]
            cells.append(f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"
                         if ratios else dash)
        cells += [fmt_ms(med[s][q]) if med[s][q] is not None else dash
                  for q in ("p90", "p99") for s in servers]
        cells += [f"{med[s]['cpu']:.1f}" if med[s]["cpu"] is not None else dash for s in servers]
        cells += [fmt_mib(med[s]["hwm"]) if med[s]["hwm"] is not None else dash for s in servers]
        out.append("| " + " | ".join(str(c) for c in cells) + " |")
    return out


def idle_table(idle):
    out = ["| Server | Held | Failed | RSS before | RSS held | Peak RSS | RSS after close "
           "| KiB/conn | Open time | Fresh GET while held |",
           "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in idle:
        opened = int(r["opened"])
        grown = int(r["rss_held_kb"]) - int(r["rss_before_kb"])
        per_conn = f"{grown / opened:.1f}" if opened else "–"
        fresh = r["fresh_get_ms"] if r["fresh_get_ms"] == "failed" else r["fresh_get_ms"] + " ms"
        out.append(f"| {r['server']} | {opened:,} | {r['failed']} | {fmt_mib(int(r['rss_before_kb']))} "
                   f"| {fmt_mib(int(r['rss_held_kb']))} | {fmt_mib(int(r['hwm_kb']))} "
                   f"| {fmt_mib(int(r['rss_after_kb']))} | {per_conn} | {r['open_s']} s | {fresh} |")
    return out


def startup_table(startup):
    """One row per server: the medians over every start of every round."""
    def values(server, key):
        return [int(v) for r in startup if r["server"] == server for v in r[key].split(",")]

    servers = [s for s in SERVERS if any(r["server"] == s for r in startup)]
    out = ["| Server | Starts | First answer | Fastest | Slowest | Listening | Page faults "
           "| CPU time | vs lighttpd |", "|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
    answer = {s: statistics.median(values(s, "answer_us")) for s in servers}
    for s in servers:
        times = values(s, "answer_us")
        ratio = f"{answer[s] / answer['lighttpd']:.2f}" if "lighttpd" in answer else "–"
        out.append(f"| {s} | {len(times)} | {fmt_ms(answer[s])} | {fmt_ms(min(times))} "
                   f"| {fmt_ms(max(times))} | {fmt_ms(statistics.median(values(s, 'listen_us')))} "
                   f"| {statistics.median(values(s, 'faults')):.0f} "
                   f"| {fmt_ms(statistics.median(values(s, 'cpu_us')))} | {ratio} |")
    return out


def counts_table(counts):
    """One row per server: user instructions and system calls per request, with one
    connection (each request after the server went back to wait) and under load."""
    def find(server, mode, fields, conns):
        for r in counts:
            if (r["name"], r["mode"], r["fields"], r.get("conns", "1")) == (server, mode,
                                                                              fields, conns):
                return r
        return None

    servers = [s for s in SERVERS if any(r["name"] == s for r in counts)]
    loads = sorted({r.get("conns", "1") for r in counts} - {"1"}, key=int)
    head = ["Server"]
    for conns in ["1"] + loads:
        where = "one connection" if conns == "1" else f"{conns} connections"
        head += [f"instructions / request, Host only, {where}", "with a browser's 8 fields",
                 f"system calls / request, {where}", "calls"]
    out = ["| " + " | ".join(head) + " |", "|---" + "|--:|--:|--:|---" * (1 + len(loads)) + "|"]
    unsettled = []
    for s in servers:
        cells = [s]
        for conns in ["1"] + loads:
            host = find(s, "callgrind", "host", conns)
            browser = find(s, "callgrind", "browser", conns)
            calls = find(s, "strace", "host", conns)
            cells += [f"{float(r['per_request']):,.0f}" if r else "–" for r in (host, browser)]
            cells.append(calls["per_request"] if calls else "–")
            cells.append(", ".join(c.replace(":", " ") for c in calls["calls"].split(","))
                         if calls and calls.get("calls") else "–")
            unsettled += [f"{s} {r['mode']} {r['fields']}: {r['unsettled']}"
                          for r in (host, browser, calls) if r and int(r.get("unsettled", 0))]
        out.append("| " + " | ".join(cells) + " |")
    if unsettled:
        out += ["", "Requests sent before the server had gone back to wait (it did not within "
                "0.2 s): " + ", ".join(unsettled) + "."]
    return out


def finish(lines, runs, out_md, label):
    """Lists the runs that saw errors, prints and writes the report; returns the exit status
    (2 when a response under load was not 2xx/3xx)."""
    for r in (r for r in runs if errors(r)):
        detail = ", ".join(f"{k[4:]} {r[k]}" for k in r if k.startswith("err_") and int(r[k]))
        lines.append(f"- round {r['round']} {r['scenario']} {label(r)}: errors: {detail}")
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(out_md, "w", encoding="utf-8") as f:
        f.write(text)
    return 2 if any(int(r["err_status"]) for r in runs) else 0


def main():
    results, out_md, clk_tck, *header = sys.argv[1:]
    runs, idle, startup, counts = parse(results)
    lines = ["## vondralith vs nginx and lighttpd on loopback", ""] + header + [""]
    if startup:
        lines += ["### Start-up", ""] + startup_table(startup)
        lines += ["", "First answer: median time from the exec to the last byte of the answer to "
                  "GET /1k.unknownext (vondralith reads the system's type lists for it); "
                  "listening: median time until the port took the connection; page faults and "
                  "CPU time: medians of the server's whole life, one answer and the stop "
                  "included (nginx: master and workers); vs lighttpd: ratio of the medians.", ""]
    if runs:
        lines += load_table(runs, int(clk_tck))
        lines += ["", "req/s, p90 and p99: median over rounds; ratio: median (and range) of per-round "
                  "vondralith/peer req/s (n: nginx, l: lighttpd); CPU: server user+system time per request (nginx: both workers); "
                  "peak RSS: highest VmHWM of a run (nginx: sum of workers).", ""]
    if idle:
        lines += ["### Idle keep-alive connections", ""] + idle_table(idle) + [""]
    if counts:
        lines += ["### Counts per request", ""] + counts_table(counts)
        lines += ["", "Each server on one event loop (nginx: one process, lighttpd: one worker) "
                  "and one CPU; 3,000 keep-alive GETs of the 1 KiB file after a warm-up. One "
                  "connection: one request after the other, each sent once the server has gone "
                  "back to wait, so that every request waits for the loop's event. Under load: "
                  "a request on every connection, then every response, over and over, so that "
                  "the loop always finds sockets ready and its waits are shared out. "
                  "Instructions: callgrind, user space only, "
                  "start-up left out (the counters are dumped after the warm-up and after the "
                  "requests); system calls: strace attached after the warm-up. The load on the "
                  "machine moves none of these.", ""]
    return finish(lines, runs, out_md, lambda r: f"c={r['conns']} {r['server']}")


if __name__ == "__main__":
    sys.exit(main())
