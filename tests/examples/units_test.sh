#!/usr/bin/env bash
# Checks the example systemd units of doc/examples ($1) with systemd-analyze verify, their
# ExecStart pointed at the built binary ($2): any complaint, even a warning, fails. Exits
# 77 (skipped) where systemd-analyze is missing.
set -u
examples=$1 binary=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing"; exit 77; }

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/run"
failures=0
for unit in vondralith.service vondralith-user.service; do
    mode=--system
    [[ $unit == *-user.service ]] && mode=--user
    grep -q '^ExecStart=/usr/bin/vondralith\b' "$examples/$unit" || {
        echo "$unit: no ExecStart of /usr/bin/vondralith"; failures=$((failures + 1)); }
    sed "s|/usr/bin/vondralith|$binary|" "$examples/$unit" >"$scratch/$unit"
    out=$(cd "$scratch" && XDG_RUNTIME_DIR="$scratch/run" timeout 30 \
        systemd-analyze verify "$mode" --man=no "./$unit" 2>&1)
    status=$?
    if ((status != 0)) || [[ -n $out ]]; then
        echo "$unit: systemd-analyze verify $mode exited $status: $out"
        failures=$((failures + 1))
    fi
done
exit $((failures > 0))
