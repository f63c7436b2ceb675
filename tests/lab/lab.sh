#!/usr/bin/env bash
# Lab of real SNMP agents for the SNMP engine's interop tests.
#   lab.sh up       start everything (does nothing when already up and healthy)
#   lab.sh down     stop what up started and remove the state
#   lab.sh status   one line per component; exit 0 only when all are healthy
# State (configs, logs, pids) lives under $ZV_LAB_DIR (default /tmp/zv-lab).
# Addresses, credentials and expected facts are mirrored in lab.h: keep both in step.
# Run as root (CI is root). Traffic stays on 127.0.0.0/8.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB=${ZV_LAB_DIR:-/tmp/zv-lab}
PIDS=$LAB/pids
TIMEOUT=${ZV_LAB_TIMEOUT:-30}   # overall bound on readiness, seconds
PORT=1161
AUTHPASS=authpass123
PRIVPASS=privpass123
# Debian ships no IETF MIB files: load none, use numeric OIDs everywhere.
export MIBS=
SYSNAME_OID=1.3.6.1.2.1.1.5.0
# Debian's python3 (from scripts/setup): a version-manager shim on PATH costs seconds per start.
PY=/usr/bin/python3; [ -x $PY ] || PY=python3

case $LAB in /?*) ;; *) echo "lab: ZV_LAB_DIR must be an absolute path other than /" >&2; exit 2;; esac
LAB=${LAB%/}

T0=${EPOCHREALTIME/./}
elapsed() { local d=$(( ${EPOCHREALTIME/./} - T0 )); printf '%d.%02d' $((d / 1000000)) $((d % 1000000 / 10000)); }
say() { echo "lab: $*"; }
line() { printf 'lab: %-15s %-6s %s:%s%s\n' "$1" "$2" "${ADDR[$1]}" $PORT "${3:-}"; }  # line TAG STATE [NOTE]

# ---- components -------------------------------------------------------------
# Each group has NAME_define (adds its tags to TAGS with an address) and
# NAME_start; a group that changes the host (namespaces) also has NAME_stop.
# (GROUPS itself is taken: bash keeps the user's group ids there.)
GROUPS_=(snmpd sim dev bad)
TAGS=()
declare -A ADDR MODE

snmpd_define() { local i; for i in 1 2 3; do TAGS+=(snmpd-lo$i); ADDR[snmpd-lo$i]=127.0.0.1$i; done; }
sim_define() { TAGS+=(snmpsim-sw1); ADDR[snmpsim-sw1]=127.0.0.21; }
# Recorded devices from gen_devices.py, each served by its own snmpsim like sw1.
# (127.0.0.22 is left free: sw1's recording names it as its neighbour core1.)
DEVICES=(acc1:127.0.0.24 rtr1:127.0.0.25 dsw1:127.0.0.26 ex1:127.0.0.27)
dev_define() { local d; for d in "${DEVICES[@]}"; do TAGS+=(snmpsim-${d%%:*}); ADDR[snmpsim-${d%%:*}]=${d#*:}; done; }
BAD_MODES=(silent slow:3 loop backwards cycle endless toobig genErr garbage badid)
bad_define() {
  local i=31 m t
  for m in "${BAD_MODES[@]}"; do t=bad-${m%%:*}; TAGS+=($t); ADDR[$t]=127.0.0.$i; MODE[$t]=$m; i=$((i + 1)); done
}

# v3 users on every snmpd: "name auth priv" in net-snmp spelling, - for none.
# net-snmp's AES-192/AES-256 are the Blumenthal key extension (AES-192-C/-256-C are Reeder's).
snmpd_users() {
  local a p
  for a in 256 384 512; do for p in 128 192 256; do
    echo "u_sha${a}_aes${p} SHA-$a $([ $p = 128 ] && echo AES || echo AES-$p)"
  done; done
  # Hashes shorter than the AES key: only these exercise the key extension.
  echo "u_sha1_aes256 SHA AES-256"
  echo "u_sha224_aes256 SHA-224 AES-256"
  echo "u_sha256_noPriv SHA-256 -"
  echo "u_noauth - -"
}

snmpd_user_lines() {
  local u a p
  snmpd_users | while read -r u a p; do
    if [ "$a" = - ]; then echo "createUser $u"; echo "rouser $u noauth"
    elif [ "$p" = - ]; then echo "createUser $u $a $AUTHPASS"; echo "rouser $u auth"
    else echo "createUser $u $a $AUTHPASS $p $PRIVPASS"; echo "rouser $u priv"; fi
  done
}

snmpd_conf() {  # snmpd_conf DIR NAME LISTEN [extra lines]: writes DIR/snmpd.conf
  local d=$1 name=$2 listen=$3; shift 3
  mkdir -p "$d/persist"
  {
    echo "[snmp] persistentDir $d/persist"
    # Benchmarks point many pollers at one agent at once; a device's usual
    # socket buffer would drop their bursts and measure the drops instead.
    echo "[snmp] serverRecvBuf 4194304"
    echo "agentaddress $listen"
    echo "engineID tb-$name"
    echo "sysName $name.lab.test"
    echo "sysDescr Linux lab device $name"
    echo "sysLocation zv lab"
    echo "dontLogTCPWrappersConnects yes"
    echo "rocommunity public default"
    echo "createUser ${name}user SHA-256 $AUTHPASS AES $PRIVPASS"
    echo "rouser ${name}user priv"
    echo "${USER_LINES:=$(snmpd_user_lines)}"
    for l in "$@"; do echo "$l"; done
  } > "$d/snmpd.conf"
}

snmpd_start() {
  local i d
  for i in 1 2 3; do
    d=$LAB/lo$i
    snmpd_conf "$d" lo$i udp:127.0.0.1$i:$PORT
    launch snmpd-lo$i snmpd -f -Lo -I -smux -C -c "$d/snmpd.conf" -p "$d/snmpd.pid"
  done
}

sim_start() {
  local d=$LAB/sw1 as_nobody=()
  mkdir -p "$d/data" "$d/cache"
  # snmpsim drops to this user when root; it must still write its index cache.
  chmod 777 "$d/cache"
  [ "$(id -u)" -eq 0 ] && as_nobody=(--process-user=nobody --process-group=nogroup)
  $PY "$HERE/gen_switch.py" sw1 127.0.0.21 300 > "$d/data/public.snmprec" || return 1
  # snmpsim maps a v3 request with an empty context name to this file name.
  ln -sf public.snmprec "$d/data/1.3.6.1.6.1.1.0.snmprec"
  # --v3-engine-id applies to the --data-dir that follows it, so order matters.
  launch snmpsim-sw1 snmpsimd "${as_nobody[@]}" --cache-dir="$d/cache" --logging-method=null \
    --v3-engine-id=80001f8804737731 --data-dir="$d/data" --agent-udpv4-endpoint=127.0.0.21:$PORT \
    --v3-user=simuser --v3-auth-key=$AUTHPASS --v3-auth-proto=SHA256 \
    --v3-priv-key=$PRIVPASS --v3-priv-proto=AES
}

dev_start() {
  local d name dir as_nobody=()
  [ "$(id -u)" -eq 0 ] && as_nobody=(--process-user=nobody --process-group=nogroup)
  for d in "${DEVICES[@]}"; do
    name=${d%%:*}; dir=$LAB/$name
    mkdir -p "$dir/data" "$dir/cache" && chmod 777 "$dir/cache" || return 1
    $PY "$HERE/gen_devices.py" "$name" > "$dir/data/public.snmprec" || return 1
    ln -sf public.snmprec "$dir/data/1.3.6.1.6.1.1.0.snmprec"
    # Engine id 80 00 1F 88 04 followed by the name, as sw1's.
    launch snmpsim-$name snmpsimd "${as_nobody[@]}" --cache-dir="$dir/cache" --logging-method=null \
      --v3-engine-id=80001f8804$(printf %s "$name" | od -An -tx1 | tr -d ' \n') --data-dir="$dir/data" \
      --agent-udpv4-endpoint=${d#*:}:$PORT \
      --v3-user=simuser --v3-auth-key=$AUTHPASS --v3-auth-proto=SHA256 \
      --v3-priv-key=$PRIVPASS --v3-priv-proto=AES
  done
}

# All ten in one process (a thread each): the tags bad-* share the process tagged "bad".
bad_start() {
  local t agents=()
  for t in "${TAGS[@]}"; do [ -n "${MODE[$t]:-}" ] && agents+=("${ADDR[$t]}:$PORT:${MODE[$t]}"); done
  launch bad $PY "$HERE/badagent.py" "${agents[@]}"
}

for g in "${GROUPS_[@]}"; do ${g}_define; done

# ---- processes ----------------------------------------------------------------
# Start time from /proc: a pid is only ours if it still has the start time we recorded.
# Sets REPLY without forking: the readiness loop calls this often on a busy machine.
# A zombie counts as gone.
starttime() { local s; REPLY=; read -r s 2>/dev/null < /proc/$1/stat || return 1; s=${s##*) }; set -- $s; [ "$1" != Z ] && REPLY=${20}; }
is_ours() { starttime "$1" && [ "$REPLY" = "$2" ]; }

launch() {  # launch TAG CMD...: detached into its own session, output to log/TAG.log
  local tag=$1 pid; shift
  # Close the lock (fd 9): a daemon holding it would block every later lab.sh.
  setsid "$@" </dev/null >"$LAB/log/$tag.log" 2>&1 9>&- &
  pid=$!
  # Already gone (e.g. not installed): 0 never matches, so it reads as dead.
  starttime $pid || REPLY=0
  echo "$pid $REPLY $tag" >> "$PIDS"
  PID_OF[$tag]="$pid $REPLY"
}

declare -A PID_OF   # tag -> "pid starttime"
load_pids() { local pid st tag; PID_OF=(); [ -f "$PIDS" ] || return 1; while read -r pid st tag; do PID_OF[$tag]="$pid $st"; done < "$PIDS"; }
proc_of() { case $1 in bad-*) echo bad;; *) echo "$1";; esac; }
alive() { local k=$1; [[ $k == bad-* ]] && k=bad; local p=${PID_OF[$k]:-}; [ -n "$p" ] && is_ours $p; }

# ---- health ---------------------------------------------------------------------
sysname() {  # sysname ADDR SNMP-ARGS...: prints sysName.0 without quotes
  local a=$1; shift
  snmpget "$@" -r0 -t0.3 -Oqv "$a:$PORT" $SYSNAME_OID 2>/dev/null | tr -d '"'
}

probe() {  # probe TAG: the component answers as expected
  local t=$1 a=${ADDR[$1]}
  case $t in
    snmpd-lo*) [ "$(sysname $a -v2c -c public)" = "${t#snmpd-}.lab.test" ] ;;
    snmpsim-*) [ "$(sysname $a -v2c -c public)" = "${t#snmpsim-}.lab.test" ] &&
               [ "$(sysname $a -v3 -l authPriv -u simuser -a SHA-256 -A $AUTHPASS -x AES -X $PRIVPASS)" = "${t#snmpsim-}.lab.test" ] ;;
    # Some of them never answer a well-formed request: the bind is what can be checked.
    bad-*)     grep -q "^badagent ${MODE[$t]} on $a:$PORT\$" "$LAB/log/bad.log" 2>/dev/null ;;
  esac
}

log_tail() { sed 's/^/    | /' < <(tail -n 15 "$LAB/log/$(proc_of "$1").log" 2>/dev/null); }

wait_ready() {
  local pending=("${TAGS[@]}") next t rc=0 end=$(( ${EPOCHREALTIME/./} + TIMEOUT * 1000000 ))
  while ((${#pending[@]})); do
    next=()
    # Probe all pending components at once: one slow time-out must not hold up the rest.
    local -A job=()
    for t in "${pending[@]}"; do probe "$t" & job[$t]=$!; done
    for t in "${pending[@]}"; do
      if wait "${job[$t]}"; then line "$t" ready " ($(elapsed)s)"
      elif ! alive "$t"; then line "$t" FAILED " exited ($(elapsed)s)"; log_tail "$t"; rc=1
      else next+=("$t"); fi
    done
    pending=("${next[@]}")
    if ((${#pending[@]})) && (( ${EPOCHREALTIME/./} > end )); then
      for t in "${pending[@]}"; do
        line "$t" FAILED " not ready after ${TIMEOUT}s"; log_tail "$t"
      done
      return 1
    fi
    ((${#pending[@]})) && sleep 0.1
  done
  return $rc
}

healthy() { load_pids || return 1; local t; for t in "${TAGS[@]}"; do alive "$t" && probe "$t" || return 1; done; }

# Another lab (e.g. the shared one started by hand) on the same addresses would answer our probes.
ports_free() {
  local t busy
  busy=$(ss -Hlunp "sport = :$PORT" 2>/dev/null | awk '{print $4, $6}' | while read -r laddr proc; do
    for t in "${TAGS[@]}" any; do
      [ "$laddr" = "${ADDR[$t]:-0.0.0.0}:$PORT" ] || [ "$laddr" = "*:$PORT" ] && { echo "$laddr $proc"; break; }
    done; done)
  [ -z "$busy" ] && return 0
  say "FAILED udp port $PORT already taken on lab addresses:"; sed 's/^/    | /' <<< "$busy"; return 1
}

# ---- commands -------------------------------------------------------------------
up() {
  if healthy; then say "already up ($LAB)"; return 0; fi
  if [ -e "$LAB" ]; then
    say "stale state in $LAB: cleaning"
    down >/dev/null || { say "FAILED $LAB exists and was not made by lab.sh"; return 1; }
  fi
  ports_free || return 1
  mkdir -p "$LAB/log" && : > "$LAB/.zv-lab" && : > "$PIDS" || return 1
  local g
  # The simulator takes longest to come up: start it first so the others overlap with it.
  for g in sim dev snmpd bad; do ${g}_start || { say "FAILED starting $g"; return 1; }; done
  if wait_ready; then say "up in $(elapsed)s ($LAB)"; return 0; fi
  say "not ready after $(elapsed)s; logs kept in $LAB/log, run '$0 down' to clean"
  return 1
}

down() {
  # Refuse to delete a folder that up did not make.
  if [ -e "$LAB" ] && [ ! -e "$LAB/.zv-lab" ]; then say "$LAB is not a lab folder, leaving it"; return 1; fi
  local pid st tag live=() left=() p k g
  if [ -f "$PIDS" ]; then
    while read -r pid st tag; do
      is_ours "$pid" "$st" && { kill "$pid" 2>/dev/null; live+=("$pid:$st:$tag"); }
    done < "$PIDS"
  fi
  for k in $(seq 50); do
    left=(); for p in "${live[@]}"; do IFS=: read -r pid st tag <<< "$p"; is_ours "$pid" "$st" && left+=("$p"); done
    ((${#left[@]})) || break; sleep 0.1
  done
  for p in "${left[@]}"; do say "still alive after 5s: ${p##*:} (pid ${p%%:*}), killing"; kill -9 "${p%%:*}" 2>/dev/null; done
  for g in "${GROUPS_[@]}"; do declare -F ${g}_stop >/dev/null && ${g}_stop; done
  rm -rf "$LAB"
  say "down, stopped ${#live[@]} processes in $(elapsed)s"
}

status() {
  load_pids || { say "down"; return 3; }
  local t rc=0
  for t in "${TAGS[@]}"; do
    if ! alive "$t"; then line "$t" DEAD; rc=1
    elif ! probe "$t"; then line "$t" SICK; rc=1
    else line "$t" up; fi
  done
  return $rc
}

cmd=${1:-}
case $cmd in up|down|status) ;; *) echo "usage: $0 up|down|status" >&2; exit 2;; esac
# One lab per machine: the addresses are fixed, so serialise every caller.
exec 9>"$LAB.lock"
flock -w 120 9 || { say "another lab.sh holds $LAB.lock"; exit 1; }
$cmd
