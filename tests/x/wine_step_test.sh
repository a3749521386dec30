#!/usr/bin/env bash
# The Wine step of ./x, run from a scratch copy of x (so its build tree, prefix
# and wineserver are the scratch folder's own):
#   - a first set-up marks the prefix ready and writes nothing outside the build tree;
#   - running it again while the prefix's wineserver still runs works (idempotent);
#   - a set-up that fails says what failed; one that did not finish is done again;
#   - an interrupted run ends the wineserver it started.
set -uo pipefail
checkout=$1
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vardel-x-wine-XXXXXX")"
prefix="$scratch/build/wineprefix"
failures=0

# The wineserver processes that serve $prefix.
prefix_servers() {
  local pid
  for pid in $(pgrep -x 'wineserver|wineserver64' 2>/dev/null); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$prefix" && echo "$pid"
  done
}
cleanup() {
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
wine_step() { (wine_environment; ensure_wine_prefix && start_wine) 2>&1; }

cp "$checkout/x" "$scratch/x"
mkdir -p "$scratch/real-home"
export HOME="$scratch/real-home"
cd "$scratch"
# shellcheck source=/dev/null
source ./x
set +e

out="$(wine_step)"; status=$?
echo "$out"
check "the first set-up succeeds" test "$status" -eq 0
check "the prefix is marked ready" test -f "$prefix/.vardel-prefix-ready"
check "Wine's home is in the build tree" test -d "$scratch/build/wine-home"
check "nothing was written to the real home" test -z "$(ls -A "$HOME")"

out="$(wine_step)"; status=$?
echo "$out"
check "running again while the prefix's wineserver runs succeeds" test "$status" -eq 0
check "one wineserver serves the prefix" test "$(prefix_servers | wc -l)" -eq 1

(wine_environment; stop_wine)
rm -f "$prefix/.vardel-prefix-ready"
out="$( (wine_environment; WINE=/bin/false; ensure_wine_prefix) 2>&1)"; status=$?
echo "$out"
check "a failed set-up fails" test "$status" -ne 0
check "and says what failed" grep -q "wineboot -i failed" <<<"$out"

out="$(wine_step)"; status=$?
echo "$out"
check "an unfinished set-up is done again" grep -q "was not set up completely; setting it up again" <<<"$out"
check "and succeeds" test "$status" -eq 0
check "the redone prefix is marked ready" test -f "$prefix/.vardel-prefix-ready"

# An interrupted test run: the first tests stand-in waits until it is killed.
(wine_environment; stop_wine)
setsid bash -c 'source ./x; ctest() { touch "$ROOT/tests-running"; sleep 300; }; run_tests' \
  >"$scratch/interrupted.log" 2>&1 &
leader=$!
for _ in $(seq 600); do [[ -f $scratch/tests-running ]] && break; sleep 0.1; done
check "the interrupted run had started its wineserver" test -n "$(prefix_servers)"
kill -TERM -- "-$leader" 2>/dev/null
for _ in $(seq 300); do [[ -z $(prefix_servers) ]] && break; sleep 0.1; done
check "the interruption ended the prefix's wineserver" test -z "$(prefix_servers)"
check "nothing was written to the real home" test -z "$(ls -A "$HOME")"

echo "$failures failed"
((failures == 0))
