#!/bin/sh
# Exits 0 when the C++ compiler given can link a libFuzzer target.
set -u
compiler=${1:-}
[ -n "$compiler" ] || exit 1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plenko-libfuzzer.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cat > "$scratch/probe.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
CPP
"$compiler" -fsanitize=fuzzer "$scratch/probe.cpp" -o "$scratch/probe" >/dev/null 2>&1
