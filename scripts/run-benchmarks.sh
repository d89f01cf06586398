#!/usr/bin/env bash
# Runs every benchmark binary of a Release build and prints its figures.
set -euo pipefail
build_dir=${1:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
found=0
while IFS= read -r bench; do
  found=1
  echo "== $(basename "$bench")"
  "$bench"
done < <(find "$build_dir/bench" -type f -executable -name '*_bench' | sort)
[ "$found" -eq 1 ] || echo "no benchmarks built"
