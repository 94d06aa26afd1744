#!/usr/bin/env bash
# Checks that the digester of this tree gives the same digests as the one of
# another revision: both command-line drivers digest one generated corpus of
# short OLTP statements (the agent's default flag word, cap 2048) and their
# outputs are compared byte for byte.
#
#   bench/digest/same_digests.sh [revision] [statements]   (default main, 200000)
#
# Builds the revision's driver in a temporary directory and this tree's in
# build-rel/. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
rev=${1:-main}
n=${2:-200000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git archive "$rev" | tar -x -C "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" -j4 --target digest_driver >/dev/null
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-rel -j4 --target digest_driver >/dev/null

build-rel/bench/digest/digest_driver --generate "$n" > "$work/corpus.txt"
"$work/build/bench/digest/digest_driver" --print "$work/corpus.txt" > "$work/before.txt" 2>/dev/null
build-rel/bench/digest/digest_driver --print "$work/corpus.txt" > "$work/after.txt" 2>/dev/null
if cmp -s "$work/before.txt" "$work/after.txt"; then
  echo "same digests for $n statements as $rev"
else
  echo "digests differ from $rev (statement, before, after):"
  paste -d '\n' "$work/corpus.txt" "$work/before.txt" "$work/after.txt" |
    awk 'NR % 3 == 1 { s = $0 } NR % 3 == 2 { b = $0 } NR % 3 == 0 && b != $0 { print s; print "  " b; print "  " $0; if (++k == 10) exit }'
  exit 1
fi
