#!/usr/bin/env bash
# Lab of real SNMP agents for the SNMP engine's interop tests.
#   lab.sh up       start everything (does nothing when already up and healthy)
#   lab.sh down     stop what up started and remove the state
#   lab.sh status   one line per component; exit 0 only when all are healthy
#   lab.sh lldpcli ROUTER ARGS...   lldpcli against that router's lldpd (net group)
#   lab.sh netns ROUTER             the router's network namespace (net group)
# State (configs, logs, pids) lives under $ZV_LAB_DIR (default /tmp/zv-lab).
# ZV_LAB_GROUPS="net sim" starts only those groups (default: all of them).
# Addresses, credentials and expected facts are mirrored in lab.h: keep both in step.
# Run as root (CI is root). Traffic stays on 127.0.0.0/8, and on 198.18.0.0/16
# inside the network namespaces the net group makes.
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
line() { printf 'lab: %-15s %-6s %s:%s%s\n' "$1" "$2" "${ADDR[$1]}" "${PORT_OF[$1]:-$PORT}" "${3:-}"; }  # line TAG STATE [NOTE]

# ---- components -------------------------------------------------------------
# Each group has NAME_define (adds its tags to TAGS with an address) and
# NAME_start; a group that changes the host (namespaces) also has NAME_stop.
# (GROUPS itself is taken: bash keeps the user's group ids there.)
ALL_GROUPS=(snmpd sim dev bad net)
# The simulators take longest to come up: start them first so the rest overlaps with them.
START_ORDER=(sim dev net snmpd bad)
TAGS=()
declare -A ADDR MODE PORT_OF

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

# ---- net: routers in network namespaces ---------------------------------------
# Five routers A-E, each a network namespace with its own snmpd on udp 161 and an
# lldpd registered in that snmpd over AgentX. The runner reaches them through one
# veth (zv-r0) and one route for 198.18.0.0/16, and that is all the lab changes in
# the default namespace: its forwarding stays as it is, and no router has a route
# outside 198.18.0.0/16, so a crawl that starts at a router stays in the lab.
NET=198.18.0.0/16
NET_NS=zv           # router X lives in namespace zvX
NET_UPLINK=zv-r0
NET_PORT=161
LLDP_REM_SYSNAME_OID=1.0.8802.1.1.2.1.4.1.1.9
# ROUTER NUMBER ADDRESS COMMUNITY (- : SNMPv3 only). Router N has the router id
# 198.18.255.N (also its LLDP management address) and the stub LAN 198.18.(9+N).0/24.
# Every router also has the v3 user userX (SHA-256/AES-128, the lab's passwords).
NET_ROUTERS=("A 1 198.18.0.2 public" "B 2 198.18.1.2 public" "C 3 198.18.2.2 public"
             "D 4 198.18.3.2 private" "E 5 198.18.5.2 -")
# Point-to-point links: ROUTER IFACE ADDRESS ROUTER IFACE ADDRESS, where router -
# is the default namespace and address - is none. lldpd runs on both ends of the
# links between routers and nowhere else, so no LLDP frame reaches the default
# namespace.
NET_LINKS=(
  "- zv-r0 198.18.0.1/30 A eth0 198.18.0.2/30"
  "A a-b 198.18.1.1/30 B b-a 198.18.1.2/30"
  "B b-c 198.18.2.1/30 C c-b 198.18.2.2/30"
  "B b-d 198.18.3.1/30 D d-b 198.18.3.2/30"
  "C c-d 198.18.4.1/30 D d-c 198.18.4.2/30"
  "D d-e 198.18.5.1/30 E e-d 198.18.5.2/30"
  # For tests that take an interface down: nothing is routed over it, so taking
  # it down changes what LLDP sees and nothing else.
  "A a-lldp - B b-lldp -"
)
# ROUTER DESTINATION NEXT-HOP. B, C and D form a cycle: C and D reach each other's
# LAN over c-d and everything else through B.
NET_ROUTES=(
  "A 198.18.0.0/16 198.18.1.2"
  "B 198.18.0.0/24 198.18.1.1" "B 198.18.10.0/24 198.18.1.1" "B 198.18.255.1/32 198.18.1.1"
  "B 198.18.12.0/24 198.18.2.2" "B 198.18.255.3/32 198.18.2.2" "B 198.18.4.0/30 198.18.2.2"
  "B 198.18.13.0/24 198.18.3.2" "B 198.18.255.4/32 198.18.3.2" "B 198.18.5.0/30 198.18.3.2"
  "B 198.18.14.0/24 198.18.3.2" "B 198.18.255.5/32 198.18.3.2"
  "C 198.18.0.0/16 198.18.2.1" "C 198.18.13.0/24 198.18.4.2"
  "D 198.18.0.0/16 198.18.3.1" "D 198.18.12.0/24 198.18.4.1" "D 198.18.14.0/24 198.18.5.2"
  "D 198.18.255.5/32 198.18.5.2"
  "E 198.18.0.0/16 198.18.5.1"
)
# Every lldpd understands CDP (D has to hear E); E speaks CDPv2 and no LLDP at all.
declare -A NET_NUM NET_ADDR NET_COMM NET_LLDP_FLAGS=([E]="-ccc -ll") NET_NIF
NET_NAMES=()
for r in "${NET_ROUTERS[@]}"; do
  read -r n num a c <<< "$r"; NET_NAMES+=($n); NET_NUM[$n]=$num; NET_ADDR[$n]=$a; NET_COMM[$n]=$c
done
unset r n num a c
NET_SIM=bridgesim-C  # snmpsim behind C's snmpd: sw1's BRIDGE, LAG and CDP subtrees
NET_PROXIED=(1.3.6.1.2.1.17 1.2.840.10006.300.43 1.3.6.1.4.1.9.9.23)

net_define() {
  [ -e "$LAB/net.skipped" ] && return
  local r t
  for r in "${NET_NAMES[@]}"; do for t in snmpd-$r lldpd-$r; do
    TAGS+=($t); ADDR[$t]=${NET_ADDR[$r]}; PORT_OF[$t]=$NET_PORT
  done; done
  TAGS+=($NET_SIM); ADDR[$NET_SIM]=${NET_ADDR[C]}; PORT_OF[$NET_SIM]=$NET_PORT
}

net_creds() {  # net_creds ROUTER: net-snmp arguments that reach it
  if [ "${NET_COMM[$1]}" = - ]; then
    echo "-v3 -l authPriv -u user$1 -a SHA-256 -A $AUTHPASS -x AES -X $PRIVPASS"
  else echo "-v2c -c ${NET_COMM[$1]}"; fi
}

net_is_router() { [ -n "${1:-}" ] && [ -n "${NET_NUM[$1]:-}" ]; }

# What the router's LLDP remote table must name once every neighbour has been
# heard: the other end of each of its links, sorted, on one line.
net_neighbours() {
  local l n1 i1 a1 n2 i2 a2
  for l in "${NET_LINKS[@]}"; do
    read -r n1 i1 a1 n2 i2 a2 <<< "$l"
    [ "$n1" = - ] && continue
    [ "$n1" = "$1" ] && echo "$n2.lab.test"; [ "$n2" = "$1" ] && echo "$n1.lab.test"
  done | sort | tr '\n' ' '
}

net_remote_names() {  # what the router's snmpd serves as lldpRemSysName, as net_neighbours
  snmpbulkwalk $(net_creds $1) -r0 -t0.5 -Oqv ${NET_ADDR[$1]}:$NET_PORT $LLDP_REM_SYSNAME_OID 2>/dev/null |
    tr -d '"' | sort | tr '\n' ' '
}

net_lldp_ifaces() {  # net_lldp_ifaces ROUTER: its interfaces towards other routers, comma-separated
  local l n1 i1 a1 n2 i2 a2 out=()
  for l in "${NET_LINKS[@]}"; do
    read -r n1 i1 a1 n2 i2 a2 <<< "$l"
    [ "$n1" = - ] && continue
    [ "$n1" = "$1" ] && out+=($i1); [ "$n2" = "$1" ] && out+=($i2)
  done
  local IFS=,; echo "${out[*]}"
}

# Through C's snmpd: each proxied subtree answers GETNEXT with a name inside it.
net_proxied() {
  local out p
  out=$(snmpgetnext -v2c -c ${NET_COMM[C]} -r0 -t1 -Oqn ${NET_ADDR[C]}:$NET_PORT "${NET_PROXIED[@]}" 2>/dev/null) || return 1
  for p in "${NET_PROXIED[@]}"; do grep -q "^\.$p\." <<< "$out" || return 1; done
}

# Why this machine cannot make the lab's namespaces and links (e.g. an
# unprivileged container); prints nothing when it can. Tries what up needs:
# a namespace, a command inside it, and a veth from the default namespace into it.
net_unusable() {
  local ns=${NET_NS}probe$$ err rc
  err=$({ ip netns add $ns && ip netns exec $ns true &&
          ip link add ${NET_NS}p$$ type veth peer name p0 netns $ns; } 2>&1 >/dev/null)
  rc=$?
  ip link del ${NET_NS}p$$ 2>/dev/null; ip netns del $ns 2>/dev/null
  ((rc)) && { head -n1 <<< "${err:-ip exited with $rc}"; }
  return 0
}

# Like ports_free: another lab (the shared test bed started by hand, or this one
# under another ZV_LAB_DIR) would answer on the same addresses or own the names.
net_free() {
  local busy r
  busy=$(ip -4 route show table all root $NET 2>/dev/null | grep -Ev '^(local|broadcast) ' | sed 's/^/route /'
         ip -4 -o addr show to $NET 2>/dev/null | awk '{print "address", $4, "on", $2}'
         ip -o link show $NET_UPLINK 2>/dev/null | awk '{sub(/@.*/, "", $2); print "link", $2}'
         for r in "${NET_NAMES[@]}"; do [ -e /run/netns/$NET_NS$r ] && echo "namespace $NET_NS$r"; done)
  [ -z "$busy" ] && return 0
  say "FAILED $NET or the net group's names are already in use (another lab, or one left over):"
  sed 's/^/    | /' <<< "$busy"; return 1
}

# Everything net_start changes on the host, one line each in the order made, so
# that down undoes exactly that, also after an up that failed half-way.
net_made() { echo "$*" >> "$LAB/net/made"; }

net_mac() {  # net_mac ROUTER: sets REPLY to the router's next interface address
  NET_NIF[$1]=$(( ${NET_NIF[$1]:-0} + 1 ))
  printf -v REPLY '02:7a:76:00:%02x:%02x' ${NET_NUM[$1]} ${NET_NIF[$1]}
}

net_ifup() {  # net_ifup ROUTER IFACE ADDRESS
  local in=(); [ "$1" != - ] && in=(-n $NET_NS$1)
  { [ "$3" = - ] || ip "${in[@]}" addr add $3 dev $2; } && ip "${in[@]}" link set $2 up
}

net_link() {  # net_link ROUTER IFACE ADDRESS ROUTER IFACE ADDRESS (as in NET_LINKS)
  local n1=$1 i1=$2 a1=$3 n2=$4 i2=$5 a2=$6 end1=($i1) end2
  # Fixed MAC addresses: chassis and port ids in LLDP stay the same from one up to the next.
  if [ "$n1" != - ]; then net_mac $n1; end1+=(address $REPLY netns $NET_NS$n1); fi
  net_mac $n2; end2=($i2 address $REPLY netns $NET_NS$n2)
  ip link add "${end1[@]}" type veth peer name "${end2[@]}" || return 1
  [ "$n1" = - ] && net_made link $i1
  net_ifup $n1 $i1 $a1 && net_ifup $n2 $i2 $a2
}

net_snmpd_conf() {  # net_snmpd_conf ROUTER DIR
  local r=$1 d=$2 p
  mkdir -p "$d/persist"
  {
    echo "[snmp] persistentDir $d/persist"
    echo "agentaddress udp:$NET_PORT"
    echo "engineID zv-$r"
    echo "sysName $r.lab.test"
    echo "sysDescr Linux lab router $r"
    echo "sysLocation zv lab"
    echo "dontLogTCPWrappersConnects yes"
    [ "${NET_COMM[$r]}" != - ] && echo "rocommunity ${NET_COMM[$r]} default"
    echo "createUser user$r SHA-256 $AUTHPASS AES $PRIVPASS"
    echo "rouser user$r priv"
    echo "master agentx"
    echo "agentXSocket unix:$d/agentx.sock"
    if [ "$r" = C ]; then for p in "${NET_PROXIED[@]}"; do echo "proxy -v 2c -c public 127.0.0.1:$PORT .$p"; done; fi
  } > "$d/snmpd.conf"
}

net_lldpd_conf() {  # net_lldpd_conf ROUTER DIR
  {
    echo "configure system hostname $1.lab.test"
    echo "configure system description \"Lab router $1\""
    echo "configure system ip management pattern 198.18.255.${NET_NUM[$1]}"
    # TTL is 4 intervals: a neighbour that is gone leaves the table within 8 s.
    echo "configure lldp tx-interval 2"
  } > "$2/lldpd.conf"
}

net_start() {
  local r l n1 i1 a1 n2 i2 a2 d sim=$LAB/net/C/sim as_nobody=() end re
  mkdir -p "$LAB/net" || return 1
  for r in "${NET_NAMES[@]}"; do
    ip netns add $NET_NS$r || return 1
    net_made netns $NET_NS$r
    ip -n $NET_NS$r link set lo up && ip netns exec $NET_NS$r sysctl -qw net.ipv4.ip_forward=1 || return 1
  done
  for l in "${NET_LINKS[@]}"; do
    read -r n1 i1 a1 n2 i2 a2 <<< "$l"; net_link $n1 $i1 $a1 $n2 $i2 $a2 || return 1
  done
  for r in "${NET_NAMES[@]}"; do
    # A stub LAN, so that other routers have a prefix behind this one with a next hop.
    net_mac $r; a1=$REPLY; net_mac $r
    ip -n $NET_NS$r link add lan0 address $a1 type veth peer name lan0p address $REPLY &&
      net_ifup $r lan0 198.18.$((9 + ${NET_NUM[$r]})).1/24 && net_ifup $r lan0p - &&
      ip -n $NET_NS$r addr add 198.18.255.${NET_NUM[$r]}/32 dev lo || return 1
  done
  ip route add $NET via ${NET_ADDR[A]} dev $NET_UPLINK || return 1
  net_made route $NET via ${NET_ADDR[A]} dev $NET_UPLINK
  for l in "${NET_ROUTES[@]}"; do
    read -r r n1 n2 <<< "$l"; ip -n $NET_NS$r route add $n1 via $n2 || return 1
  done

  [ "$(id -u)" -eq 0 ] && as_nobody=(--process-user=nobody --process-group=nogroup)
  mkdir -p "$sim/data" "$sim/cache" && chmod 777 "$sim/cache" || return 1
  re=$(printf '%s.|' "${NET_PROXIED[@]}"); re=${re%|}
  $PY "$HERE/gen_switch.py" sw1 127.0.0.21 300 | grep -E "^(${re//./\\.})" > "$sim/data/public.snmprec" || return 1
  launch $NET_SIM ip netns exec ${NET_NS}C snmpsimd "${as_nobody[@]}" --cache-dir="$sim/cache" \
    --logging-method=null --data-dir="$sim/data" --agent-udpv4-endpoint=127.0.0.1:$PORT
  for r in "${NET_NAMES[@]}"; do
    d=$LAB/net/$r; net_snmpd_conf $r "$d"
    launch snmpd-$r ip netns exec $NET_NS$r snmpd -f -Lo -I -smux -C -c "$d/snmpd.conf" -p "$d/snmpd.pid"
  done
  # lldpd retries a missing AgentX master only every 15 s: start it once the
  # socket is there, or LLDP-MIB stays empty long after lldpd has neighbours.
  end=$(( ${EPOCHREALTIME/./} + TIMEOUT * 1000000 ))
  for r in "${NET_NAMES[@]}"; do
    until [ -S "$LAB/net/$r/agentx.sock" ] || ! alive snmpd-$r || (( ${EPOCHREALTIME/./} > end )); do sleep 0.05; done
  done
  for r in "${NET_NAMES[@]}"; do
    d=$LAB/net/$r; net_lldpd_conf $r "$d"
    launch lldpd-$r ip netns exec $NET_NS$r lldpd -d ${NET_LLDP_FLAGS[$r]:--c} -x -X "$d/agentx.sock" \
      -u "$d/lldpd.sock" -O "$d/lldpd.conf" -I "$(net_lldp_ifaces $r)" -C "$(net_lldp_ifaces $r | cut -d, -f1)"
  done
}

net_stop() {
  local made=$LAB/net/made kind what ns pids=() left=() pid k
  [ -f "$made" ] || return 0
  # Whatever still runs in the lab's namespaces was started there by the lab or
  # by a test (lldpd's own children, an ip netns exec): the namespace goes with it.
  for ns in $(awk '$1 == "netns" {print $2}' "$made"); do pids+=($(ip netns pids $ns 2>/dev/null)); done
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  for k in $(seq 50); do
    left=(); for pid in "${pids[@]}"; do starttime $pid && left+=($pid); done
    ((${#left[@]})) || break; sleep 0.1
  done
  ((${#left[@]})) && { say "still alive after 5s in the namespaces: ${left[*]}, killing"; kill -9 "${left[@]}" 2>/dev/null; }
  tac "$made" | while read -r kind what; do
    case $kind in
      route) ip route del $what ;;
      link) ip link del $what ;;
      netns) ip netns del $what ;;
    esac 2>/dev/null
  done
  rm -f "$made"
}

# Groups to run: ZV_LAB_GROUPS, else the ones the last up started, else all.
select_groups() {
  local want=${ZV_LAB_GROUPS:-} g ok a
  [ -z "$want" ] && [ "$cmd" != up ] && [ -f "$LAB/groups" ] && want=$(< "$LAB/groups")
  GROUPS_=()
  for g in ${want:-${ALL_GROUPS[*]}}; do
    ok=; for a in "${ALL_GROUPS[@]}"; do [ "$g" = "$a" ] && ok=1; done
    [ -n "$ok" ] || { echo "lab: unknown group '$g' in ZV_LAB_GROUPS (groups: ${ALL_GROUPS[*]})" >&2; exit 2; }
    GROUPS_+=("$g")
  done
}
selected() { local g; for g in "${GROUPS_[@]}"; do [ "$g" = "$1" ] && return 0; done; return 1; }
define_tags() { local g; TAGS=(); ADDR=(); MODE=(); PORT_OF=(); for g in "${GROUPS_[@]}"; do ${g}_define; done; }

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
sysname() {  # sysname ADDR:PORT SNMP-ARGS...: prints sysName.0 without quotes
  local a=$1; shift
  snmpget "$@" -r0 -t0.3 -Oqv "$a" $SYSNAME_OID 2>/dev/null | tr -d '"'
}

probe() {  # probe TAG: the component answers as expected
  local t=$1 a=${ADDR[$1]}
  case $t in
    snmpd-lo*) [ "$(sysname $a:$PORT -v2c -c public)" = "${t#snmpd-}.lab.test" ] ;;
    snmpsim-*) [ "$(sysname $a:$PORT -v2c -c public)" = "${t#snmpsim-}.lab.test" ] &&
               [ "$(sysname $a:$PORT -v3 -l authPriv -u simuser -a SHA-256 -A $AUTHPASS -x AES -X $PRIVPASS)" = "${t#snmpsim-}.lab.test" ] ;;
    # Some of them never answer a well-formed request: the bind is what can be checked.
    bad-*)     grep -q "^badagent ${MODE[$t]} on $a:$PORT\$" "$LAB/log/bad.log" 2>/dev/null ;;
    snmpd-?)   [ "$(sysname $a:$NET_PORT $(net_creds ${t#snmpd-}))" = "${t#snmpd-}.lab.test" ] ;;
    # Ready once the router's snmpd serves, over AgentX, a neighbour on every link.
    lldpd-?)   [ "$(net_remote_names ${t#lldpd-})" = "$(net_neighbours ${t#lldpd-})" ] ;;
    $NET_SIM)  net_proxied ;;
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
  if healthy; then net_skip_note; say "already up ($LAB)"; return 0; fi
  if [ -e "$LAB" ]; then
    say "stale state in $LAB: cleaning"
    down >/dev/null || { say "FAILED $LAB exists and was not made by lab.sh"; return 1; }
  fi
  ports_free || return 1
  local g skip=
  if selected net; then
    skip=$(net_unusable)
    [ -n "$skip" ] || net_free || return 1
  fi
  mkdir -p "$LAB/log" && : > "$LAB/.zv-lab" && : > "$PIDS" && echo "${GROUPS_[*]}" > "$LAB/groups" || return 1
  # Tests read the marker to skip what needs the namespaces; the rest still comes up.
  [ -n "$skip" ] && { echo "$skip" > "$LAB/net.skipped"; net_skip_note; }
  define_tags
  for g in "${START_ORDER[@]}"; do
    selected $g && ! { [ $g = net ] && [ -n "$skip" ]; } || continue
    ${g}_start || { say "FAILED starting $g"; return 1; }
  done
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
  # Every group, not only the selected ones: whatever up made has to go.
  for g in "${ALL_GROUPS[@]}"; do declare -F ${g}_stop >/dev/null && ${g}_stop; done
  rm -rf "$LAB"
  say "down, stopped ${#live[@]} processes in $(elapsed)s"
}

status() {
  load_pids || { say "down"; return 3; }
  local t rc=0
  net_skip_note
  for t in "${TAGS[@]}"; do
    if ! alive "$t"; then line "$t" DEAD; rc=1
    elif ! probe "$t"; then line "$t" SICK; rc=1
    else line "$t" up; fi
  done
  return $rc
}

net_skip_note() {
  selected net && [ -e "$LAB/net.skipped" ] &&
    say "net SKIPPED (cannot create network namespaces: $(< "$LAB/net.skipped"))"
  return 0
}

cmd=${1:-}
case $cmd in
  up|down|status) ;;
  # Read-only helpers for tests and people: no lock, so they work while a test holds the lab.
  lldpcli|netns)
    net_is_router "${2:-}" || { echo "usage: $0 $cmd ROUTER ... (routers: ${NET_NAMES[*]})" >&2; exit 2; }
    [ $cmd = netns ] && { echo $NET_NS$2; exit 0; }
    r=$2; shift 2
    exec ip netns exec $NET_NS$r lldpcli -u "$LAB/net/$r/lldpd.sock" "$@" ;;
  *) echo "usage: $0 up|down|status | lldpcli ROUTER ARGS... | netns ROUTER" >&2; exit 2;;
esac
select_groups
define_tags
# One lab per machine: the addresses are fixed, so serialise every caller.
exec 9>"$LAB.lock"
flock -w 120 9 || { say "another lab.sh holds $LAB.lock"; exit 1; }
$cmd
