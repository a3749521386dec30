#!/usr/bin/env bash
# Builds one pinned sing-box release for the tests that run the real engine:
#   build_sing_box.sh VERSION OUTPUT_DIR
# writes OUTPUT_DIR/sing-box, or, when that cannot be done, OUTPUT_DIR/unavailable.txt
# with the reason, which those tests give when they skip. It never fails the build.
# The machine's own Go builds it (no other toolchain is fetched); Go keeps its module
# and build caches in their usual per-user places, so another checkout reuses them.
# Only the gVisor tag is set: the TUN inbound's "mixed" stack needs it, and the
# release's other tags need cgo and prebuilt libraries.
set -uo pipefail
version=$1
out=$2
mkdir -p "$out"
rm -f "$out/unavailable.txt"
[[ -x $out/sing-box ]] && exit 0

unavailable() {
  printf '%s\n' "$*" >"$out/unavailable.txt"
  echo "sing-box $version: $*" >&2
  exit 0
}

command -v go >/dev/null || unavailable "no Go toolchain on PATH to build sing-box $version"
log="$out/build.log"
if ! GOBIN="$out/.bin" GOTOOLCHAIN=local GOFLAGS=-buildvcs=false \
  go install -p 2 -tags with_gvisor -ldflags "-X github.com/sagernet/sing-box/constant.Version=${version#v}" \
    "github.com/sagernet/sing-box/cmd/sing-box@$version" >"$log" 2>&1; then
  unavailable "go install of sing-box $version failed: $(grep -m3 -E 'error|cannot|redeclared|not available|requires go' "$log" | tr '\n' ' ')(see $log)"
fi
mv "$out/.bin/sing-box" "$out/sing-box"
rmdir "$out/.bin" 2>/dev/null || true
