# What the end-to-end bench scripts share; sourced by them, never run. It makes the work
# folder ($work), removed at exit together with every process started through it (each
# stopped by its PID, kept in $pids), finds free ports on 127.0.0.1, waits for a port to
# accept, writes the configuration of a vsftpd, and starts nginx and the qmr-server
# executable on loopback.

py=/usr/bin/python3
work="$(mktemp -d)"
pids=()
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "nothing listens on port $1" >&2; exit 1
}

# nginx in the foreground, one process, every file it writes under the folder $1, until it
# accepts on 127.0.0.1:$2. $3 is its worker_connections; $4 its server blocks, the one that
# listens on $2 among them, with any directive of the http block before them. The
# configuration is the tests' own, filled in the same way. Sets nginx_pid.
nginx_template="$(dirname "${BASH_SOURCE[0]}")/../tests/support/qmr-test/nginx.conf.in"
start_nginx() {
  local dir="$1" conf
  mkdir -p "$dir"
  conf="$(<"$nginx_template")"
  # Quoted replacements: a server block's text may hold "&", which bash would otherwise
  # read as the matched placeholder.
  conf="${conf//@PREFIX@/"$dir"}"
  conf="${conf//@CONNECTIONS@/"$3"}"
  conf="${conf//@SERVERS@/"$4"}"
  printf '%s\n' "$conf" >"$dir/nginx.conf"
  /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$2"
}

# The executable $1 with its instance under $work/root and its web server on
# 127.0.0.1:$2, its output in $work/server.out, until the web server accepts. Sets server_pid.
start_qmr_server() {
  "$1" --root "$work/root" --web "127.0.0.1:$2" >"$work/server.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$2"
}

# The configuration of a vsftpd in the foreground on 127.0.0.1:$1 that serves the folder $2
# to anonymous readers (no uploads), with the lines $3 after it; on standard output.
vsftpd_conf() {
  cat <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$1
background=NO
anonymous_enable=YES
anon_root=$2
no_anon_password=YES
local_enable=NO
write_enable=NO
connect_from_port_20=NO
seccomp_sandbox=NO
secure_chroot_dir=/var/run/vsftpd/empty
xferlog_enable=NO
pasv_enable=YES
$3
EOF
}
