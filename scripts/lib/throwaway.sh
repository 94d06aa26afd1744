# Shell functions for running the agent against a throw-away MariaDB and the
# fakes on this machine; sourced by scripts/demo and bench/agent/run.
#
#   source scripts/lib/throwaway.sh
#   zq_mariadb_start "$work"                 # sets ZQ_DB_PORT and ZQ_DB_PID
#   zq_monitoring_account "$work" zqdemo     # $work/credentials.json, 0600
#   zq_start_fakes "$work" "$aggregator_bin" "$service_bin"
#   zq_start_agent "$work" "$agent_bin"      # sets ZQ_AGENT_PID
#   ...
#   zq_stop "$ZQ_AGENT_PID"; zq_mariadb_shutdown "$work"; zq_stop "$ZQ_DB_PID"
#
# Everything lives in the caller's directory `work` (mode 0700): the server's
# option file, data, socket and logs, the credentials file, the fakes' and
# the agent's output. Nothing is read from the system's option files.

zq_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Stops a process: a polite signal, then a kill after 10 s. Returns 1 when it
# had to be killed.
zq_stop() {
  local pid=$1 deadline=$((SECONDS + 10))
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "process $pid did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    return 1
  fi
  return 0
}

# Root over the server's socket.
zq_sql() {
  local work=$1
  shift
  mariadb --no-defaults --socket="$work/mysqld.sock" -uroot "$@"
}

# Installs and starts a server in `work` with its own option file, socket and
# loopback port; extra option lines after `work`. Sets ZQ_DB_PORT and
# ZQ_DB_PID (empty until the server runs); returns 1 with the server's log on
# standard error when it does not start.
zq_mariadb_start() {
  local work=$1
  shift
  local run_as=() line
  [ "$(id -u)" -eq 0 ] && run_as=(--user=root)
  ZQ_DB_PID=""
  ZQ_DB_PORT=$(zq_free_port)
  # A tmpdir of its own: a starting server removes every "#sql" file in its
  # tmpdir, other servers' temporary tables included.
  mkdir -p "$work/tmp"
  cat >"$work/my.cnf" <<EOF
[mariadbd]
datadir=$work/data
tmpdir=$work/tmp
socket=$work/mysqld.sock
port=$ZQ_DB_PORT
bind-address=127.0.0.1
pid-file=$work/mysqld.pid
log-error=$work/mysqld.err
skip-log-bin
innodb_buffer_pool_size=16M
innodb_log_file_size=8M
EOF
  for line in "$@"; do echo "$line" >>"$work/my.cnf"; done
  mariadb-install-db --defaults-file="$work/my.cnf" "${run_as[@]}" --auth-root-authentication-method=socket \
    --skip-test-db >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; return 1; }
  /usr/sbin/mariadbd --defaults-file="$work/my.cnf" "${run_as[@]}" >/dev/null 2>&1 &
  ZQ_DB_PID=$!
  for _ in $(seq 100); do
    mariadb-admin --no-defaults --socket="$work/mysqld.sock" -uroot ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "MariaDB did not start:" >&2
  cat "$work/mysqld.err" >&2 || true
  return 1
}

# Shuts the server down over its socket (the caller then waits for ZQ_DB_PID).
zq_mariadb_shutdown() {
  local work=$1
  if [ -S "$work/mysqld.sock" ]; then
    mariadb-admin --no-defaults --socket="$work/mysqld.sock" -uroot shutdown 2>/dev/null || true
  fi
}

# A monitoring account `user`@127.0.0.1 with a random password, which is kept
# only in the 0600 file $work/credentials.json.
zq_monitoring_account() {
  local work=$1 user=$2 password
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '_-')
  zq_sql "$work" -e "CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
        GRANT SELECT, PROCESS, REPLICATION CLIENT, SLAVE MONITOR ON *.* TO '$user'@'127.0.0.1';"
  (umask 077 && printf '{"host":"127.0.0.1","port":"%s","user":"%s","pass":"%s"}\n' "$ZQ_DB_PORT" "$user" \
    "$password" >"$work/credentials.json")
}

# The fake aggregator on a loopback UDP port (every metric a line of
# $work/metrics.txt) and the fake service. Sets ZQ_AGG_PORT, ZQ_AGG_PID,
# ZQ_SERVICE_URL and ZQ_SERVICE_PID; returns 1 when the service does not
# start.
zq_start_fakes() {
  local work=$1 aggregator_bin=$2 service_bin=$3
  ZQ_AGG_PORT=$(zq_free_port)
  "$aggregator_bin" --udp "127.0.0.1:$ZQ_AGG_PORT" >"$work/metrics.txt" 2>"$work/aggregator.log" &
  ZQ_AGG_PID=$!
  "$service_bin" >"$work/service.txt" 2>&1 &
  ZQ_SERVICE_PID=$!
  ZQ_SERVICE_URL=""
  for _ in $(seq 50); do
    ZQ_SERVICE_URL=$(sed -n 's/^fake service listening on //p' "$work/service.txt" | head -n 1)
    [ -n "$ZQ_SERVICE_URL" ] && return 0
    sleep 0.1
  done
  echo "the fake service did not start" >&2
  return 1
}

# The agent as host 1 against the fakes and the credentials file, its files
# in `work` and its log in $work/agent.log; extra options after the program.
# Sets ZQ_AGENT_PID.
zq_start_agent() {
  local work=$1 agent_bin=$2
  shift 2
  mkdir -p "$work/lock" "$work/run" "$work/log"
  echo '{}' >"$work/agent.conf"  # no system configuration file is read
  "$agent_bin" --host-id=1 --api-token=demo-token --api-uri="$ZQ_SERVICE_URL" \
    --aggr-uri="127.0.0.1:$ZQ_AGG_PORT" --credentials-file="$work/credentials.json" \
    --log-type=stderr --log-dir="$work/log" --lock-dir="$work/lock" --run-dir="$work/run" \
    --config-file="$work/agent.conf" "$@" >"$work/agent.log" 2>&1 &
  ZQ_AGENT_PID=$!
}

# The process's CPU time (user and system) in clock ticks.
zq_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Each thread of the process as "tid name nanoseconds-on-a-CPU", sorted by
# tid (its clock-tick figures round every quiet thread down to nothing).
zq_thread_ns() {
  local t
  for t in /proc/"$1"/task/*; do echo "${t##*/} $(tr ' ' _ <"$t/comm") $(awk '{ print $1 }' "$t/schedstat")"; done | sort
}

# The twelve busiest threads between two zq_thread_ns listings taken
# `seconds` apart, in milliseconds of CPU per second.
zq_busiest_threads() {
  local before=$1 after=$2 seconds=$3
  join "$before" "$after" | awk -v s="$seconds" '{ printf "%8.3f ms per second  %s\n", ($5 - $3) / 1e6 / s, $2 }' |
    sort -rn | head -n 12
}
