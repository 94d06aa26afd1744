#!/usr/bin/env bash
# Side-by-side reading of a slow query log by our slow-log mode and by
# pt-query-digest (Debian's percona-toolkit, used as a black box), on one
# core: 200,000 entries of the digest benchmark's statements in MySQL 8's
# layout with log_slow_extra fields, in MySQL 8's plain layout and in
# MariaDB's layout. Ours reads as the agent does: the file, the line queue,
# the parser, events summed per query ID; "mode" adds the driver, the query
# metrics and the sample capture.
#
#   bench/slowlog/compare.sh [entries]     (default 200000)
#
# Builds a Release tree in build-rel/, installs percona-toolkit when missing,
# writes the logs to a temporary directory and prints, per layout, the
# median of three runs of wall time and peak RSS of each, and their ratios.
# Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-200000}

if ! command -v pt-query-digest >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends percona-toolkit >/dev/null ||
    echo "percona-toolkit could not be installed: ours alone" >&2
fi

cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-rel -j4 --target slowlog_driver >/dev/null
driver=build-rel/bench/slowlog/slowlog_driver

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Median wall time (s) and peak RSS (MiB) of three runs of a command on core 0.
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time, statistics
walls, rss = [], []
for _ in range(3):
    t = time.monotonic()
    p = subprocess.Popen(["taskset", "-c", "0"] + sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    walls.append(time.monotonic() - t)
    rss.append(usage.ru_maxrss / 1024)
    if status != 0:
        sys.exit(f"{sys.argv[1:]} failed: {status}")
print(f"{statistics.median(walls):.3f} {statistics.median(rss):.1f}")
PY
}

printf '%-14s %10s %10s %12s %10s %10s %12s %8s %8s\n' layout "ours s" "ours MiB" "ours ev/s" "pt s" "pt MiB" "pt ev/s" speed rss
for layout in mysql8-extra mysql8 mariadb; do
  log="$work/$layout.log"
  "$driver" --generate "$n" "$layout" > "$log"
  read -r ours_s ours_mb < <(measure "$driver" parse "$log")
  if command -v pt-query-digest >/dev/null; then
    read -r pt_s pt_mb < <(measure pt-query-digest --type slowlog --limit 100% "$log")
  else
    pt_s=0 pt_mb=0
  fi
  python3 - "$layout" "$n" "$ours_s" "$ours_mb" "$pt_s" "$pt_mb" <<'PY'
import sys
layout, n, os_, om, ps, pm = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
speed = f"{ps / os_:7.1f}x" if ps else "      -"
rss = f"{pm / om:7.1f}x" if ps else "      -"
pt_rate = f"{n / ps:12.0f}" if ps else f"{'-':>12}"
print(f"{layout:<14} {os_:10.3f} {om:10.1f} {n / os_:12.0f} {ps:10.3f} {pm:10.1f} {pt_rate} {speed} {rss}")
PY
done

# The whole slow-log mode, once.
"$driver" --generate "$n" mysql8-extra > "$work/mode.log"
taskset -c 0 "$driver" mode "$work/mode.log"
