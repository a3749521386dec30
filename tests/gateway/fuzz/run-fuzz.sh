#!/usr/bin/env bash
# Builds the gateway fuzz targets with clang-16 (libFuzzer) against libc++ (whose
# std::expected clang accepts; libFuzzer itself still needs libstdc++) and runs
# each for a short while. Needs the Debian packages clang-16, libclang-rt-16-dev,
# libc++-16-dev and libc++abi-16-dev.
# Usage: tests/gateway/fuzz/run-fuzz.sh [seconds per target, default 60]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
SECONDS_PER_TARGET="${1:-60}"
BUILD="$ROOT/build/gateway-fuzz"
CXX="${CXX:-clang++-16}"
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)
missing=()
for pkg in "${FUZZ_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="${CC:-clang-16}" -DCMAKE_CXX_FLAGS="-stdlib=libc++" -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++" -DCMAKE_CXX_STANDARD_LIBRARIES="$(g++-12 -print-file-name=libstdc++.so)" \
  -DVARDEL_GATEWAY_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j2 --target fuzz_socks5_handshake fuzz_http_head fuzz_base64
for target in socks5_handshake http_head base64; do
  corpus="$BUILD/corpus-$target"
  mkdir -p "$corpus"
  echo "== fuzz_$target (${SECONDS_PER_TARGET}s)"
  "$BUILD/tests/gateway/fuzz/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=70000 "$corpus"
done
