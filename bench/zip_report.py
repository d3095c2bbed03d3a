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

BASELINE = "dir-16k"
LABELS = {
    "dir-16k": "16 KiB file from a directory (baseline)",
    "zip-16k-deflated": "16 KiB entry, 2,000-entry deflated archive",
    "zip-16k-stored": "16 KiB entry, 2,000-entry stored archive",
    "zip-8m": "8 MiB entry, deflated",
    "zip-1k-20000": "1 KiB entry, 20,000-entry deflated archive",
}
# Lowest acceptable ratio to the baseline, by (scenario, connections).
BARS = {
    ("zip-16k-deflated", "64"): 0.3,
    ("zip-1k-20000", "1"): 0.05,
    ("zip-1k-20000", "64"): 0.05,
}


def parse(path):
    archives, start_rss, runs = [], {}, []
    for kind, rec in records(path):
        if kind == "ARCHIVE":
            archives.append(rec)
        elif kind == "PROC":
            start_rss[rec["scenario"]] = int(rec["rss_kb"])
        elif kind == "RUN":
            runs.append(rec)
    return archives, start_rss, runs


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
        base = {r["round"]: r for r in runs if r["scenario"] == BASELINE and r["conns"] == conns}
        ratios = [rps(rs[k]) / rps(base[k]) for k in rs if k in base and rps(base[k]) > 0]
        ratio = statistics.median(ratios) if ratios else None
        cells = [LABELS.get(scenario, scenario), conns,
                 f"{statistics.median(rps(r) for r in rs.values()):,.0f}"]
        if scenario == BASELINE:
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
        cells.append(f"{statistics.median(int(r['cpu_ticks']) * 1e6 / clk_tck / max(int(r['requests']), 1) for r in rs.values()):.1f}")
        cells.append(fmt_mib(start_rss[scenario]) if scenario in start_rss else dash)
        cells.append(fmt_mib(max(int(r["hwm_kb"]) for r in rs.values())))
        cells.append(fmt_mib(max(int(r["rss_after_kb"]) for r in rs.values())))
        out.append("| " + " | ".join(str(c) for c in cells) + " |")
    return out


def main():
    results, out_md, clk_tck, *header = sys.argv[1:]
    archives, start_rss, runs = parse(results)
    lines = ["## vondralith serving ZIP entries, against the same file from a directory", ""]
    lines += header + [""]
    lines += load_table(runs, start_rss, int(clk_tck))
    lines += ["", "req/s, p99 and CPU (user+system time of the server per request): median over "
              "rounds; ratio: median (and range) of per-round req/s over the directory baseline's "
              "at the same connections (for the 8 MiB entry it only weighs one request against "
              "another); RSS at start: after start-up and one answer; peak RSS: highest VmHWM "
              "of a run; RSS left after: highest VmRSS once a run ended. A run starts from what "
              "the one before left, so a 1-connection peak from the second round on includes "
              "what the previous 64-connection run left behind.", "", "Archives:", ""]
    for a in archives:
        lines.append(f"- `{a['name']}.zip`: {int(a['entries']):,} entries ({a['method']}), "
                     f"{fmt_size(int(a['bytes']))}, central directory {fmt_size(int(a['cd_bytes']))}")
    if any(errors(r) for r in runs):
        lines.append("")
    return finish(lines, runs, out_md, lambda r: f"c={r['conns']}")


if __name__ == "__main__":
    sys.exit(main())
