#!/usr/bin/env bash
# scripts/demo --help answers from the script alone: it builds nothing (no cmake, no
# package check) and prints the demo's options.   ScriptHelpCheck.sh REPO SCRATCH
set -euo pipefail
repo="$1"
scratch="$2/script-help"
rm -rf "$scratch"
mkdir -p "$scratch/bin"
# A cmake that tells on itself: the help must not reach it.
printf '#!/bin/sh\necho "$@" >> "%s/cmake-called"\nexit 1\n' "$scratch" > "$scratch/bin/cmake"
chmod +x "$scratch/bin/cmake"
out="$(PATH="$scratch/bin:$PATH" BUILD_DIR="$scratch/build" "$repo/scripts/demo" --help)"
if [ -e "$scratch/cmake-called" ] || [ -e "$scratch/build" ]; then
  echo "scripts/demo --help built: cmake $(cat "$scratch/cmake-called" 2>/dev/null)" >&2
  exit 1
fi
for option in "--size MB" "--dedup" "--tape" "--keep DIR" "--bin PATH"; do
  case "$out" in *"$option"*) ;; *) echo "scripts/demo --help does not name $option:" >&2; echo "$out" >&2; exit 1 ;; esac
done
