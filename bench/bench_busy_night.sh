#!/usr/bin/env bash
# A busy night through the real qmr-server executable: 2,000 downloads due at one slot, 85 %
# of them fed by nginx and 15 % by vsftpd on 127.0.0.1, each at 1 MB/s (a 3 MB file, so about
# 3 s a run), and ten copy jobs due 2 to 20 s after that slot, while a client asks
# GET /api/snapshot every 200 ms. Prints:
#   - each copy job's start after its slot (it must start within its 5 s window);
#   - how long after its run's last file each END line was written (median, 99th, max);
#   - the snapshot's answer times during the burst (median, max);
#   - the host thread's CPU time over the burst, in all and per run, and how long it stood
#     ready without a CPU (schedstat), which tells a busy host from one crowded out;
#   - the machine's load average, since other work shares the machine.
# Bounded: the burst must end within 120 s of its slot, or the script gives up.
# Usage: bench/bench_busy_night.sh [build folder] [runs]   (defaults: build, 2000)
# QMR_BENCH_CPUS=0-3 runs the server under taskset -c 0-3 (the peers keep every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${2:-2000}"
exe="$build/src/qmr-server/qmr-server"
[[ -x "$exe" ]] || { echo "no $exe: build first" >&2; exit 2; }
for tool in /usr/sbin/nginx /usr/sbin/vsftpd; do
  command -v "$tool" >/dev/null || { echo "no $tool: run scripts/setup" >&2; exit 2; }
done
# shellcheck source=bench/lib.sh
. bench/lib.sh
# Every run holds a socket, its temporary file and its job log at once.
ulimit -n "$(ulimit -Hn)"

chmod 755 "$work"  # vsftpd's anonymous session reads the files as an unprivileged user
mkdir -p "$work/www" "$work/in" "$work/dest"
head -c 3000000 /dev/zero >"$work/www/night.bin"
echo copy >"$work/in/copy.txt"
http_port="$(free_port)"
start_nginx "$work/nginx" "$http_port" 4096 "  server {
    listen 127.0.0.1:$http_port;
    root $work/www;
    limit_rate 1m;
  }"
ftp_port="$(free_port)"
vsftpd_conf "$ftp_port" "$work/www" "max_clients=0
max_per_ip=0
anon_max_rate=1000000" >"$work/vsftpd.conf"
/usr/sbin/vsftpd "$work/vsftpd.conf" &
pids+=($!)
wait_port "$ftp_port"

cat >"$work/night.py" <<'EOF'
import datetime, json, os, re, statistics, sys, threading, time, urllib.request
mode, base, root, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
http_port = sys.argv[6] if len(sys.argv) > 6 else ""
ftp_port = sys.argv[7] if len(sys.argv) > 7 else ""
copies = 10

def command(body):
    request = urllib.request.Request(base + "/api/command", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as answer:
        return json.loads(answer.read())

def ms_of_day(t):
    d = datetime.datetime.fromtimestamp(t)
    return ((d.hour * 60 + d.minute) * 60 + d.second) * 1000 + d.microsecond // 1000

def hms(ms):
    return f"{ms // 3_600_000:02}{ms // 60_000 % 60:02}{ms // 1000 % 60:02}"

def row(n, job_id, mode_number, source, dest, time_from):
    return (f"   <Row{n}>\n      <Mode>{mode_number}</Mode>\n      <Id>{job_id}</Id>\n      <Enabled>1</Enabled>\n"
            f"      <Description>{job_id}</Description>\n      <Time>{hms(time_from)}</Time>\n"
            f"      <TimeTo>{hms(time_from)}</TimeTo>\n      <Days>1111111</Days>\n      <MaxRetry>0</MaxRetry>\n"
            f"      <TimeoutRetry>0</TimeoutRetry>\n      <RepeatScheduling>0</RepeatScheduling>\n"
            f"      <Enabled1>1</Enabled1>\n      <FileSource1>{source}</FileSource1>\n"
            f"      <FileDest1>{dest}</FileDest1>\n      <Passive1>1</Passive1>\n   </Row{n}>\n")

if mode == "plan":
    # The slot: far enough ahead for the server to start and settle with the jobs.
    slot = (ms_of_day(time.time()) // 1000 + 20) * 1000
    if slot + 200_000 >= 86_400_000:
        sys.exit("too close to midnight")
    ftp_runs = runs * 3 // 20
    source = lambda i: (f"ftp://127.0.0.1:{ftp_port}/night.bin" if i < ftp_runs
                        else f"http://127.0.0.1:{http_port}/night.bin")
    rows = [row(i + 1, f"n{i:04}", 0, source(i), f"{work}/dest/n{i:04}.bin", slot) for i in range(runs)]
    rows += [row(runs + k, f"c{k}", 2, f"{work}/in/copy.txt", f"{work}/dest/c{k}.txt", slot + 2000 * k)
             for k in range(1, copies + 1)]
    os.makedirs(f"{root}/Quillmere", exist_ok=True)
    with open(f"{root}/Quillmere/Quillmere_Configuration.xml", "w") as out:
        out.write('<?xml version="1.0" encoding="utf-8"?>\n<Settings>\n   <WatchDog>\n      <Enabled>0</Enabled>\n'
                  '      <Port>0</Port>\n      <Interval>2000</Interval>\n   </WatchDog>\n' + "".join(rows) + "</Settings>\n")
    json.dump({"slot": slot}, open(f"{work}/plan.json", "w"))
    sys.exit(0)

plan = json.load(open(f"{work}/plan.json"))
slot = plan["slot"]

def logs_dir():
    for folder, _, names in os.walk(root):
        if any(n.endswith(".log") for n in names):
            return folder
    return None

def host_cpu(pid):
    """The host thread's CPU time and its time ready but waiting for a CPU, in seconds."""
    total, waited = 0, 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if open(f"/proc/{pid}/task/{tid}/comm").read().strip() == "qmr-host":
                fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
                waited += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[1])
        except (OSError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK"), waited / 1e9

pid = int(sys.argv[6])
while ms_of_day(time.time()) < slot - 1000:
    time.sleep(0.05)
cpu_before = host_cpu(pid)
latencies = []
stop = threading.Event()
def poll():
    while not stop.is_set():
        start = time.perf_counter()
        try:
            with urllib.request.urlopen(base + "/api/snapshot", timeout=30) as answer:
                answer.read()
            latencies.append(time.perf_counter() - start)
        except Exception:
            latencies.append(float("inf"))
        stop.wait(0.2)
poller = threading.Thread(target=poll)
poller.start()

folder = None
deadline = time.time() + 120 + max(0, (slot - ms_of_day(time.time())) / 1000)
end_re = re.compile(rb"(\d\d):(\d\d):(\d\d)\.(\d\d\d) DOWNLOAD END")
ended = 0
while time.time() < deadline:
    folder = folder or logs_dir()
    if folder:
        ended = sum(1 for i in range(runs)
                    if os.path.exists(p := f"{folder}/n{i:04}.txt") and b"DOWNLOAD END" in open(p, "rb").read())
        started = sum(1 for k in range(1, copies + 1) if os.path.exists(f"{folder}/c{k}.txt"))
        if ended == runs and started == copies and ms_of_day(time.time()) > slot + 2000 * copies + 2_000:
            break
    time.sleep(0.5)
stop.set()
poller.join()
cpu_after = host_cpu(pid)
cpu, waited = cpu_after[0] - cpu_before[0], cpu_after[1] - cpu_before[1]
print(f"runs ended: {ended} / {runs}")

def start_ms(text):
    m = re.search(rb"(\d\d):(\d\d):(\d\d)\.(\d\d\d) AUTOMATIC START AT", text)
    if not m:
        return None
    h, mi, s, ms = (int(x) for x in m.groups())
    return ((h * 60 + mi) * 60 + s) * 1000 + ms

for k in range(1, copies + 1):
    p = f"{folder}/c{k}.txt"
    started = start_ms(open(p, "rb").read()) if os.path.exists(p) else None
    due = slot + 2000 * k
    print(f"copy job due at slot + {2 * k:2} s: " +
          ("never started" if started is None else f"started {(started - due) / 1000:.3f} s after its slot"))

lags = []
for i in range(runs):
    p, dest = f"{folder}/n{i:04}.txt", f"{work}/dest/n{i:04}.bin"
    if not (os.path.exists(p) and os.path.exists(dest)):
        continue
    m = end_re.search(open(p, "rb").read())
    if m:
        h, mi, s, ms = (int(x) for x in m.groups())
        # ctime: a download takes the server's time as its mtime, but the rename that
        # puts the file in place marks the moment it was done.
        lags.append((((h * 60 + mi) * 60 + s) * 1000 + ms - ms_of_day(os.stat(dest).st_ctime)) / 1000)
if lags:
    lags.sort()
    print(f"END after the run's last file: median {statistics.median(lags):.3f} s, "
          f"99th {lags[int(len(lags) * 0.99) - 1]:.3f} s, max {lags[-1]:.3f} s ({len(lags)} runs with a file)")
finite = sorted(l for l in latencies if l != float("inf"))
print(f"snapshot answers: {len(latencies)}, median {statistics.median(finite):.3f} s, max "
      f"{max(latencies):.3f} s" if finite else "snapshot: no answer")
print(f"host thread CPU: {cpu:.2f} s over the burst, {1000 * cpu / max(1, runs):.3f} ms per run; "
      f"ready without a CPU {waited:.2f} s")
EOF
night() { "$py" "$work/night.py" "$1" "http://127.0.0.1:$web_port" "$work/root" "$work" "$runs" "${@:2}"; }

web_port="$(free_port)"
night plan "$http_port" "$ftp_port" >/dev/null
launcher=()
[[ -n "${QMR_BENCH_CPUS:-}" ]] && launcher=(taskset -c "$QMR_BENCH_CPUS")
"${launcher[@]}" "$exe" --root "$work/root" --web "127.0.0.1:$web_port" >"$work/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_port "$web_port"
echo "server on cores: $(taskset -pc "$server_pid" | sed 's/.*: //')"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
night watch "$server_pid"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
