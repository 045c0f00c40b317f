#!/usr/bin/env bash
# The all-duplicate deduplicated backup of the demo tree, two builds of the demo host in
# alternating pairs:
#
#   bench/dedup_demo_pairs.sh BEFORE_DIR AFTER_DIR [ROUNDS] [SIZE_MB] [CPUS]
#
# Each DIR holds a `demo` binary and the two libraries it loads (libvarnhold.so,
# libvh_platform.so), e.g. copies of a build folder's `tools/demo/demo` and its top-level
# libraries. Each build gets a site of its own, made by its own first backup of the tree
# (`demo generate --size SIZE_MB --seed 1`, default 300 MB; `--mount-path-mb 0`); then
# ROUNDS rounds (default 5) each time a second backup of the same tree with each build,
# before first, under `taskset -c CPUS` (default 0-3). Prints wall and CPU seconds of
# every run and the load average before each round. Work folder: $BENCH_DIR (kept, with
# both sites and their logs) or a temporary one, removed at the end.
set -euo pipefail
before="$(cd "$1" && pwd)"
after="$(cd "$2" && pwd)"
rounds="${3:-5}"
size="${4:-300}"
cpus="${5:-0-3}"
if [ -n "${BENCH_DIR:-}" ]; then
  work="$BENCH_DIR"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
run() {  # DIR ARGS...: the demo of DIR with its own libraries
  local dir="$1"
  shift
  LD_LIBRARY_PATH="$dir" taskset -c "$cpus" "$dir/demo" "$@"
}
run "$after" generate --target "$work/tree" --size "$size" --seed 1 >/dev/null
for side in before after; do
  dir="$before"
  [ "$side" = after ] && dir="$after"
  run "$dir" backup --site "$work/site-$side" --source "$work/tree" --dedup --mount-path-mb 0 >/dev/null
done
echo "round side wall_s user_s sys_s load1"
for ((r = 1; r <= rounds; ++r)); do
  for side in before after; do
    dir="$before"
    [ "$side" = after ] && dir="$after"
    load="$(cut -d' ' -f1 /proc/loadavg)"
    t="$( { LD_LIBRARY_PATH="$dir" /usr/bin/time -f "%e %U %S" taskset -c "$cpus" "$dir/demo" backup \
            --site "$work/site-$side" --source "$work/tree" --dedup --mount-path-mb 0 >/dev/null; } 2>&1 | tail -1)"
    echo "$r $side $t $load"
  done
done
