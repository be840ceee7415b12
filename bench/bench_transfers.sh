#!/usr/bin/env bash
# Transfers end to end through the real qmr-server executable, against the usual client
# programs on the same files on this machine:
#   FTP 1 GiB to a file           qmr-server  vs  lftp, curl
#   FTPS (explicit TLS) 1 GiB     qmr-server  vs  lftp, curl
#   HTTP 1 GiB                    qmr-server  vs  curl
#   local copy 1 GiB              qmr-server  vs  cp
#   FTP 1,000 x 4 KiB, wildcard   qmr-server  vs  lftp (mget), curl (one URL glob), and curl -R,
#                                 which like qmr-server and lftp asks each file's time (MDTM)
# vsftpd (plain and explicit TLS), nginx and the daemon all listen on 127.0.0.1. Each job is
# saved once (save_job over /api/command); a round is run_now and the time until the job
# log shows the run's END. Rounds alternate with the peers' rounds, all writing to files in
# the same folder, which is emptied before each round. Prints each median and the ratio of
# speeds (peer time / qmr-server time: above 1 means qmr-server is faster), and the same for
# the processor time spent (the daemon's during its round, the peer's processes' in theirs),
# which a loaded machine moves far less than the wall time.
# Usage: bench/bench_transfers.sh [build folder] [pairs] [cases]   (defaults: build, 3, all)
# cases: an extended regular expression matched against the case names ("copy", "^FTP ").
# QMR_BENCH_CPUS=2,3 runs everything (servers, daemon, peers) on those processors only, as a
# small machine would; each case's line ends with the machine's load averages at its end.
# Needs about 4 GiB free in the temporary folder.
set -euo pipefail
if [[ -n "${QMR_BENCH_CPUS:-}" && -z "${QMR_BENCH_PINNED:-}" ]]; then
  QMR_BENCH_PINNED=1 exec taskset -c "$QMR_BENCH_CPUS" "$0" "$@"
fi
cd "$(dirname "$0")/.."
build="${1:-build}"
pairs="${2:-3}"
only="${3:-}"
exe="$build/src/qmr-server/qmr-server"
[[ -x "$exe" ]] || { echo "no $exe: build first" >&2; exit 2; }
for tool in lftp curl /usr/sbin/vsftpd /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "no $tool: run scripts/setup" >&2; exit 2; }
done
# shellcheck source=bench/lib.sh
. bench/lib.sh
chmod 755 "$work"  # vsftpd's anonymous session reads the files as an unprivileged user

echo "== preparing the files"
mkdir -p "$work/files/small" "$work/dest" "$work/pki"
head -c 1G /dev/urandom >"$work/files/big.bin"
"$py" - "$work/files/small" <<'EOF'
import os, sys
for i in range(1, 1001):
    with open(os.path.join(sys.argv[1], f"f{i:04}.dat"), "wb") as f:
        f.write(os.urandom(4096))
EOF
"$py" tests/integration/ftp_peer.py pki "$work/pki" >/dev/null
export SSL_CERT_FILE="$work/pki/ca.pem"

vsftpd_start() {  # port, extra configuration lines
  local conf="$work/vsftpd-$1.conf"
  vsftpd_conf "$1" "$work/files" "$2" >"$conf"
  /usr/sbin/vsftpd "$conf" &
  pids+=($!)
  vsftpd_pids+=($!)
  wait_port "$1"
}
vsftpd_pids=()
ftp_port="$(free_port)"
vsftpd_start "$ftp_port" ""
ftps_port="$(free_port)"
vsftpd_start "$ftps_port" "ssl_enable=YES
allow_anon_ssl=YES
force_anon_data_ssl=YES
force_anon_logins_ssl=YES
rsa_cert_file=$work/pki/good.pem
rsa_private_key_file=$work/pki/good.key
ssl_ciphers=HIGH"

http_port="$(free_port)"
start_nginx "$work/nginx" "$http_port" 64 "  sendfile on;
  server {
    listen 127.0.0.1:$http_port;
    root $work/files;
  }"

web_port="$(free_port)"
start_qmr_server "$exe" "$web_port"

# One driver for the daemon's side: saves a job, then times rounds of run_now to END.
cat >"$work/drive.py" <<'EOF'
import ctypes, json, os, select, sys, time, urllib.request
base, root = sys.argv[1], sys.argv[2]

def command(body):
    request = urllib.request.Request(base + "/api/command", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as answer:
        return json.loads(answer.read())

def save(mode, source, dest):
    transfer = {"enabled": True, "source": source, "user": "", "password": "", "dest": dest,
                "from_folder": "", "delete_dest_first": False, "passive": True}
    job = {"id": "", "mode": mode, "description": "bench " + mode, "enabled": True, "days": 0,
           "time_from": 0, "time_to": 0, "max_retry": 0, "retry_wait": 0, "repeat_every": 0,
           "transfers": [transfer]}
    answer = command({"cmd": "save_job", "job": job})
    found = [v for v in _walk(answer) if isinstance(v, dict) and v.get("type") == "created"]
    if not found:
        sys.exit(f"save_job: {answer}")
    return found[0]["id"]

def _walk(value):
    yield value
    if isinstance(value, dict):
        for v in value.values():
            yield from _walk(v)
    elif isinstance(value, list):
        for v in value:
            yield from _walk(v)

def job_log(job_id):
    for folder, _, names in os.walk(root):
        if job_id + ".txt" in names:
            return os.path.join(folder, job_id + ".txt")
    return None

class Changes:
    """Waits for a change in the job log's folder (inotify): the driver sleeps until the
    daemon writes, instead of waking every millisecond on the processors it is measured on."""
    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(0o2000000 | 0o4000)  # IN_CLOEXEC | IN_NONBLOCK
        self.watching = False

    def watch(self, folder):
        if not self.watching and self.fd >= 0:
            # IN_MODIFY | IN_CREATE | IN_MOVED_TO: a line added, a log made or trimmed anew
            self.watching = self.libc.inotify_add_watch(self.fd, folder.encode(), 0x2 | 0x100 | 0x80) >= 0

    def wait(self):
        # Until the log's folder is known, a short sleep; then until a change, and a look
        # once a second whatever happens.
        if not self.watching:
            time.sleep(0.001)
            return
        if select.select([self.fd], [], [], 1.0)[0]:
            try:
                while os.read(self.fd, 65536):
                    pass
            except BlockingIOError:
                pass

def run(job_id):
    # Only what the log gained since the round began is read, and only the bytes added since
    # the last change.
    changes = Changes()
    log = job_log(job_id)
    if log:
        changes.watch(os.path.dirname(log))
    offset = os.path.getsize(log) if log else 0
    text, started = b"", None
    start = time.perf_counter()
    command({"cmd": "run_now", "id": job_id})
    deadline = start + 600
    while time.perf_counter() < deadline:
        log = log or job_log(job_id)
        if log:
            # Watched before the look: a line written after it wakes the next wait.
            changes.watch(os.path.dirname(log))
            if os.path.getsize(log) < offset:  # the log was trimmed: read it anew
                offset, text, started = 0, b"", None
            with open(log, "rb") as f:
                f.seek(offset)
                more = f.read()
            offset += len(more)
            base = len(text)
            text += more
            found = text.rfind(b"START", max(0, base - 8))
            started = found if found >= 0 else started
            if started is not None and text.find(b" END\r\n", max(started, base - 8)) >= 0:
                elapsed = time.perf_counter() - start
                if b"ERROR" in text[started:]:
                    sys.exit("the run failed:\n" + text[started:][-4000:].decode(errors="replace"))
                return elapsed
        changes.wait()
    sys.exit("no END within 600 s")

if sys.argv[3] == "save":
    print(save(sys.argv[4], sys.argv[5], sys.argv[6]))
else:
    print(f"{run(sys.argv[4]):.4f}")
EOF
drive() { "$py" "$work/drive.py" "http://127.0.0.1:$web_port" "$work/root" "$@"; }
seconds() {  # the wall time of a command and the processor time of what it started, in seconds
  local start end
  # The shell's own clock: a date(1) started on each side would be counted against the peer.
  start="$EPOCHREALTIME"
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end="$EPOCHREALTIME"
  # Run in a subshell of its own, whose children's times are then the command's alone;
  # `times` is asked in that shell itself (in a pipe it would be a subshell's).
  times >"$work/times.$BASHPID"
  awk -v a="$start" -v b="$end" 'NR == 2 {
    n = split($1 " " $2, t, /[ ms]+/); cpu = t[1] * 60 + t[2] + t[3] * 60 + t[4]
    printf "%.4f %.3f", b - a, cpu }' "$work/times.$BASHPID"
  rm -f "$work/times.$BASHPID"
}
# The processor time that the process $1 has used so far, in seconds.
cpu_of() { awk -v tick="$(getconf CLK_TCK)" '{printf "%.3f", ($14 + $15) / tick}' "/proc/$1/stat"; }
# The processor time of the FTP sessions that vsftpd's listeners have reaped so far.
vsftpd_cpu() {
  local pid
  for pid in "${vsftpd_pids[@]}"; do cat "/proc/$pid/stat"; done |
    awk -v tick="$(getconf CLK_TCK)" '{s += $16 + $17} END {printf "%.3f", s / tick}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
fresh() { rm -rf "$work/dest" && mkdir -p "$work/dest" && sync; }

ftp="ftp://127.0.0.1:$ftp_port"
ftps="ftps://localhost:$ftps_port"
lftp_tls="set ssl:ca-file $SSL_CERT_FILE; set ftp:ssl-force true; set ftp:ssl-protect-data true;"
lftp_ftp() { lftp -e "$1; bye" -u anonymous, "127.0.0.1:$ftp_port"; }
lftp_ftps() { lftp -e "$lftp_tls $1; bye" -u anonymous, "ftp://localhost:$ftps_port"; }

# case name | mode | source | dest | peer name | peer command (an eval'd line) ...
cases=(
  "FTP 1 GiB|download|$ftp/big.bin|$work/dest/big.bin|lftp|lftp_ftp 'get big.bin -o $work/dest/big.bin'|curl|curl -sS -o $work/dest/big.bin $ftp/big.bin"
  "FTPS 1 GiB|download|$ftps/big.bin|$work/dest/big.bin|lftp|lftp_ftps 'get big.bin -o $work/dest/big.bin'|curl|curl -sS --ssl-reqd --cacert $SSL_CERT_FILE -o $work/dest/big.bin ftp://localhost:$ftps_port/big.bin"
  "HTTP 1 GiB|download|http://127.0.0.1:$http_port/big.bin|$work/dest/big.bin|curl|curl -sS -o $work/dest/big.bin http://127.0.0.1:$http_port/big.bin"
  "local copy 1 GiB|file_copy|$work/files/big.bin|$work/dest/big.bin|cp|cp $work/files/big.bin $work/dest/big.bin"
  "FTP 1000 x 4 KiB|download|$ftp/small/*.dat|$work/dest/|lftp|lftp_ftp 'mget -O $work/dest small/*.dat'|curl|curl -sS -o '$work/dest/#1.dat' '$ftp/small/f[0001-1000].dat'|curl -R|curl -sS -R -o '$work/dest/#1.dat' '$ftp/small/f[0001-1000].dat'"
)

# vsftpd's sessions' processor time since the last call is added to the round named $1
# (ours, or a peer's index): a session is reaped by its listener some time after the round,
# so it is read only once the next round's folder has been emptied and synced.
served_last="$(vsftpd_cpu)"
served_by() {
  local now
  now="$(vsftpd_cpu)"
  [[ -n "$1" ]] && served[$1]+="$(awk -v a="$served_last" -v b="$now" 'BEGIN {printf "%.3f", b - a}') "
  served_last="$now"
}
echo "== $pairs pairs of rounds per case; times in seconds (median); ratio = peer time / qmr-server time;"
echo "   cpu = processor seconds (user + system) of the daemon, or of the peer's processes, in a round;"
echo "   vsftpd = those of the FTP server's sessions for that round (0 where vsftpd is not the server)"
for entry in "${cases[@]}"; do
  IFS='|' read -r -a f <<<"$entry"
  name="${f[0]}"
  [[ -z "$only" || "$name" =~ $only ]] || continue
  id="$(drive save "${f[1]}" "${f[2]}" "${f[3]}")"
  peers=()
  for ((i = 4; i + 1 < ${#f[@]}; i += 2)); do peers+=("$i"); done
  ours=()
  ours_cpu=()
  declare -A theirs=() theirs_cpu=() served=()
  previous=""
  for ((round = 1; round <= pairs; round++)); do
    fresh
    served_by "$previous"
    before="$(cpu_of "$server_pid")"
    ours+=("$(drive run "$id")")
    ours_cpu+=("$(awk -v a="$before" -v b="$(cpu_of "$server_pid")" 'BEGIN {printf "%.3f", b - a}')")
    previous=ours
    for i in "${peers[@]}"; do
      fresh
      served_by "$previous"
      read -r wall cpu <<<"$(seconds eval "${f[$((i + 1))]}")"
      theirs[$i]+="$wall "
      theirs_cpu[$i]+="$cpu "
      previous="$i"
    done
  done
  fresh
  served_by "$previous"
  ours_median="$(median "${ours[@]}")"
  ours_cpu_median="$(median "${ours_cpu[@]}")"
  # shellcheck disable=SC2086
  line="$(printf '%-18s qmr-server %7.3f (cpu %.2f, vsftpd %.2f)' "$name" "$ours_median" "$ours_cpu_median" "$(median ${served[ours]})")"
  for i in "${peers[@]}"; do
    # shellcheck disable=SC2086
    peer_median="$(median ${theirs[$i]})"
    # shellcheck disable=SC2086
    peer_cpu_median="$(median ${theirs_cpu[$i]})"
    ratio="$(awk -v a="$peer_median" -v b="$ours_median" 'BEGIN {printf "%.2f", a / b}')"
    cpu_ratio="$(awk -v a="$peer_cpu_median" -v b="$ours_cpu_median" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
    # shellcheck disable=SC2086
    line+="$(printf ' | %s %7.3f ratio %s (cpu %.2f ratio %s, vsftpd %.2f)' "${f[$i]}" "$peer_median" "$ratio" \
      "$peer_cpu_median" "$cpu_ratio" "$(median ${served[$i]})")"
  done
  echo "$line | load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "   rounds: qmr-server ${ours[*]} (cpu ${ours_cpu[*]}); $(for i in "${peers[@]}"; do printf '%s %s(cpu %s); ' "${f[$i]}" "${theirs[$i]}" "${theirs_cpu[$i]}"; done)"
  unset theirs theirs_cpu served
done
echo "qmr-server peak resident memory: $(awk '/^VmHWM/ {print $2, $3}' "/proc/$server_pid/status")"
