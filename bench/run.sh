#!/usr/bin/env bash
# Compares vondralith with nginx and lighttpd on loopback, prints a Markdown table and
# draws its requests per second as a chart (bench/out/last.md and last.svg).
#
# Usage: bench/run.sh BINARY
#   BENCH_DURATION  seconds of each wrk run (default 5)
#   BENCH_ROUNDS    interleaved rounds (default 3)
#   BENCH_IDLE      idle keep-alive connections to hold (default 10000, 0 skips)
#   BENCH_ONLY      zip runs only the ZIP scenarios of zip.sh, range only the range
#                   scenarios, small only the 1 KiB and 16 KiB files, large only the
#                   256 KiB and 8 MiB files, startup only the start-up row, counts only the
#                   instructions and system calls per request (default: everything)
#   BENCH_STARTS    timed starts of each server for the start-up row (default 15)
#   BENCH_NOPUSH    nginx tcp_nopush, on or off (default off, nginx's own default)
#   BENCH_SERVER_CPUS  CPUs every server runs on, a taskset list (default: the first two
#                   this process may use when it may use at least 4, else all of them)
#   BENCH_WRK_CPUS  CPUs wrk and the other clients run on (default: the two after the
#                   servers' when there are at least 4, else the servers' own)
#   BENCH_WORKERS   event loops or worker processes of each server (default: as many as
#                   the servers have CPUs)
#   BENCH_COUNTS    1 adds the table of instructions and system calls per request, from
#                   callgrind and strace (default 1; 0 skips it)
#
# Exits non-zero only when something failed to run or a server answered wrongly;
# how the two servers compare never decides the exit status.
set -euo pipefail

die() { echo "bench: $*" >&2; exit 1; }
say() { echo "bench: $*" >&2; }

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
DURATION=${BENCH_DURATION:-5}
ROUNDS=${BENCH_ROUNDS:-3}
IDLE=${BENCH_IDLE:-10000}
NOPUSH=${BENCH_NOPUSH:-off}
[[ $NOPUSH == on || $NOPUSH == off ]] || die "BENCH_NOPUSH must be on or off"
STARTS=${BENCH_STARTS:-15}
[[ $DURATION =~ ^[1-9][0-9]*$ && $ROUNDS =~ ^[1-9][0-9]*$ && $STARTS =~ ^[1-9][0-9]*$ &&
   $IDLE =~ ^[0-9]+$ ]] ||
  die "BENCH_DURATION, BENCH_ROUNDS and BENCH_STARTS must be positive integers, BENCH_IDLE a count"
SCENARIOS=("1k:/1k.html" "16k:/16k.html" "256k:/256k.bin" "8m:/8m.bin" "listing:/list/"
           "range:/256k.bin" "4ranges:/256k.bin")
# Request headers of the scenarios that send one.
declare -A SCENARIO_HEADER=(
  [range]="Range: bytes=100-16483"
  [4ranges]="Range: bytes=0-4095,16384-32767,100000-116383,200000-262143"
)
CONNS=(1 64)
# Checks BENCH_ONLY and defines zip_bench.
# shellcheck source-path=SCRIPTDIR source=zip.sh
source "$BENCH_DIR/zip.sh"

[[ $# -eq 1 ]] || die "usage: $0 BINARY"
[[ -x $1 && -f $1 ]] || die "not an executable file: $1"
BINARY=$(realpath "$1")

# The servers run on CPUs of their own and the clients on others, as a server is deployed;
# on a machine of fewer than 4 CPUs they share them. Every server gets as many loops or
# worker processes as it has CPUs: vondralith starts one loop per CPU it may use.
cpu_list() { # FIRST COUNT: COUNT CPUs of this process's affinity from the FIRST-th on
  python3 -c 'import os, sys
cpus = sorted(os.sched_getaffinity(0))[int(sys.argv[1]):][:int(sys.argv[2])]
print(",".join(map(str, cpus)))' "$1" "$2"
}
cpu_count() { # LIST: the CPUs a taskset list names
  python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$1"
}
ALL_CPUS=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
if ((ALL_CPUS >= 4)); then
  SERVER_CPUS=${BENCH_SERVER_CPUS:-$(cpu_list 0 2)}
  WRK_CPUS=${BENCH_WRK_CPUS:-$(cpu_list 2 2)}
else
  SERVER_CPUS=${BENCH_SERVER_CPUS:-$(cpu_list 0 "$ALL_CPUS")}
  WRK_CPUS=${BENCH_WRK_CPUS:-$SERVER_CPUS}
fi
[[ $SERVER_CPUS =~ ^[0-9,-]+$ && $WRK_CPUS =~ ^[0-9,-]+$ ]] ||
  die "BENCH_SERVER_CPUS and BENCH_WRK_CPUS must be CPU lists such as 2,3 or 4-7"
WORKERS=${BENCH_WORKERS:-$(cpu_count "$SERVER_CPUS")}
[[ $WORKERS =~ ^[1-9][0-9]*$ ]] || die "BENCH_WORKERS must be a positive count"
COUNTS=${BENCH_COUNTS:-1}
[[ $COUNTS == 0 || $COUNTS == 1 ]] || die "BENCH_COUNTS must be 0 or 1"
SERVER_CPU=${SERVER_CPUS%%[,-]*}  # the one CPU of the one-loop counts
# Command prefixes, not functions: a function run in the background is a subshell, and the
# server's process would be its child rather than the job itself.
ON_SERVERS=(taskset -c "$SERVER_CPUS")
ON_CLIENTS=(taskset -c "$WRK_CPUS")
server_placement() { # where the servers and clients ran, for the tables' headers
  local where="servers on CPUs $SERVER_CPUS of their own, clients (wrk) on CPUs $WRK_CPUS"
  [[ $SERVER_CPUS != "$WRK_CPUS" ]] || where="servers and clients (wrk) on the same CPUs $SERVER_CPUS"
  echo "$where; vondralith $WORKERS event loops, nginx $WORKERS workers, lighttpd $WORKERS workers"
}
say "$(server_placement)"

# --- tools -------------------------------------------------------------------

apt() { # ARGS...: apt-get as root, through sudo when needed
  local cmd=(env DEBIAN_FRONTEND=noninteractive apt-get -qq "$@")
  [[ $(id -u) -eq 0 ]] || cmd=(sudo "${cmd[@]}")
  "${cmd[@]}"
}

install_tools() {
  local missing=()
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
  command -v lighttpd >/dev/null || [[ -x /usr/sbin/lighttpd ]] || missing+=(lighttpd)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v curl >/dev/null || missing+=(curl)
  command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
  if ((COUNTS)); then
    command -v valgrind >/dev/null || missing+=(valgrind)
    command -v strace >/dev/null || missing+=(strace)
  fi
  ((${#missing[@]})) || return 0
  say "installing ${missing[*]}"
  apt update
  for tool in "${missing[@]}"; do
    if [[ $tool == nginx ]]; then
      apt install -y nginx-light || apt install -y nginx || die "cannot install nginx"
    else
      apt install -y "$tool" || die "cannot install $tool"
    fi
  done
}
install_tools
NGINX_BIN=$(command -v nginx || echo /usr/sbin/nginx)
LIGHTTPD_BIN=$(command -v lighttpd || echo /usr/sbin/lighttpd)

# Both servers and the idle opener each need about 10,000 descriptors; the
# container may cap the hard limit below 65536, so take what is allowed.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
NOFILE=$(ulimit -n)
if ((IDLE > 0 && NOFILE < IDLE + 100)); then
  say "open-file limit is $NOFILE; holding $((NOFILE - 100)) idle connections instead of $IDLE"
  IDLE=$((NOFILE - 100))
fi

# --- processes and cleanup ---------------------------------------------------

WORK=$(mktemp -d /tmp/vondralith-bench.XXXXXX)
VPID="" NPID="" LPID="" NWORKERS="" CHILD=""

# Functions below run from the traps, which shellcheck does not follow.
# shellcheck disable=SC2317
stop_pid() { # PID SIGNAL: signals PID and waits up to 5 s before killing it
  local pid=$1 sig=$2
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317
cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  stop_pid "$CHILD" TERM
  stop_pid "$VPID" INT
  stop_pid "$NPID" TERM
  stop_pid "$LPID" TERM
  zip_cleanup
  # A worker left behind by a killed master; the name test guards against a
  # reused PID.
  for pid in $NWORKERS; do
    grep -qs '^nginx: worker' "/proc/$pid/cmdline" && kill -KILL "$pid"
  done
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in the background and waits for it, so a signal to this
# script reaches the trap at once instead of after the command.
run_child() {
  "$@" &
  CHILD=$!
  local rc=0
  wait "$CHILD" || rc=$?
  CHILD=""
  return "$rc"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() { # PORT PID NAME
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || die "$3 exited during start-up"
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  die "$3 does not accept connections on port $1"
}

cpu_ticks() { # PID...: user+system clock ticks, summed
  local sum=0 pid f
  for pid in "$@"; do
    read -ra f <<<"$(sed 's/.*) //' "/proc/$pid/stat")"
    sum=$((sum + f[11] + f[12]))
  done
  echo "$sum"
}

peak_kb() { # PID...: VmHWM in KiB, summed
  local sum=0 pid
  for pid in "$@"; do
    sum=$((sum + $(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status")))
  done
  echo "$sum"
}

reset_peak() { local pid; for pid in "$@"; do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true; done; }

if [[ $ONLY == zip ]]; then
  zip_bench
  exit "$ZIP_RC"
fi

# --- content -----------------------------------------------------------------

CONTENT=$WORK/content
mkdir -p "$CONTENT/list" "$WORK/home"
chmod 755 "$WORK" "$CONTENT" "$CONTENT/list"
text_file() { head -c "$2" /dev/urandom | base64 -w 76 >"$1"; truncate -s "$2" "$1"; }
text_file "$CONTENT/1k.html" 1024
# No server has a type for this extension: the first request for it makes vondralith read
# the system's type lists, as a first request for any file with an extension does.
text_file "$CONTENT/1k.unknownext" 1024
text_file "$CONTENT/16k.html" 16384
head -c 262144 /dev/urandom >"$CONTENT/256k.bin"
head -c 8388608 /dev/urandom >"$CONTENT/8m.bin"
for i in $(seq -w 0 999); do : >"$CONTENT/list/entry-$i.txt"; done
chmod 644 "$CONTENT"/*.* "$CONTENT"/list/*

# --- configurations ----------------------------------------------------------

nginx_conf() { # DIR PORT [WORKERS]: writes DIR/nginx.conf, serving the content on 127.0.0.1:PORT
  local dir=$1 port=$2 workers=${3:-$WORKERS}
  mkdir -p "$dir"
  # One worker is the only process, so that one process does all the work.
  cat >"$dir/nginx.conf" <<EOF
daemon off;
$( ((workers > 1)) || echo "master_process off;")
worker_processes $workers;
worker_rlimit_nofile $NOFILE;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $((NOFILE / 2)); }
http {
  types { text/html html; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush $NOPUSH;
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $CONTENT;
    location /list/ { autoindex on; }
  }
}
EOF
}

# lighttpd as it comes, with as many worker processes as nginx has (one process, one
# event loop, for one); only the keep-alive limits are lifted, as for nginx.
lighttpd_conf() { # DIR PORT [WORKERS]: writes DIR/lighttpd.conf, serving the content on 127.0.0.1:PORT
  local dir=$1 port=$2 workers=${3:-$WORKERS}
  mkdir -p "$dir"
  cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$CONTENT"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.max-fds = $NOFILE
server.max-connections = $((NOFILE / 2))
server.max-keep-alive-requests = 10000000
server.max-keep-alive-idle = 600
server.modules += ( "mod_dirlisting" )
\$HTTP["url"] =~ "^/list/" { dir-listing.activate = "enable" }
mimetype.assign = ( ".html" => "text/html" )
EOF
  # Its first process signals its whole process group as it stops the workers: it runs in
  # a session of its own (setsid), not in this script's.
  if ((workers > 1)); then echo "server.max-worker = $workers" >>"$dir/lighttpd.conf"; fi
}

SERVERS=(nginx lighttpd vondralith)
RESULTS=$WORK/results.txt
: >"$RESULTS"

# --- start-up ----------------------------------------------------------------

# Starts each server, with the configuration it has under load (lighttpd in one process),
# on a port of its own, and times it from its exec to the last byte of its first answer, a
# GET of the 1 KiB file with an unknown extension. The rounds interleave the servers; the table takes the median of
# every start. No other server runs meanwhile.
startup_bench() {
  local per_round=$(((STARTS + ROUNDS - 1) / ROUNDS)) round server port line
  local out=$WORK/startup/out dir=$WORK/startup
  local -a cmd
  for round in $(seq "$ROUNDS"); do
    for server in "${SERVERS[@]}"; do
      port=$(free_port)
      case $server in
        nginx)
          nginx_conf "$dir/nginx" "$port"
          cmd=(--signal TERM --log "$dir/nginx/stderr.log" --
               taskset -c "$SERVER_CPUS" "$NGINX_BIN" -p "$dir/nginx" -e "$dir/nginx/error.log" -c "$dir/nginx/nginx.conf") ;;
        lighttpd)
          # One process: with workers, a connection that comes while the first process
          # starts them is closed unanswered, which no start-up run can take.
          lighttpd_conf "$dir/lighttpd" "$port" 1
          cmd=(--signal TERM --log "$dir/lighttpd/stderr.log" --
               setsid taskset -c "$SERVER_CPUS" "$LIGHTTPD_BIN" -D -f "$dir/lighttpd/lighttpd.conf") ;;
        vondralith)
          cmd=(--signal INT --log "$dir/vondralith.log" --cwd "$WORK/home" --env "HOME=$WORK/home" --
               taskset -c "$SERVER_CPUS" "$BINARY" -d "$CONTENT" -p "$port") ;;
      esac
      run_child "${ON_CLIENTS[@]}" python3 "$BENCH_DIR/startup.py" --name "$server" --port "$port" \
        --path /1k.unknownext --size 1024 --runs "$per_round" "${cmd[@]}" >"$out" ||
        { cat "$out" >&2; die "$server: a start-up run failed"; }
      line=$(grep '^STARTUP ' "$out") || die "$server: the start-up runs printed no summary"
      echo "STARTUP round=$round ${line#STARTUP }" >>"$RESULTS"
      line=${line#*median_us=}
      say "round $round/$ROUNDS  start-up  $server: ${line%% *} µs to the first answer"
    done
  done
}

if [[ $ONLY == all || $ONLY == startup ]]; then
  mkdir -p "$WORK/startup"
  startup_bench
fi
# --- counts ------------------------------------------------------------------

# Instructions (callgrind) and system calls (strace) per request of each server on one
# event loop and one CPU: 3,000 keep-alive requests for the 1 KiB file after a warm-up,
# with Host alone and with a browser's eight fields, in two ways: one after the other on
# one connection, each sent once the server has gone back to wait (every request waits
# for the loop's event), and on COUNTS_CONNS connections at once (the loop always has
# sockets ready and its waits are shared out). No other server runs meanwhile; the load
# on the machine moves none of these counts.
COUNTS_CONNS=64
counts_bench() {
  local server port mode conns fields out=$WORK/counts.out dir=$WORK/counts
  local -a cmd flags
  for server in "${SERVERS[@]}"; do
    for mode in {callgrind:host,callgrind:browser,strace:host}:{1,$COUNTS_CONNS}; do
      port=$(free_port)
      case $server in
        nginx)
          nginx_conf "$dir/nginx" "$port" 1
          cmd=(--signal TERM -- "$NGINX_BIN" -p "$dir/nginx"
               -e "$dir/nginx/error.log" -c "$dir/nginx/nginx.conf") ;;
        lighttpd)
          lighttpd_conf "$dir/lighttpd" "$port" 1
          cmd=(--signal TERM -- "$LIGHTTPD_BIN" -D -f "$dir/lighttpd/lighttpd.conf") ;;
        vondralith)
          cmd=(--signal INT --cwd "$WORK/home" --env "HOME=$WORK/home" --
               "$BINARY" -d "$CONTENT" -p "$port") ;;
      esac
      conns=${mode##*:}
      mode=${mode%:*}
      fields=${mode#*:}
      flags=(--mode "${mode%%:*}" --conns "$conns")
      [[ $fields == browser ]] && flags+=(--browser)
      run_child "${ON_CLIENTS[@]}" python3 "$BENCH_DIR/counts.py" --name "$server" --port "$port" \
        --path /1k.html --cpu "$SERVER_CPU" "${flags[@]}" "${cmd[@]}" >"$out" 2>&1 ||
        { cat "$out" >&2; die "$server: counting $mode on $conns connections failed"; }
      line=$(grep '^COUNTS ' "$out") || { cat "$out" >&2; die "$server: counting $mode on $conns connections printed nothing"; }
      echo "${line} fields=$fields" >>"$RESULTS"
      say "counts  $server $mode, connections $conns: ${line#*per_request=}"
    done
  done
}
if [[ $ONLY == counts ]]; then
  mkdir -p "$WORK/counts" "$BENCH_DIR/out"
  counts_bench
  python3 "$BENCH_DIR/report.py" "$RESULTS" "$BENCH_DIR/out/last.md" "$(getconf CLK_TCK)" \
    "$(date -u '+%Y-%m-%d %H:%M UTC'), $ALL_CPUS CPUs, Linux $(uname -r); $(server_placement)."
  exit $?
fi

if [[ $ONLY == startup ]]; then
  mkdir -p "$BENCH_DIR/out"
  python3 "$BENCH_DIR/report.py" "$RESULTS" "$BENCH_DIR/out/last.md" "$(getconf CLK_TCK)" \
    "$(date -u '+%Y-%m-%d %H:%M UTC'), $ALL_CPUS CPUs, Linux $(uname -r); $(server_placement);" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)."
  exit $?
fi

# --- servers -----------------------------------------------------------------

NPORT=$(free_port)
nginx_conf "$WORK/nginx" "$NPORT"
"${ON_SERVERS[@]}" "$NGINX_BIN" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" \
  2>"$WORK/nginx/stderr.log" &
NPID=$!
wait_port "$NPORT" "$NPID" nginx
for _ in $(seq 50); do
  NWORKERS=$(pgrep -P "$NPID" | tr '\n' ' ')
  [[ $(wc -w <<<"$NWORKERS") -ge $WORKERS ]] && break
  sleep 0.1
done
[[ $(wc -w <<<"$NWORKERS") -ge $WORKERS ]] || die "nginx did not start its $WORKERS workers"
read -ra NWORKER_PIDS <<<"$NWORKERS"

LPORT=$(free_port)
lighttpd_conf "$WORK/lighttpd" "$LPORT"
"${ON_SERVERS[@]}" setsid "$LIGHTTPD_BIN" -D -f "$WORK/lighttpd/lighttpd.conf" 2>"$WORK/lighttpd/stderr.log" &
LPID=$!
wait_port "$LPORT" "$LPID" lighttpd
# With more than one worker the first process only watches its workers, which serve.
LWORKER_PIDS=("$LPID")
if ((WORKERS > 1)); then
  for _ in $(seq 50); do
    read -ra LWORKER_PIDS <<<"$(pgrep -P "$LPID" | tr '\n' ' ')"
    ((${#LWORKER_PIDS[@]} >= WORKERS)) && break
    sleep 0.1
  done
  ((${#LWORKER_PIDS[@]} >= WORKERS)) || die "lighttpd did not start its $WORKERS workers"
fi

VPORT=$(free_port)
(cd "$WORK/home" && HOME=$WORK/home exec taskset -c "$SERVER_CPUS" "$BINARY" -d "$CONTENT" -p "$VPORT") \
  2>"$WORK/vondralith.log" &
VPID=$!
wait_port "$VPORT" "$VPID" vondralith

server_pids() {
  case $1 in nginx) echo "${NWORKER_PIDS[*]}" ;; lighttpd) echo "${LWORKER_PIDS[*]}" ;; *) echo "$VPID" ;; esac
}
server_port() {
  case $1 in nginx) echo "$NPORT" ;; lighttpd) echo "$LPORT" ;; *) echo "$VPORT" ;; esac
}
alive() { kill -0 "$VPID" 2>/dev/null || { tail -n 20 "$WORK/vondralith.log" >&2; die "vondralith died"; }; }

# --- answers -----------------------------------------------------------------

for entry in "${SCENARIOS[@]}"; do
  name=${entry%%:*} path=${entry#*:} header=${SCENARIO_HEADER[${entry%%:*}]:-}
  for server in "${SERVERS[@]}"; do
    body=$WORK/answer.body
    code=$(curl -sS --max-time 30 ${header:+-H "$header"} -o "$body" -w '%{http_code}' \
      "http://127.0.0.1:$(server_port $server)$path") || die "$server: GET $path failed"
    if [[ $name == range ]]; then
      [[ $code == 206 ]] || die "$server: GET $path with a range answered $code"
      cmp -s "$body" <(tail -c +101 "$CONTENT$path" | head -c 16384) ||
        die "$server: GET $path answered a range that differs from the file's bytes"
    elif [[ $name == 4ranges ]]; then
      [[ $code == 206 ]] || die "$server: GET $path with four ranges answered $code"
      [[ $(grep -ac '^Content-Range: bytes ' "$body") == 4 ]] ||
        die "$server: GET $path with four ranges answered other than four parts"
    elif [[ $code != 200 ]]; then
      die "$server: GET $path answered $code"
    elif [[ $name == listing ]]; then
      [[ -s $body ]] || die "$server: GET $path answered an empty listing"
    else
      cmp -s "$body" "$CONTENT$path" || die "$server: GET $path answered a body that differs from the file"
    fi
  done
done
say "answers checked: every file and range byte for byte, four parts, the listing 200 and non-empty"

# --- load --------------------------------------------------------------------

load() { # ROUND NAME PATH CONNS SERVER
  local round=$1 name=$2 path=$3 conns=$4 server=$5
  local -a pids
  read -ra pids <<<"$(server_pids "$server")"
  # wrk needs at least one connection per thread.
  local threads=$((conns < 2 ? 1 : 2)) out=$WORK/wrk.out
  reset_peak "${pids[@]}"
  local t0 t1
  t0=$(cpu_ticks "${pids[@]}")
  local header=${SCENARIO_HEADER[$name]:-}
  run_child "${ON_CLIENTS[@]}" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --timeout 10s -s "$BENCH_DIR/wrk_summary.lua" \
    ${header:+-H "$header"} "http://127.0.0.1:$(server_port "$server")$path" >"$out" 2>&1 ||
    { cat "$out" >&2; die "wrk failed"; }
  t1=$(cpu_ticks "${pids[@]}")
  alive
  local line
  line=$(grep '^WRK ' "$out") || { cat "$out" >&2; die "wrk printed no summary"; }
  echo "RUN round=$round scenario=$name conns=$conns server=$server cpu_ticks=$((t1 - t0))" \
    "hwm_kb=$(peak_kb "${pids[@]}") ${line#WRK }" >>"$RESULTS"
  local req=${line#*requests=}
  say "round $round/$ROUNDS  $name c=$conns  $server: ${req%% *} requests"
}

# Other work on the machine skews every number; the report shows how busy it was.
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
say "warming up"
for server in "${SERVERS[@]}"; do load 0 warmup /1k.html 64 "$server"; done
sed -i '/ round=0 /d' "$RESULTS"

for round in $(seq "$ROUNDS"); do
  for entry in "${SCENARIOS[@]}"; do
    # Range requests are measured under load only.
    [[ $ONLY == range && -z ${SCENARIO_HEADER[${entry%%:*}]:-} ]] && continue
    [[ $ONLY == small && ${entry%%:*} != 1k && ${entry%%:*} != 16k ]] && continue
    [[ $ONLY == large && ${entry%%:*} != 256k && ${entry%%:*} != 8m ]] && continue
    for conns in "${CONNS[@]}"; do
      [[ -n ${SCENARIO_HEADER[${entry%%:*}]:-} && $conns != 64 ]] && continue
      for server in "${SERVERS[@]}"; do
        load "$round" "${entry%%:*}" "${entry#*:}" "$conns" "$server"
      done
    done
  done
done

if ((COUNTS)) && [[ $ONLY == all ]]; then
  mkdir -p "$WORK/counts"
  counts_bench
fi

# --- idle connections --------------------------------------------------------

idle_failed=0
if ((IDLE > 0)) && [[ $ONLY == all ]]; then
  for server in vondralith nginx; do
    say "holding $IDLE idle connections on $server"
    out=$WORK/idle.out
    idle_pids=$(server_pids "$server")
    run_child "${ON_CLIENTS[@]}" python3 "$BENCH_DIR/idle_conns.py" --port "$(server_port "$server")" --count "$IDLE" \
      --pids "${idle_pids// /,}" >"$out" || idle_failed=1
    alive
    line=$(grep '^IDLE ' "$out") || die "idle opener printed no summary"
    echo "IDLE server=$server ${line#IDLE }" >>"$RESULTS"
  done
fi

# --- report ------------------------------------------------------------------

mkdir -p "$BENCH_DIR/out"
# wrk -v exits with status 1 after printing its version.
nginx_version=$("$NGINX_BIN" -v 2>&1 | sed 's/.*: //') || true
wrk_version=$(wrk -v 2>&1 | awk 'NR == 1 { print $2 }') || true
lighttpd_version=$("$LIGHTTPD_BIN" -v 2>&1 | awk 'NR == 1 { print $1 }') || true
header="$(date -u '+%Y-%m-%d %H:%M UTC'), $ALL_CPUS CPUs, Linux $(uname -r), $nginx_version (tcp_nopush $NOPUSH), $lighttpd_version,"
header+=" wrk $wrk_version; $ROUNDS interleaved rounds of ${DURATION} s runs,"
header+=" wrk keep-alive with 2 threads (1 for a single connection);"
header+=" $(server_placement);"
header+=" load average before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg)."
rc=0
cp "$RESULTS" "$BENCH_DIR/out/last-raw.txt"
python3 "$BENCH_DIR/report.py" "$RESULTS" "$BENCH_DIR/out/last.md" "$(getconf CLK_TCK)" "$header" || rc=$?
((rc == 0)) || say "some answers under load were not 2xx/3xx"
python3 "$BENCH_DIR/chart.py" "$RESULTS" "$BENCH_DIR/out/last.svg" \
  "vondralith vs nginx and lighttpd on loopback, $(date -u +%Y-%m-%d), $(nproc) cores" ||
  { say "could not draw the chart"; rc=1; }
((idle_failed == 0)) || { say "the idle-connection scenario did not hold every connection"; rc=1; }
[[ $ONLY == range || $ONLY == small || $ONLY == large ]] && exit "$rc"
zip_bench
((rc != 0)) || rc=$ZIP_RC
exit "$rc"
