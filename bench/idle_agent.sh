#!/usr/bin/env bash
# CPU, memory and threads of the agent idling with no configuration.
#
#   bench/idle_agent.sh [BINARY [SECONDS [ARGS...]]]
#
# BINARY defaults to build/release/src/main/zv-inventory-agent, SECONDS to 60.
# ARGS replace the agent's own arguments, so any long-running command can
# stand in for it (e.g. `bench/idle_agent.sh sleep 10 100`).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$repo/build/release/src/main/zv-inventory-agent}
secs=${2:-60}
settle=5

if [[ ! $secs =~ ^[1-9][0-9]*$ ]]; then
  echo "idle_agent: duration must be a positive number of seconds, got '$secs'" >&2
  exit 2
fi
if [[ $bin != */* ]]; then
  bin=$(type -P "$bin") || { echo "idle_agent: '$1' not found" >&2; exit 2; }
fi
bin=$(realpath "$bin")
if [[ ! -x $bin ]]; then
  echo "idle_agent: $bin is not an executable (build it with bench/run.sh)" >&2
  exit 2
fi
clk_tck=$(getconf CLK_TCK)

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-idle.XXXXXX")
if (($# > 2)); then
  args=("${@:3}")
else
  echo '{"agent_id": 42, "agent_token": "idle-bench-token"}' > "$work/id.json"
  args=(-rpc-port 0 -logger "$work/agent.log" -zv-identity-file "$work/id.json")
fi

pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if [[ -n $pid ]]; then wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cd "$work"
"$bin" "${args[@]}" >"$work/agent.out" 2>&1 &
pid=$!

# Fails with the agent's last output when it is gone.
alive() {
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_agent: $bin exited early; its last output:" >&2
    tail -n 20 "$work/agent.out" >&2 || true
    exit 1
  fi
}

# utime+stime in clock ticks. The command name may hold spaces or ')', so
# fields are counted from the last ')'.
cpu_ticks() {
  local stat rest
  stat=$(<"/proc/$pid/stat")
  rest=${stat##*) }
  local -a f
  read -r -a f <<<"$rest"
  echo $((f[11] + f[12]))
}

# A field of /proc/PID/status in kB.
status_kb() {
  local key val _
  while read -r key val _; do
    if [[ $key == "$1:" ]]; then
      echo "$val"
      return
    fi
  done <"/proc/$pid/status"
  echo 0
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# x in kB as MiB with one decimal.
mib() { local t=$((($1 * 10 + 512) / 1024)); echo "$((t / 10)).$((t % 10))"; }

for _ in $(seq "$settle"); do
  sleep 1
  alive
done

t0=$(now_ms)
c0=$(cpu_ticks)
for _ in $(seq "$secs"); do
  sleep 1
  alive
done
c1=$(cpu_ticks)
t1=$(now_ms)
rss=$(status_kb VmRSS)
hwm=$(status_kb VmHWM)
anon=$(status_kb RssAnon)
threads=$(status_kb Threads)

# Thousandths of a percent of one core, rounded, in integer arithmetic: the
# target is below a tenth of one.
num=$(((c1 - c0) * 1000 * 100 * 1000))
den=$((clk_tck * (t1 - t0)))
milli=$(((num + den / 2) / den))
printf 'idle agent: cpu %d.%03d%% of one core over %d s, rss %s MiB (max %s MiB), RssAnon %s MiB, threads %d\n' \
  $((milli / 1000)) $((milli % 1000)) "$secs" "$(mib "$rss")" "$(mib "$hwm")" "$(mib "$anon")" "$threads"
echo "targets: cpu < 0.05%, threads <= 12, RssAnon < 5 MiB"
