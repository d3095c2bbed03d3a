# shellcheck shell=bash
# ZIP scenarios of the bench; run.sh sources this file and calls zip_bench.
#
# vondralith serves entries straight out of archives and, as the baseline, the same
# 16 KiB file out of a directory. Each scenario gets its own vondralith process, so its
# CPU time and peak RSS are its own and not what an earlier scenario left in the heap.
# The archives are generated in the work directory at every run.
#
#   BENCH_ONLY   zip runs only these scenarios; range, small and startup none of them
#                (default: everything)

# CONNS, ROUNDS, DURATION, WORK, BINARY and the helpers come from run.sh.
# shellcheck disable=SC2153
ONLY=${BENCH_ONLY:-all}
[[ $ONLY == all || $ONLY == zip || $ONLY == range || $ONLY == small || $ONLY == startup ||
   $ONLY == counts || $ONLY == large ]] ||
  die "BENCH_ONLY must be all, zip, range, small, large, startup or counts"

ZIP_NAMES=() ZIP_RC=0
declare -A ZIP_PID=() ZIP_PORT=() ZIP_PATH=() ZIP_SOURCE=()

# shellcheck disable=SC2317
zip_cleanup() { # stops every vondralith that zip_bench started
  local name
  for name in "${!ZIP_PID[@]}"; do stop_pid "${ZIP_PID[$name]}" INT; done
}

zip_start() { # NAME ROOT: starts a vondralith serving ROOT at "/" for scenario NAME
  local name=$1 root=$2 port
  port=$(free_port)
  # An empty configuration home keeps the user's own locations out of the run.
  (cd "$WORK/home" && HOME=$WORK/home XDG_CONFIG_HOME=$WORK/zip/xdg exec taskset -c "$SERVER_CPUS" "$BINARY" -d "$root" -p "$port") \
    2>"$WORK/zip/$name.log" &
  ZIP_PID[$name]=$!
  ZIP_PORT[$name]=$port
  wait_port "$port" "${ZIP_PID[$name]}" "vondralith ($name)"
}

zip_alive() { # NAME
  kill -0 "${ZIP_PID[$1]}" 2>/dev/null && return 0
  tail -n 20 "$WORK/zip/$1.log" >&2
  die "vondralith ($1) died"
}

zip_rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; } # PID

zip_load() { # ROUND NAME CONNS
  local round=$1 name=$2 conns=$3 pid=${ZIP_PID[$2]}
  local threads=$((conns < 2 ? 1 : 2)) out=$WORK/zip/wrk.out
  reset_peak "$pid"
  local rss t0 t1
  rss=$(zip_rss_kb "$pid")
  t0=$(cpu_ticks "$pid")
  run_child "${ON_CLIENTS[@]}" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --timeout 10s -s "$BENCH_DIR/wrk_summary.lua" \
    "http://127.0.0.1:${ZIP_PORT[$name]}${ZIP_PATH[$name]}" >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed"; }
  t1=$(cpu_ticks "$pid")
  zip_alive "$name"
  local line
  line=$(grep '^WRK ' "$out") || { cat "$out" >&2; die "wrk printed no summary"; }
  echo "RUN round=$round scenario=$name conns=$conns server=vondralith cpu_ticks=$((t1 - t0))" \
    "rss_kb=$rss hwm_kb=$(peak_kb "$pid") rss_after_kb=$(zip_rss_kb "$pid") ${line#WRK }" >>"$ZIP_RESULTS"
  local req=${line#*requests=}
  say "zip round $round/$ROUNDS  $name c=$conns: ${req%% *} requests"
}

# The memory and latency rows of the 256 MiB entry, against one vondralith that serves
# the site at "/" and the archive at "/huge/": clients that request the entry and never
# read, then the latency of a 1 KiB file while clients fetch the entry in a loop.
zip_large_rows() {
  local root path site small port pid conf=$WORK/zip/xdg-large/tarvo/Vondralith
  read -r root path site small < <(grep '^LARGE ' "$WORK/zip/manifest.txt" |
    sed 's/^LARGE root=\([^ ]*\) path=\([^ ]*\) site=\([^ ]*\) small=\([^ ]*\)$/\1 \2 \3 \4/')
  [[ -n $root ]] || die "the ZIP content generator named no large archive"
  mkdir -p "$conf"
  printf '[site]\npath=/\nroot=%s\n[huge]\npath=/huge/\nroot=%s\n' "$site" "$root" >"$conf/bench.ini"
  port=$(free_port)
  (cd "$WORK/home" && HOME=$WORK/home XDG_CONFIG_HOME=$WORK/zip/xdg-large exec taskset -c "$SERVER_CPUS" "$BINARY" -p "$port") \
    2>"$WORK/zip/large.log" &
  pid=$!
  ZIP_PID[large]=$pid
  wait_port "$port" "$pid" "vondralith (large)"
  local size
  size=$(curl -sS --max-time 120 -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/huge$path") ||
    die "vondralith (large): GET /huge$path failed"
  ((size == 256 << 20)) || die "vondralith (large): GET /huge$path answered $size bytes"
  say "large rows: 8 clients that never read"
  python3 "$BENCH_DIR/large_clients.py" stall "$port" "/huge$path" 8 "$pid" 120 >>"$ZIP_RESULTS" ||
    die "the stalled clients failed"
  kill -0 "$pid" 2>/dev/null || die "vondralith (large) died"
  say "large rows: a small file beside 4 clients fetching the large entry"
  local seconds=$((DURATION * 2)) out=$WORK/zip/wrk-large.out
  "${ON_CLIENTS[@]}" python3 "$BENCH_DIR/large_clients.py" fetch "$port" "/huge$path" 4 $((seconds + 3)) >"$WORK/zip/fetch.out" &
  local fetcher=$!
  sleep 2
  run_child "${ON_CLIENTS[@]}" wrk -t2 -c8 -d"${seconds}s" --timeout 10s -s "$BENCH_DIR/wrk_summary.lua" \
    "http://127.0.0.1:$port$small" >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed"; }
  wait "$fetcher" || die "the fetching clients failed"
  cat "$WORK/zip/fetch.out" >>"$ZIP_RESULTS"
  local line
  line=$(grep '^WRK ' "$out") || { cat "$out" >&2; die "wrk printed no summary"; }
  echo "LATENCY ${line#WRK }" >>"$ZIP_RESULTS"
}

# Generates the archives, checks every answer byte for byte, runs the interleaved rounds
# and writes the ZIP table to stdout and bench/out/last-zip.md. Sets ZIP_RC to 2 when a
# load run got an answer other than 2xx/3xx, else to 0; it returns no status, since a
# function called in a condition would run without errexit.
zip_bench() {
  mkdir -p "$WORK/zip/xdg" "$WORK/home"
  ZIP_RESULTS=$WORK/zip/results.txt
  say "generating the ZIP archives"
  python3 "$BENCH_DIR/zip_content.py" "$WORK/zip" >"$WORK/zip/manifest.txt" ||
    die "cannot generate the ZIP archives"
  grep '^ARCHIVE ' "$WORK/zip/manifest.txt" >"$ZIP_RESULTS"

  local field name path
  local -a fields
  local -A f
  while read -ra fields; do
    f=()
    for field in "${fields[@]:1}"; do f[${field%%=*}]=${field#*=}; done
    name=${f[name]}
    ZIP_NAMES+=("$name")
    ZIP_PATH[$name]=${f[path]}
    ZIP_SOURCE[$name]=${f[source]}
    zip_start "$name" "${f[root]}"
  done < <(grep '^SCENARIO ' "$WORK/zip/manifest.txt")
  ((${#ZIP_NAMES[@]})) || die "the ZIP content generator named no scenario"

  local body=$WORK/zip/answer.body code
  for name in "${ZIP_NAMES[@]}"; do
    path=${ZIP_PATH[$name]}
    code=$(curl -sS --max-time 30 -o "$body" -w '%{http_code}' "http://127.0.0.1:${ZIP_PORT[$name]}$path") ||
      die "vondralith ($name): GET $path failed"
    [[ $code == 200 ]] || die "vondralith ($name): GET $path answered $code"
    cmp -s "$body" "${ZIP_SOURCE[$name]}" || die "vondralith ($name): GET $path answered a body that differs from the file"
  done
  say "ZIP answers checked: every entry byte for byte"
  for name in "${ZIP_NAMES[@]}"; do
    echo "PROC scenario=$name rss_kb=$(zip_rss_kb "${ZIP_PID[$name]}")" >>"$ZIP_RESULTS"
  done
  python3 "$BENCH_DIR/inflate_time.py" "$WORK/zip/big-8m.zip" data/big.html zip-8m >>"$ZIP_RESULTS" ||
    die "cannot time libdeflate"

  local load_before round conns
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  say "warming up the ZIP servers"
  for name in "${ZIP_NAMES[@]}"; do
    [[ $name == *8m* ]] || zip_load 0 "$name" 64
  done
  sed -i '/ round=0 /d' "$ZIP_RESULTS"

  for round in $(seq "$ROUNDS"); do
    for name in "${ZIP_NAMES[@]}"; do
      for conns in "${CONNS[@]}"; do zip_load "$round" "$name" "$conns"; done
    done
  done

  zip_large_rows

  mkdir -p "$BENCH_DIR/out"
  local wrk_version header
  wrk_version=$(wrk -v 2>&1 | awk 'NR == 1 { print $2 }') || true
  header="$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, Linux $(uname -r), wrk $wrk_version;"
  header+=" $ROUNDS interleaved rounds of ${DURATION} s runs, one vondralith process per scenario,"
  header+=" wrk keep-alive with 2 threads (1 for a single connection); $(server_placement);"
  header+=" load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
  cp "$ZIP_RESULTS" "$BENCH_DIR/out/last-zip-raw.txt"
  ZIP_RC=0
  python3 "$BENCH_DIR/zip_report.py" "$ZIP_RESULTS" "$BENCH_DIR/out/last-zip.md" "$(getconf CLK_TCK)" "$header" ||
    ZIP_RC=$?
  zip_cleanup
  ZIP_PID=()
  ((ZIP_RC == 0)) || say "some ZIP answers under load were not 2xx/3xx"
}
