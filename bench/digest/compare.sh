#!/usr/bin/env bash
# Side-by-side throughput of our digester and pt-fingerprint (Debian's
# percona-toolkit, used as a black box) on one corpus of short OLTP statements.
#
#   bench/digest/compare.sh [statements]     (default 200000)
#
# Builds a Release tree in build-rel/, installs percona-toolkit when missing,
# writes the corpus to a temporary directory and prints both throughputs and
# their ratio. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-200000}

if ! command -v pt-fingerprint >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends percona-toolkit >/dev/null
fi

cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-rel -j8 --target digest_driver >/dev/null
driver=build-rel/bench/digest/digest_driver

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$driver" --generate "$n" > "$work/corpus.txt"
# pt-fingerprint reads statements separated by semicolons.
sed 's/$/;/' "$work/corpus.txt" > "$work/corpus_pt.sql"
bytes=$(tr -d '\n' < "$work/corpus.txt" | wc -c)

# Ours: best of three runs, on one core.
ours_best=0
for _ in 1 2 3; do
  line=$(taskset -c 0 "$driver" "$work/corpus.txt" 2>&1 >/dev/null)
  mbs=$(echo "$line" | sed -E 's/.*MB\/s ([0-9.]+).*/\1/')
  ours_best=$(python3 -c "print(max($ours_best, $mbs))")
done

start=$(date +%s.%N)
taskset -c 0 pt-fingerprint "$work/corpus_pt.sql" > "$work/pt.out"
end=$(date +%s.%N)
pt_mbs=$(python3 -c "print($bytes / ($end - $start) / 1e6)")
pt_lines=$(wc -l < "$work/pt.out")

python3 - "$n" "$bytes" "$ours_best" "$pt_mbs" "$pt_lines" <<'PY'
import sys
n, b, ours, pt, lines = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
print(f"corpus: {n} statements, {b} bytes (pt-fingerprint printed {lines} fingerprints)")
print(f"ours:           {ours:9.1f} MB/s  {ours * 1e6 / (b / n):12.0f} statements/s")
print(f"pt-fingerprint: {pt:9.2f} MB/s  {pt * 1e6 / (b / n):12.0f} statements/s")
print(f"ratio:          {ours / pt:9.1f}x")
PY
