#!/usr/bin/env bash
# scripts/demo checks its options before it builds anything: a wrong one is told at
# once, without a build. Two set-up commands in one clone take turns on the build folder:
# scripts/demo does not build while another holds it.   ScriptSetUpCheck.sh REPO SCRATCH
set -euo pipefail
repo="$1"
scratch="$2/script-set-up"
rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/build"
# A cmake that tells on itself (and whether the other set-up command had ended), and fails.
printf '#!/bin/sh\nif [ -e "%s/released" ]; then echo after >> "%s/cmake-called"; else echo during >> "%s/cmake-called"; fi\nexit 1\n' \
  "$scratch" "$scratch" "$scratch" > "$scratch/bin/cmake"
chmod +x "$scratch/bin/cmake"

set +e
out="$(PATH="$scratch/bin:$PATH" BUILD_DIR="$scratch/build" "$repo/scripts/demo" --frob 2>&1)"
rc=$?
set -e
if [ -e "$scratch/cmake-called" ]; then echo "scripts/demo --frob built before it checked its options" >&2; exit 1; fi
if [ "$rc" -ne 2 ]; then echo "scripts/demo --frob exited $rc, not 2: $out" >&2; exit 1; fi
case "$out" in *"unknown option --frob"*) ;; *) echo "scripts/demo --frob does not name the option: $out" >&2; exit 1 ;; esac

# Another set-up command holds the build folder; it ends (after marking so) once the
# command run now has said that it waits. Each set-up command waits so.
for command in "scripts/demo --size 1" "scripts/test"; do
  rm -f "$scratch/waiting" "$scratch/released" "$scratch/cmake-called"
  flock "$scratch/build" sh -c "while [ ! -e '$scratch/waiting' ]; do sleep 0.1; done; touch '$scratch/released'" &
  holder=$!
  while flock -n "$scratch/build" true 2>/dev/null; do sleep 0.05; done  # until the holder has it
  set +e
  PATH="$scratch/bin:$PATH" BUILD_DIR="$scratch/build" "$repo/"$command > "$scratch/demo.out" 2>&1 &
  demo=$!
  for _ in $(seq 1 600); do
    if grep -q "waiting for it to end" "$scratch/demo.out" 2>/dev/null; then touch "$scratch/waiting"; break; fi
    if ! kill -0 "$demo" 2>/dev/null; then break; fi
    sleep 0.1
done
touch "$scratch/waiting"
wait "$demo"
wait "$holder"
set -e
if ! grep -q "waiting for it to end" "$scratch/demo.out"; then
  echo "$command did not say that it waits for the other set-up command:" >&2; cat "$scratch/demo.out" >&2; exit 1
fi
if grep -q during "$scratch/cmake-called" 2>/dev/null; then
  echo "$command built while another set-up command held the build folder" >&2; exit 1
fi
grep -q after "$scratch/cmake-called" || { echo "$command never built:" >&2; cat "$scratch/demo.out" >&2; exit 1; }
done
echo "scripts/demo checks its options first; scripts/demo and scripts/test wait for the build folder"
