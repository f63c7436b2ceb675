#!/usr/bin/env bash
# Builds the fuzz targets and runs each in turn for SECONDS (default 600),
# in a single process (the default: -jobs/-workers would fork a child), on a
# scratch copy of the committed seed corpus.
#   fuzz/run.sh [SECONDS]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-600}"
out="$root/build/fuzz"

"$root/fuzz/build.sh"

# target, then its extra libFuzzer options
targets=(
  "json -dict=$root/fuzz/json.dict"
  "jsonrpc -dict=$root/fuzz/json.dict"
  "snmp_msg"
  "snmp_usm"
)

status=0
for entry in "${targets[@]}"; do
  read -r t extra <<<"$entry"
  corpus="$t"
  [[ "$t" == snmp_msg ]] && corpus=snmp
  work="$out/corpus/$t"
  artifacts="$out/artifacts/$t"
  # Fuzzing grows the corpus; the committed seeds stay as they are.
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  cp "$root/fuzz/corpus/$corpus/." "$work/" -r
  log="$out/${t}_fuzz.run.log"
  echo "== ${t}_fuzz for ${secs}s (log: $log)"
  rc=0
  # shellcheck disable=SC2086
  ( cd "$out" && ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
      UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
      "./${t}_fuzz" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 \
        $extra -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$work" >"$log" 2>&1 ) || rc=$?
  grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true
  grep -E '^stat::' "$log" || true
  if (( rc != 0 )); then
    echo "!! ${t}_fuzz exited with $rc; artifacts in $artifacts"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" || true
    status=1
  fi
done
exit "$status"
