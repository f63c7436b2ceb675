#!/usr/bin/env bash
# The Debian package of a release build, checked with the tools an operator
# and Debian use: lintian accepts it without an error or a warning, its
# dependencies name the package of every library the binaries load, its
# files land where the unit and the man pages expect them, the agent
# extracted with dpkg-deb starts, answers `zv-agentctl ping` and stops, and
# `systemd-analyze verify` accepts the unit it installs.
#
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
work=$(mktemp -d)
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -9 "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

deb=$("$src/scripts/package" --build-dir "$build" --out "$work/out" --no-build | tail -n 1)
if [ ! -f "$deb" ]; then
  echo "FAIL: scripts/package made no package"
  exit 1
fi
version=$(sed -n 's/^project(zv_inventory_agent VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(basename "$deb")" = "zv-inventory-agent_${version}_$(dpkg --print-architecture).deb" ] &&
  pass "named $(basename "$deb")" || fail "package named $(basename "$deb")"

# --- lintian: no error and no warning (deploy/README.md lists the
# informational tags left).
if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.txt" 2>&1; then
  pass "lintian"
else
  fail "lintian:"
fi
grep -v '^running with root privileges' "$work/lintian.txt"

# --- Files: where they must be, with the modes an install needs.
dpkg-deb -x "$deb" "$work/root"
root=$work/root
while read -r path mode; do
  if [ ! -f "$root$path" ]; then
    fail "$path is not in the package"
  elif [ "$(stat -c %a "$root$path")" != "$mode" ]; then
    fail "$path has mode $(stat -c %a "$root$path"), not $mode"
  fi
done <<'EOF'
/usr/bin/zv-inventory-agent 755
/usr/bin/zv-agentctl 755
/lib/systemd/system/zv-inventory-agent.service 644
/etc/zv-agent/config.json 644
/usr/share/man/man1/zv-inventory-agent.1.gz 644
/usr/share/man/man1/zv-agentctl.1.gz 644
/usr/share/doc/zv-inventory-agent/copyright 644
/usr/share/doc/zv-inventory-agent/changelog.gz 644
EOF
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/zv-agent/config.json &&
  pass "config.json is a conffile" || fail "config.json is not a conffile"
# Disabled until the operator enables it: no enablement link is shipped.
if find "$root" -path '*.wants/*' | grep -q .; then fail "the package ships an enabled unit"; else pass "unit not enabled"; fi
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$root/etc/zv-agent/config.json" &&
  pass "config.json parses" || fail "config.json is not JSON"
for page in zv-inventory-agent zv-agentctl; do
  if warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null) && [ -z "$warnings" ]; then
    pass "man page of $page"
  else
    fail "man page of $page: $warnings"
  fi
done

# --- Depends: computed from the binaries, so every shared library they
# need belongs to a package it names.
depends=$(dpkg-deb -f "$deb" Depends)
for bin in zv-inventory-agent zv-agentctl; do
  for lib in $(objdump -p "$root/usr/bin/$bin" | awk '$1 == "NEEDED" {print $2}'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
    if [ -z "$owner" ]; then
      fail "$bin needs $lib, which no package owns"
    elif ! sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -Fqx "$owner"; then
      fail "$bin needs $lib of $owner, missing from Depends: $depends"
    fi
  done
done
pass "Depends: $depends"

# --- The extracted binaries run: the agent starts, answers a ping and stops
# when asked.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo '{"agent_id": 42, "agent_token": "package-test-token"}' >"$work/id.json"
(cd "$work" && exec "$root/usr/bin/zv-inventory-agent" -config-file "$root/etc/zv-agent/config.json" \
  -zv-identity-file "$work/id.json" -rpc-port "$port" -logger stdout >"$work/agent.out" 2>&1) &
agent_pid=$!
ctl=("$root/usr/bin/zv-agentctl" --port "$port" --timeout 5)
pinged=0
for _ in $(seq 600); do
  if "${ctl[@]}" ping >"$work/ping.out" 2>&1; then pinged=1; break; fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$pinged" = 1 ] && grep -q '"ts"' "$work/ping.out"; then pass "ping"; else fail "ping: $(cat "$work/ping.out")"; fi
"${ctl[@]}" shutdown '{"time":0}' >/dev/null || fail "shutdown call"
stopped=0
for _ in $(seq 600); do
  if ! kill -0 "$agent_pid" 2>/dev/null; then stopped=1; break; fi
  sleep 0.1
done
if [ "$stopped" = 1 ]; then
  wait "$agent_pid"
  rc=$?
  agent_pid=
  [ "$rc" = 0 ] && pass "agent stopped" || fail "agent exited with $rc"
else
  fail "agent still running a minute after shutdown"
fi
grep -q '"msg":"agent started"' "$work/agent.out" || fail "no start in the agent's output: $(tail -n 5 "$work/agent.out")"

# --- The installed unit: its ExecStart and ExecStop binaries and its
# Documentation= man page are found where the package puts them, seen
# through overlays of the extracted /usr/bin and /usr/share/man on the
# host's, in a mount namespace of this test only.
unit=$root/lib/systemd/system/zv-inventory-agent.service
grep -q '^ExecStart=/usr/bin/zv-inventory-agent ' "$unit" || fail "ExecStart does not run /usr/bin/zv-inventory-agent"
grep -q '^LoadCredential=id.json:/etc/zv-agent/identity/id.json$' "$unit" || fail "the unit does not load the identity"
if unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin &&
    mount -t overlay overlay -o "lowerdir=$1/usr/share/man:/usr/share/man" /usr/share/man &&
    exec systemd-analyze verify "$2"' sh "$root" "$unit" >"$work/verify.txt" 2>&1 && [ ! -s "$work/verify.txt" ]; then
  pass "systemd-analyze verify"
else
  fail "systemd-analyze verify: $(cat "$work/verify.txt")"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
