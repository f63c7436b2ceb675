#!/usr/bin/env bash
# Runs scripts/demo non-interactively against the lab (already up, from the
# test fixture) with the binaries of this build, and checks its summary, its
# picture, its web page and that it left nothing running.
#   demo_test.sh AGENT_BIN DEV_BACKEND_BIN
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$bin" "$work"' EXIT
ln -s "$1" "$bin/zv-inventory-agent"
ln -s "$2" "$bin/zv-dev-backend"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
fail() { echo "demo_test: FAILED: $*"; exit 1; }
# demo MODE: runs the demo ("" as on this machine, "off" as without
# network namespaces) and checks what it printed and drew.
demo() {
  local mode=$1 out="$work/demo-$1.out" dir="$work/demo-$1" status=0 web=$(free_port)
  ZV_DEMO_BIN_DIR=$bin ZV_DEMO_NONINTERACTIVE=1 ZV_DEMO_DIR="$dir" ZV_DEMO_TIMEOUT=400 ZV_DEMO_NAMESPACES=$mode \
    ZV_DEMO_PORT=$(free_port) ZV_DEMO_RPC_PORT=$(free_port) ZV_DEMO_WEB_PORT=$web \
    bash "$root/scripts/demo" > "$out" 2>&1 || status=$?
  cat "$out"
  [ "$status" = 0 ] || fail "the demo ($mode) exited with $status"
  grep -q "^demo: all in" "$out" || fail "no complete progress line"
  grep -q "^  sw1.lab.test .*29 interfaces" "$out" || fail "the switch and its interfaces are missing"
  grep -q "^Neighbours of sw1.lab.test:" "$out" || fail "the switch's neighbours are missing"
  grep -q "core1.lab.test" "$out" || fail "the switch's LLDP/CDP neighbour core1 is missing"
  grep -q "^VLANs of dsw1.lab.test: 1 default, 100 users" "$out" || fail "the distribution switch's VLANs are missing"
  grep -q "^Interface counters of the last minute" "$out" || fail "no metric deltas"
  grep -q '"inDelta"' "$out" || fail "the counters hold no deltas"
  if grep -q "falling back to the loopback agents" "$out"; then
    grep -q "^  lo1.lab.test " "$out" || fail "the loopback agent was not imported in the fallback"
    grep -q "^  A.lab.test " "$out" && fail "the fallback crawled the namespace lab"
  else
    [ "$mode" = off ] && fail "ZV_DEMO_NAMESPACES=off did not fall back"
    for r in A B C D E; do grep -q "^  $r.lab.test " "$out" || fail "router $r was not discovered"; done
    grep -q "d-e .*-> E.lab.test" "$out" || fail "D's neighbour E is missing"
  fi
  local png="$dir/topology.png"
  [ -s "$png" ] || fail "no topology picture"
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "the picture is not a PNG"
  grep -q -- ' -- ' "$dir/topology.dot" || fail "no links in the picture"
  # The web page: its address, and what headless Chromium saw on it.
  grep -q "^demo: web page of the results: http://127.0.0.1:$web/" "$out" || fail "the web page's address is missing"
  grep -q "^demo: screenshots of the web page: " "$out" || fail "no clean screenshots of the web page"
  local shot
  for shot in devices topology-page traffic; do
    [ "$(head -c 8 "$dir/$shot.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "$shot.png is not a PNG"
  done
  local name
  for name in $(sed -n 's/^  \([^ ]*\.lab\.test\) .* interfaces; .*/\1/p' "$out"); do
    grep -q ">$name</a></td>" "$dir/devices.html" || fail "the device list lacks $name"
    grep -q "<text[^>]*>$name</text>" "$dir/topology-page.html" || fail "the topology lacks $name"
  done
  [ "$(grep -o 'class="edge link"' "$dir/topology-page.html" | wc -l)" -ge 3 ] || fail "the topology page has no links"
  # Two metrics minutes: two points per series of each polled interface.
  [ "$(grep -o '<div class="iface"' "$dir/traffic.html" | wc -l)" = 6 ] || fail "the traffic page lacks interfaces"
  [ "$(grep -o 'class="point in' "$dir/traffic.html" | wc -l)" -ge 24 ] || fail "the traffic charts lack points"
  # Nothing of the demo is left running.
  sleep 1
  if pgrep -f "$dir|$bin/zv-" >/dev/null; then pgrep -af "$dir|$bin/zv-"; fail "processes of the demo are still running"; fi
}
demo ""
demo off
echo "demo_test: passed"
