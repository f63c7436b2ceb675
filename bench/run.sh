#!/usr/bin/env bash
# Builds the release preset, then runs the core benchmarks and the idle
# agent measurement. An optional argument is the idle duration in seconds.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

cmake --preset release
cmake --build --preset release --target core_bench zv-inventory-agent

echo
echo "== core_bench"
build/release/bench/core_bench --benchmark_min_time=0.5

echo
echo "== idle agent"
bench/idle_agent.sh build/release/src/main/zv-inventory-agent "${1:-60}"
