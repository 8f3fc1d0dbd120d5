#!/bin/sh
# Runs every fuzz target for SECONDS each (default 60), starting from the
# seeds in fuzz/corpus and keeping what it learns in build-fuzz/corpus.
# A finding is saved in build-fuzz/findings and fails the run; turn each
# one into a regression test.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
mkdir -p "$build/findings"
for target in fuzz_claude_code_config fuzz_command_line fuzz_gateway_rules fuzz_osa_text fuzz_probe_response fuzz_setup_response fuzz_shell_rc; do
  mkdir -p "$build/corpus/$target"
  echo "fuzz: $target for ${seconds}s"
  "$build/bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$target-" "$build/corpus/$target" "$root/fuzz/corpus/$target" \
    > "$build/$target.log" 2>&1 || { cat "$build/$target.log"; echo "fuzz: $target found a failure" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$target.log" | tr '\n' ' '; echo
done
