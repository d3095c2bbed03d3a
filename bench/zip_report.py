#!/usr/bin/env python3
"""Turns the ARCHIVE, PROC and RUN lines of the ZIP scenarios into a Markdown table.

Usage: zip_report.py RESULTS_FILE OUT_MD CLK_TCK [header line ...]
Writes the Markdown to stdout and to OUT_MD. Exits 2 when a load run got an answer
other than 2xx/3xx, since the numbers of such a run mean nothing. A missed bar is shown
in the table and never decides the exit status.
"""
import statistics
import sys

sys.dont_write_bytecode = True  # keeps a __pycache__ of report.py out of the tree
from report import errors, finish, fmt_mib, fmt_ms, records, rps  # noqa: E402

LABELS = {
    "dir-16k": "16 KiB file from a directory (baseline)",
    "zip-16k-deflated": "16 KiB entry, 2,000-entry deflated archive",
    "zip-16k-stored": "16 KiB entry, 2,000-entry stored archive",
    "dir-256k": "256 KiB file from a directory (baseline)",
    "zip-256k-deflated": "256 KiB entry, 2,000-entry deflated archive",
    "zip-256k-stored": "256 KiB entry, 2,000-entry stored archive",
    "dir-8m": "8 MiB file from a directory (baseline)",
    "zip-8m": "8 MiB entry, deflated",
    "zip-8m-stored": "8 MiB entry, stored",
    "zip-1k-20000": "1 KiB entry, 20,000-entry deflated archive",
}
# Lowest acceptable req/s ratio to the baseline, by (scenario, connections).
BARS = {
    ("zip-16k-deflated", "64"): 0.3,
    ("zip-1k-20000", "1"): 0.05,
    ("zip-1k-20000", "64"): 0.05,
    ("zip-256k-deflated", "1"): 0.5,
    ("zip-256k-deflated", "64"): 0.5,
    ("zip-256k-stored", "1"): 0.5,
    ("zip-256k-stored", "64"): 0.5,
}
MIB = 1024  # KiB


def baseline(scenario):
    """Returns the directory scenario that serves the same bytes as `scenario`."""
    for size in ("256k", "8m"):
        if size in scenario.split("-"):
            return f"dir-{size}"
    return "dir-16k"


def cpu_us(r, clk_tck):
    return int(r["cpu_ticks"]) * 1e6 / clk_tck / max(int(r["requests"]), 1)


def parse(path):
    archives, start_rss, runs, extra = [], {}, [], {}
    for kind, rec in records(path):
        if kind == "ARCHIVE":
            archives.append(rec)
        elif kind == "PROC":
            start_rss[rec["scenario"]] = int(rec["rss_kb"])
        elif kind == "RUN":
            runs.append(rec)
        else:
            extra[kind] = rec
    return archives, start_rss, runs, extra


def median_cpu(runs, scenario, conns, clk_tck):
    values = [cpu_us(r, clk_tck) for r in runs if r["scenario"] == scenario and r["conns"] == conns]
    return statistics.median(values) if values else None


def bars_table(runs, start_rss, extra, clk_tck):
    """The bars for large entries: CPU against the same file or against libdeflate alone,
    memory, and the latency of a small file beside large transfers."""
    out = ["| Bar | Measured | Bar | |", "|---|--:|--:|---|"]

    def row(label, value, text, bar_text, ok):
        verdict = "–" if value is None else ("met" if ok(value) else "MISSED")
        out.append(f"| {label} | {text if value is not None else '–'} | {bar_text} | {verdict} |")

    for conns in ("1", "64"):
        zip_cpu = median_cpu(runs, "zip-8m-stored", conns, clk_tck)
        dir_cpu = median_cpu(runs, "dir-8m", conns, clk_tck)
        ratio = zip_cpu / dir_cpu if zip_cpu and dir_cpu else None
        row(f"8 MiB stored entry, CPU/req over the file's, c={conns}", ratio,
            f"{ratio:.2f}× ({zip_cpu:,.0f} / {dir_cpu:,.0f} µs)" if ratio else "", "≤ 3×",
            lambda v: v <= 3)
    inflate = extra.get("INFLATE")
    for conns in ("1", "64"):
        zip_cpu = median_cpu(runs, "zip-8m", conns, clk_tck)
        base = int(inflate["cpu_us"]) if inflate else None
        ratio = zip_cpu / base if zip_cpu and base else None
        row(f"8 MiB deflated entry, CPU/req over libdeflate alone, c={conns}", ratio,
            f"{ratio:.2f}× ({zip_cpu:,.0f} / {base:,} µs)" if ratio else "", "≤ 1.3×",
            lambda v: v <= 1.3)
    peak = max((int(r["hwm_kb"]) for r in runs if r["scenario"] == "zip-8m" and r["conns"] == "64"),
               default=None)
    grown = peak - start_rss["zip-8m"] if peak is not None and "zip-8m" in start_rss else None
    row("Peak RSS above start, 64 connections pulling the 8 MiB deflated entry", grown,
        fmt_mib(grown) if grown is not None else "", "≤ 64 MiB", lambda v: v <= 64 * MIB)
    stall = extra.get("STALL")
    grown = int(stall["rss_peak_kb"]) - int(stall["rss_start_kb"]) if stall else None
    row(f"Peak RSS above start, {stall['clients'] if stall else 8} clients that request a 256 MiB "
        "deflated entry and never read", grown, fmt_mib(grown) if grown is not None else "",
        "≤ 64 MiB", lambda v: v <= 64 * MIB)
    latency = extra.get("LATENCY")
    p99 = int(latency["p99_us"]) if latency else None
    fetched = extra.get("FETCH")
    row("p99 of a 1 KiB file at 8 connections while 4 clients fetch a 256 MiB deflated entry "
        f"in a loop ({fetched['bodies'] if fetched else '?'} bodies fetched meanwhile)", p99,
        fmt_ms(p99) if p99 is not None else "", "≤ 50 ms", lambda v: v <= 50000)
    return out


def fmt_size(n):
    if n < 1 << 10:
        return f"{n} bytes"
    return f"{n / 1024:.0f} KiB" if n < 1 << 20 else fmt_mib(n / 1024)


def load_table(runs, start_rss, clk_tck):
    out = ["| Scenario | Conns | req/s | ratio to directory (range) | bar | p99 | CPU µs/req "
           "| RSS at start | peak RSS under load | RSS left after load |",
           "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    keys = []
    for r in runs:
        if (r["scenario"], r["conns"]) not in keys:
            keys.append((r["scenario"], r["conns"]))
    dash = "–"
    for scenario, conns in keys:
        rs = {r["round"]: r for r in runs if r["scenario"] == scenario and r["conns"] == conns}
        base = {r["round"]: r for r in runs
                if r["scenario"] == baseline(scenario) and r["conns"] == conns}
        ratios = [rps(rs[k]) / rps(base[k]) for k in rs if k in base and rps(base[k]) > 0]
        ratio = statistics.median(ratios) if ratios else None
        cells = [LABELS.get(scenario, scenario), conns,
                 f"{statistics.median(rps(r) for r in rs.values()):,.0f}"]
        if scenario == baseline(scenario):
            cells.append("1")
        else:
            # The range shows how far one round strayed; a wide one means a busy machine.
            cells.append(f"{ratio:.3g} ({min(ratios):.3g}–{max(ratios):.3g})" if ratios else dash)
        bar = BARS.get((scenario, conns))
        if bar is None or ratio is None:
            cells.append(dash)
        else:
            cells.append(f"≥ {bar:g}: {'met' if ratio >= bar else 'MISSED'}")
        cells.append(fmt_ms(statistics.median(int(r["p99_us"]) for r in rs.values())))
        cells.append(f"{statistics.median(cpu_us(r, clk_tck) for r in rs.values()):.1f}")
        cells.append(fmt_mib(start_rss[scenario]) if scenario in start_rss else dash)
        cells.append(fmt_mib(max(int(r["hwm_kb"]) for r in rs.values())))
        cells.append(fmt_mib(max(int(r["rss_after_kb"]) for r in rs.values())))
        out.append("| " + " | ".join(str(c) for c in cells) + " |")
    return out


def main():
    results, out_md, clk_tck, *header = sys.argv[1:]
    archives, start_rss, runs, extra = parse(results)
    lines = ["## vondralith serving ZIP entries, against the same file from a directory", ""]
    lines += header + [""]
    lines += load_table(runs, start_rss, int(clk_tck))
    lines += ["", "Large entries:", ""]
    lines += bars_table(runs, start_rss, extra, int(clk_tck))
    lines += ["", "req/s, p99 and CPU (user+system time of the server per request): median over "
              "rounds; ratio: median (and range) of per-round req/s over the directory baseline's "
              "at the same connections; RSS at start: after start-up and one answer; peak RSS: highest VmHWM "
              "of a run; RSS left after: highest VmRSS once a run ended. A run starts from what "
              "the one before left, so a 1-connection peak from the second round on includes "
              "what the previous 64-connection run left behind. The ratio compares with the "
              "directory row of the same size.", "", "Archives:", ""]
    for a in archives:
        lines.append(f"- `{a['name']}.zip`: {int(a['entries']):,} entries ({a['method']}), "
                     f"{fmt_size(int(a['bytes']))}, central directory {fmt_size(int(a['cd_bytes']))}")
    if any(errors(r) for r in runs):
        lines.append("")
    return finish(lines, runs, out_md, lambda r: f"c={r['conns']}")


if __name__ == "__main__":
    sys.exit(main())
