#!/usr/bin/env bash
# One snmpsim answering for every recorded device of a corpus folder, each
# under the SNMPv2c community equal to its file name without .snmprec.
#   corpus_sim.sh up CORPUS_DIR   copy the recordings, start snmpsim, wait until every one answers
#   corpus_sim.sh down            stop what up started and remove the state
# Serves udp 127.0.0.50:1161 (ZV_CORPUS_SIM_ENDPOINT), clear of tests/lab's addresses.
# State (data copy, cache, log, pid) lives under $ZV_CORPUS_SIM_DIR (default /tmp/zv-corpus-sim).
# Without a corpus folder up only says so and succeeds: the tests that need it skip.
set -uo pipefail

STATE=${ZV_CORPUS_SIM_DIR:-/tmp/zv-corpus-sim}
ENDPOINT=${ZV_CORPUS_SIM_ENDPOINT:-127.0.0.50:1161}
TIMEOUT=${ZV_CORPUS_SIM_TIMEOUT:-60}
export MIBS=

case $STATE in /?*) ;; *) echo "corpus_sim: ZV_CORPUS_SIM_DIR must be an absolute path other than /" >&2; exit 2;; esac
STATE=${STATE%/}
case $ENDPOINT in 127.*:*) ;; *) echo "corpus_sim: the endpoint must be on 127.0.0.0/8" >&2; exit 2;; esac

say() { echo "corpus_sim: $*"; }

# A pid is ours only while it keeps the start time recorded at launch.
starttime() { local s; read -r s 2>/dev/null < /proc/$1/stat || return 1; s=${s##*) }; set -- $s; [ "$1" != Z ] && echo "${20}"; }

answers() {  # answers COMMUNITY: the recording serves sysDescr.0 (every recording has it)
  snmpget -v2c -c "$1" -r0 -t0.5 -Oqv "$ENDPOINT" 1.3.6.1.2.1.1.1.0 2>/dev/null | grep -qv '^No Such'
}

down() {
  if [ -e "$STATE" ] && [ ! -e "$STATE/.zv-corpus-sim" ]; then say "$STATE is not ours, leaving it"; return 1; fi
  local pid st k n=0
  if [ -f "$STATE/pid" ]; then
    read -r pid st < "$STATE/pid"
    if [ "$(starttime "$pid")" = "$st" ]; then
      kill "$pid" 2>/dev/null; n=1
      for k in $(seq 50); do [ "$(starttime "$pid")" = "$st" ] || break; sleep 0.1; done
      [ "$(starttime "$pid")" = "$st" ] && { say "snmpsim (pid $pid) still alive after 5s, killing"; kill -9 "$pid" 2>/dev/null; }
    fi
  fi
  rm -rf "$STATE"
  say "down, stopped $n process"
}

up() {
  local corpus=${1:-} sim names=() f c pending next t0=$SECONDS as_nobody=() varbinds=()
  if [ -z "$corpus" ] || ! compgen -G "$corpus/*.snmprec" >/dev/null; then
    say "SKIPPED: no recordings in '${corpus}' (the corpus folder is absent); the corpus tests skip"
    return 0
  fi
  sim=$(command -v snmpsimd || command -v snmpsim-command-responder) || { say "FAILED: snmpsim is not installed"; return 1; }
  command -v snmpget >/dev/null || { say "FAILED: net-snmp's snmpget is not installed"; return 1; }
  if [ -f "$STATE/pid" ] && read -r pid st < "$STATE/pid" && [ "$(starttime "$pid")" = "$st" ] &&
     cmp -s <(cd "$corpus" && ls ./*.snmprec && cat ./*.snmprec) <(cd "$STATE/data" && ls ./*.snmprec && cat ./*.snmprec) &&
     answers "$(basename "$(compgen -G "$corpus/*.snmprec" | head -n1)" .snmprec)"; then
    say "already up on udp $ENDPOINT ($STATE)"; return 0
  fi
  [ -e "$STATE" ] && { say "stale state in $STATE: cleaning"; down >/dev/null || return 1; }
  if ss -Hlun "sport = :${ENDPOINT##*:}" 2>/dev/null | awk '{print $4}' | grep -qxF "$ENDPOINT"; then
    say "FAILED: udp $ENDPOINT is already taken"; return 1
  fi
  mkdir -p "$STATE/data" "$STATE/cache" && : > "$STATE/.zv-corpus-sim" || return 1
  # snmpsim drops to an unprivileged user when root: it must read the data and write its index cache.
  cp "$corpus"/*.snmprec "$STATE/data/" && chmod -R a+rX "$STATE" && chmod 777 "$STATE/cache" || return 1
  [ "$(id -u)" -eq 0 ] && as_nobody=(--process-user=nobody --process-group=nogroup)
  # Without it Debian's 0.4.5 hangs on a GETBULK of more than 64 varbinds.
  "$sim" --help 2>&1 | grep -q -- --max-varbinds && varbinds=(--max-varbinds=4096)
  setsid "$sim" "${as_nobody[@]}" "${varbinds[@]}" --cache-dir="$STATE/cache" --logging-method=null \
    --data-dir="$STATE/data" --agent-udpv4-endpoint="$ENDPOINT" </dev/null >"$STATE/snmpsim.log" 2>&1 9>&- &
  echo "$! $(starttime $! || echo 0)" > "$STATE/pid"
  for f in "$STATE"/data/*.snmprec; do c=${f##*/}; names+=("${c%.snmprec}"); done
  # One recording first: until snmpsim has indexed the data every request waits for its time-out.
  pending=("${names[0]}")
  while ((${#pending[@]})); do
    next=()
    for c in "${pending[@]}"; do answers "$c" || next+=("$c"); done
    [ "${pending[*]}" = "${names[0]}" ] && ((${#next[@]} == 0)) && next=("${names[@]:1}")
    pending=("${next[@]}")
    ((${#pending[@]})) || break
    read -r pid st < "$STATE/pid"
    if [ "$(starttime "$pid")" != "$st" ]; then
      say "FAILED: snmpsim exited"; sed 's/^/    | /' < <(tail -n 15 "$STATE/snmpsim.log"); return 1
    fi
    if (( SECONDS - t0 > TIMEOUT )); then
      say "FAILED: not answering after ${TIMEOUT}s: ${pending[*]}"; return 1
    fi
    sleep 0.2
  done
  say "${#names[@]} recordings on udp $ENDPOINT in $((SECONDS - t0))s ($STATE)"
}

cmd=${1:-}
case $cmd in
  up|down) ;;
  *) echo "usage: $0 up CORPUS_DIR | down" >&2; exit 2;;
esac
mkdir -p "$(dirname "$STATE")"
exec 9>"$STATE.lock"
flock -w 120 9 || { say "another corpus_sim.sh holds $STATE.lock"; exit 1; }
shift
$cmd "$@"
