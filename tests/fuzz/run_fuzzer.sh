#!/bin/sh
# Runs one fuzz target on its seed corpus with the libFuzzer options given (a bounded number of
# inputs, or a time) and prints its figures on one line:
#   FIGURE <target> executions=N crashes=N sanitizer_reports=N exit=N
# usage: run_fuzzer.sh FUZZER SEEDS WORK [libFuzzer options...]
# New inputs go to WORK/corpus, never into SEEDS; a crashing input is kept in WORK/artifacts.
set -u
fuzzer=$1
seeds=$2
work=$3
shift 3
name=$(basename "$fuzzer")
if [ "${VELMORA_FUZZ_FRESH:-0}" = 1 ]; then
  rm -rf "$work/corpus"
fi
mkdir -p "$work/corpus" "$work/artifacts"
rm -f "$work"/artifacts/*
# The targets write small files on every input; on a tmpfs a flush costs nothing.
scratch="$work"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=/dev/shm
fi
log="$work/log.txt"
TMPDIR="$scratch" \
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  "$fuzzer" -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@" "$work/corpus" "$seeds" >"$log" 2>&1
status=$?
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
reports=$(grep -c -E '(ERROR|WARNING): [A-Za-z]*Sanitizer|runtime error:' "$log")
crashes=$(find "$work/artifacts" -type f | wc -l)
echo "FIGURE $name executions=${executions:-0} crashes=$crashes sanitizer_reports=$reports exit=$status"
if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$crashes" -ne 0 ] || [ -z "$executions" ]; then
  tail -n 80 "$log"
  exit 1
fi
exit 0
