#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz/ (ASan + UBSan, one compile at
# a time). Not part of the CMake build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/fuzz"
obj="$out/obj"
mkdir -p "$obj"

CXX="${CXX:-clang++-14}"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -include "$root/fuzz/source_location_shim.h" -I "$root/src")

json_srcs=(json/json.cpp base/utf8.cpp)
rpc_srcs=(json/json.cpp json/decode.cpp compress/gzip.cpp jsonrpc/jsonrpc.cpp
          log/logger.cpp log/rotating_file.cpp core/sentry.cpp base/gofmt.cpp
          base/stacktrace.cpp base/utf8.cpp)
snmp_srcs=(snmp/ber.cpp base/gofmt.cpp base/utf8.cpp)
usm_srcs=(snmp/ber.cpp snmp/usm.cpp snmp/session.cpp base/context.cpp base/gofmt.cpp base/utf8.cpp)

newest_header="$(find "$root/src" "$root/fuzz" -name '*.h' -printf '%T@\n' | sort -n | tail -1)"

# Recompiles when the source, any project header or this script changed.
compile() {
  local src="$1" o="$2"
  if [[ -f "$o" ]]; then
    local ot st sc
    ot="$(stat -c %Y "$o")"
    st="$(stat -c %Y "$src")"
    sc="$(stat -c %Y "${BASH_SOURCE[0]}")"
    if (( ot >= st && ot >= ${newest_header%.*} && ot >= sc )); then return; fi
  fi
  echo "  CXX $src" >&2
  "$CXX" "${flags[@]}" -c "$src" -o "$o"
}

objects() {
  local s
  for s in "$@"; do
    compile "$root/src/$s" "$obj/${s//\//_}.o"
    printf '%s\n' "$obj/${s//\//_}.o"
  done
}

link() {
  local name="$1"; shift
  compile "$root/fuzz/$name.cpp" "$obj/$name.o"
  mapfile -t objs < <(objects "$@" | grep '\.o$')
  echo "  LD  $out/$name" >&2
  "$CXX" "${flags[@]}" "$obj/$name.o" "${objs[@]}" -lfmt -lz -lcrypto -o "$out/$name"
}

link json_fuzz "${json_srcs[@]}"
link jsonrpc_fuzz "${rpc_srcs[@]}"
link snmp_msg_fuzz "${snmp_srcs[@]}"
link snmp_usm_fuzz "${usm_srcs[@]}"
