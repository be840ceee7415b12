#!/usr/bin/env bash
# HTTP side of the web server, end to end against the real qmr-server executable on loopback:
#   1. load run: 10,000 requests over 50 connections to GET /api/info and to POST /api/command
#      (run_now of an unknown job), twice, with 100 silent connections held open meanwhile;
#      prints failures and the server's resident memory after each round;
#   2. benchmark: wrk (2 threads, 50 connections, 10 s) on GET /api/info and GET /, against
#      nginx serving the same bodies from memory in the same run; prints the rate ratio.
# Usage: bench/bench_web_http.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
exe="$build/src/qmr-server/qmr-server"
[[ -x "$exe" ]] || { echo "no $exe: build first" >&2; exit 2; }

# shellcheck source=bench/lib.sh
. bench/lib.sh

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

port="$(free_port)"
start_qmr_server "$exe" "$port"
base="http://127.0.0.1:$port"

echo "== load: 10000 requests, 50 connections, 100 silent connections held open"
silent=()
for _ in $(seq 100); do exec {fd}<>"/dev/tcp/127.0.0.1/$port"; silent+=("$fd"); done
printf '%s' '{"cmd":"run_now","id":"nope"}' >"$work/run_now.json"
echo "rss before: $(rss_kib "$server_pid") KiB"
for round in 1 2; do
  for target in info command; do
    if [[ $target == info ]]; then
      out="$(ab -q -k -n 10000 -c 50 "$base/api/info" 2>&1)"
    else
      out="$(ab -q -k -n 10000 -c 50 -p "$work/run_now.json" -T application/json "$base/api/command" 2>&1)"
    fi
    failed="$(awk '/^Failed requests/ {print $3}' <<<"$out")"
    non2xx="$(awk '/^Non-2xx responses/ {print $3}' <<<"$out")"
    rate="$(awk '/^Requests per second/ {print $4}' <<<"$out")"
    echo "round $round $target: failed ${failed:-?}, non-2xx ${non2xx:-0}, ${rate:-?} req/s"
  done
  echo "rss after round $round: $(rss_kib "$server_pid") KiB"
done
for fd in "${silent[@]}"; do exec {fd}>&-; done

echo "== benchmark: wrk -t2 -c50 -d10s, qmr-server against nginx"
mkdir -p "$work/www"
curl -s "$base/" >"$work/www/index.html"
info_body="$(curl -s "$base/api/info")"
nginx_port="$(free_port)"
start_nginx "$work/nginx" "$nginx_port" 1024 "  sendfile off;
  open_file_cache max=16;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/info { default_type application/json; return 200 '$info_body'; }
    location = / { root $work/www; try_files /index.html =404; add_header cache-control no-cache; }
  }"

wrk_run() {  # prints "rate p50 p99"
  wrk -t2 -c50 -d10s --latency "$1" 2>&1 | awk '
    /Requests\/sec/ {rate=$2}
    /^ +50%/ {p50=$2}
    /^ +99%/ {p99=$2}
    END {print rate, p50, p99}'
}
for path in /api/info /; do
  read -r q_rate q_p50 q_p99 <<<"$(wrk_run "$base$path")"
  read -r n_rate n_p50 n_p99 <<<"$(wrk_run "http://127.0.0.1:$nginx_port$path")"
  ratio="$(awk -v a="$q_rate" -v b="$n_rate" 'BEGIN {printf "%.2f", a / b}')"
  echo "GET $path  qmr-server: $q_rate req/s p50 $q_p50 p99 $q_p99 | nginx: $n_rate req/s p50 $n_p50 p99 $n_p99 | ratio $ratio"
done
echo "rss after the benchmark: $(rss_kib "$server_pid") KiB"
