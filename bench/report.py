#!/usr/bin/env python3
"""Turns the RUN and IDLE lines that run.sh collected into Markdown tables.

Usage: report.py RESULTS_FILE OUT_MD [header line ...]
Writes the Markdown to stdout and to OUT_MD. Exits 2 when a load run got an
answer other than 2xx/3xx, since the numbers of such a run mean nothing.
"""
import statistics
import sys

SERVERS = ("nginx", "vondralith")


def records(path):
    """Yields (KIND, fields) for each "KIND key=value ..." line of a results file."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, *fields = line.split()
            yield kind, dict(field.split("=", 1) for field in fields)


def parse(path):
    runs, idle = [], []
    for kind, rec in records(path):
        if kind == "RUN":
            runs.append(rec)
        elif kind == "IDLE":
            idle.append(rec)
    return runs, idle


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
    out = ["| Scenario | Conns | nginx req/s | vondralith req/s | ratio v/n (range) "
           "| nginx p99 | vondralith p99 | nginx CPU µs/req | vondralith CPU µs/req "
           "| nginx peak RSS | vondralith peak RSS |",
           "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    keys = []
    for r in runs:
        if (r["scenario"], r["conns"]) not in keys:
            keys.append((r["scenario"], r["conns"]))
    for scenario, conns in keys:
        by = {s: {r["round"]: r for r in runs
                  if r["scenario"] == scenario and r["conns"] == conns and r["server"] == s}
              for s in SERVERS}
        ratios = [rps(by["vondralith"][k]) / rps(by["nginx"][k])
                  for k in by["nginx"] if k in by["vondralith"] and rps(by["nginx"][k]) > 0]
        cells = [scenario, conns]
        med = {}
        for s in SERVERS:
            rs = list(by[s].values())
            med[s] = {
                "rps": statistics.median(rps(r) for r in rs) if rs else None,
                "p99": statistics.median(int(r["p99_us"]) for r in rs) if rs else None,
                "cpu": statistics.median(int(r["cpu_ticks"]) * 1e6 / clk_tck
                                         / max(int(r["requests"]), 1) for r in rs) if rs else None,
                "hwm": max(int(r["hwm_kb"]) for r in rs) if rs else None,
            }
        dash = "–"
        cells += [f"{med[s]['rps']:,.0f}" if med[s]["rps"] is not None else dash for s in SERVERS]
        # The range shows how far one round strayed; a wide one means a busy machine.
        cells.append(f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"
                     if ratios else dash)
        cells += [fmt_ms(med[s]["p99"]) if med[s]["p99"] is not None else dash for s in SERVERS]
        cells += [f"{med[s]['cpu']:.1f}" if med[s]["cpu"] is not None else dash for s in SERVERS]
        cells += [fmt_mib(med[s]["hwm"]) if med[s]["hwm"] is not None else dash for s in SERVERS]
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
    runs, idle = parse(results)
    lines = ["## vondralith vs nginx on loopback", ""] + header + [""]
    lines += load_table(runs, int(clk_tck))
    lines += ["", "req/s and p99: median over rounds; ratio: median (and range) of per-round "
              "vondralith/nginx req/s; CPU: server user+system time per request (nginx: both workers); "
              "peak RSS: highest VmHWM of a run (nginx: sum of workers).", ""]
    if idle:
        lines += ["### Idle keep-alive connections", ""] + idle_table(idle) + [""]
    return finish(lines, runs, out_md, lambda r: f"c={r['conns']} {r['server']}")


if __name__ == "__main__":
    sys.exit(main())
