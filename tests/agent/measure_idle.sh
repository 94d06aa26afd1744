#!/usr/bin/env bash
# The agent's resident memory and CPU time while idle against the fakes:
# starts the fake aggregator and the fake service, runs the agent for a
# while (60 s by default) without a database, and prints its resident set
# and the CPU seconds it used per minute.
#
#   tests/agent/measure_idle.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/tests/fakes/aggregator/zq-fake-aggregator" --udp 127.0.0.1:0 >"$tmp/agg.out" 2>"$tmp/agg.err" &
pids+=($!)
"$build/tests/fakes/service/zq-fake-service" >"$tmp/svc.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on udp" "$tmp/agg.err" && grep -q "listening on" "$tmp/svc.out" && break
  sleep 0.05
done
agg=$(sed -n 's/^listening on udp //p' "$tmp/agg.err")
svc=$(sed -n 's/^fake service listening on //p' "$tmp/svc.out")

echo "{}" >"$tmp/agent.conf"
"$build/src/agents/zq-mysql-metrics/zq-mysql-metrics" -host-id=42 -api-token=measure -api-uri="$svc" \
  -aggr-uri="$agg" -log-type=stderr -lock-dir="$tmp/lock" -log-dir="$tmp/log" -run-dir="$tmp/run" \
  -config-file="$tmp/agent.conf" 2>"$tmp/agent.err" &
agent=$!
pids+=($agent)
sleep 5  # start-up done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
before=$(cpu)
sleep "$seconds"
after=$(cpu)
rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$agent/status")
hwm=$(awk '/^VmHWM/ {print $2, $3}' "/proc/$agent/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$agent/status")
echo "resident: $rss (peak $hwm), threads: $threads"
awk -v d=$((after - before)) -v t="$ticks" -v s="$seconds" \
  'BEGIN { printf "CPU: %.3f s in %d s, %.3f s per idle minute\n", d / t, s, d / t * 60 / s }'
kill -TERM "$agent"
wait "$agent" || true
tail -n 1 "$tmp/agent.err"
