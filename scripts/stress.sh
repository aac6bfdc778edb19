#!/usr/bin/env bash
# Runs the umockdev-labelled tests and the demo again and again, to catch a test that
# fails now and then; best while something else loads the machine (another
# build, or a second copy of this script on another build tree). Stops
# repeating a test at its first failure and fails then. The soak runs too,
# with fewer cycles each time than on its own (ctest -L soak).
#   STRESS_REPEATS      runs per test (default 20)
#   STRESS_JOBS         tests at once (default 2)
#   STRESS_SOAK_CYCLES  the soak's cycles per run (default 200)
# Usage: scripts/stress.sh [build tree ...]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

repeats=${STRESS_REPEATS:-20}
jobs=${STRESS_JOBS:-2}
export MURLEN_SOAK_CYCLES=${STRESS_SOAK_CYCLES:-200}
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(build)
failed=0
for tree in "${trees[@]}"; do
  echo "== stress: $tree, each umockdev test and the demo up to $repeats times (soak: $MURLEN_SOAK_CYCLES cycles)"
  if ! scripts/with-event-queue.sh ctest --test-dir "$tree" -L "umockdev|demo" --repeat until-fail:"$repeats" \
       -j "$jobs" --timeout 240 --output-on-failure; then
    failed=1
  fi
done
exit "$failed"
