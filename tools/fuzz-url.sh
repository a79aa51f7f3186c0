#!/bin/bash
# Builds the URL parser's libFuzzer target with ASan and UBSan and runs it.
# Usage: tools/fuzz-url.sh [seconds, default 180] [more libFuzzer flags...]
# The growing corpus stays under build/fuzz-url/corpus; only fuzz/url_seeds is kept in the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz-url}
seconds=${1:-180}
shift || true
mkdir -p "$out/corpus"
clang++-19 -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
  "$root"/fuzz/url_fuzz.cpp "$root"/platform/url/*.cpp "$root"/platform/base/*.cpp -o "$out/url_fuzz"
exec "$out/url_fuzz" -max_total_time="$seconds" -max_len=256 -dict="$root/fuzz/url.dict" "$@" "$out/corpus" \
  "$root/fuzz/url_seeds"
