#!/usr/bin/env bash
# Builds the release preset, then runs the core, JSON, logger and task engine
# benchmarks, the publisher against a distant backend, the device import
# against the lab, the control API round trips and the idle agent
# measurement.
# An optional argument is the idle duration in seconds.
# Not run from here: bench/soak (an hour against the lab), bench/memory_attacks (hostile inputs)
# and bench/scale (polling cost and scale against simulated devices and a net-snmp C poller).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

cmake --preset release
cmake --build --preset release --target core_bench json_bench log_bench rpc_bench tasks_bench publisher_bench import_bench polling_bench discovery_bench zv-inventory-agent

echo
echo "== core_bench"
build/release/bench/core_bench --benchmark_min_time=0.5

echo
echo "== json_bench"
build/release/bench/json_bench --benchmark_min_time=0.5

echo
echo "== log_bench"
build/release/bench/log_bench

echo
echo "== tasks_bench"
build/release/bench/tasks_bench

echo
echo "== publisher_bench (a local backend 50 ms away)"
build/release/bench/publisher_bench

echo
echo "== import_bench (the lab's agents)"
bash tests/lab/lab.sh up
build/release/bench/import_bench 10

echo
echo "== discovery_bench (fake devices, then the namespace lab)"
build/release/bench/discovery_bench 3

echo
echo "== polling_bench (the lab's agents)"
build/release/bench/polling_bench 1000

echo
echo "== rpc_bench"
build/release/bench/rpc_bench build/release/src/main/zv-inventory-agent 10

echo
echo "== idle agent"
bench/idle_agent.sh build/release/src/main/zv-inventory-agent "${1:-60}"
