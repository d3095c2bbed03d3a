#!/usr/bin/env python3
"""Draws the requests per second of each load scenario, vondralith beside its peers, as an SVG
chart with gnuplot, from the RUN lines that run.sh collected.

Usage: chart.py RESULTS_FILE OUT_SVG [title]
The bars are the medians over the rounds, as in the Markdown table, on a logarithmic
scale: the scenarios span three orders of magnitude.
"""
import os
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keeps a __pycache__ of report.py out of the tree
from report import SERVERS, records, rps  # noqa: E402

COLOURS = {"nginx": "#9e9e9e", "lighttpd": "#e0a030", "vondralith": "#1f6fb4"}


def medians(path):
    """Returns [(label, {server: median req/s})] in the order of the first rounds' runs."""
    by_key = {}
    for kind, rec in records(path):
        if kind == "RUN":
            key = (rec["scenario"], rec["conns"])
            by_key.setdefault(key, {}).setdefault(rec["server"], []).append(rps(rec))
    return [(f"{scenario} ×{conns}", {s: statistics.median(v) for s, v in servers.items()})
            for (scenario, conns), servers in by_key.items()]


def script(data, out_svg, title):
    plots = ", ".join(
        f"'{data}' using {i + 2}:xtic(1) title '{s}' linecolor rgb '{COLOURS[s]}'"
        for i, s in enumerate(SERVERS))
    return f"""
set terminal svg size 1000,520 dynamic enhanced font 'sans,12' background rgb 'white'
set output '{out_svg}'
set title '{title}'
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set yrange [10:*]
set format y '%.0s%c'
set ylabel 'requests/s, median of the rounds (log scale)'
set xlabel 'scenario × connections'
set xtics rotate by -35 left nomirror
set bmargin 6
set grid ytics
set key outside top center horizontal
plot {plots}
"""


def main():
    results, out_svg, *title = sys.argv[1:]
    rows = medians(results)
    if not rows:
        sys.exit(f"chart.py: no RUN lines in {results}")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "rps.dat")
        with open(data, "w", encoding="utf-8") as f:
            for label, by_server in rows:
                cells = " ".join(f"{by_server[s]:.0f}" if s in by_server else "NaN" for s in SERVERS)
                f.write(f'"{label}" {cells}\n')
        gp = script(data, out_svg, " ".join(title) or "vondralith vs nginx and lighttpd on loopback")
        subprocess.run(["gnuplot"], input=gp, text=True, check=True)


if __name__ == "__main__":
    main()
