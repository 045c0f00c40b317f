#!/usr/bin/env bash
# The power-cut recorder and rebuilder against a shell's changes whose outcome under each
# model is known: a file neither synced nor named durably, one synced with its folder, a
# folder whose own name was never synced, a rename not synced, a removal not synced.
#   FsCutSelfCheck.sh FSCUT RECORDER
set -uo pipefail
fscut="$(realpath "$1")"
recorder="$(realpath "$2")"
work="$(mktemp -d "${TMPDIR:-/tmp}/vhfscut.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir "$root"
printf old >"$root/kept" && printf gone >"$root/removed" && printf same >"$root/moved"
"$fscut" snap "$work/snap" "$root" || exit 2
FSREC_LOG="$work/log" FSREC_ROOTS="$root" LD_PRELOAD="$recorder" bash -c '
  cd "$1"
  put() { printf %s "$2" | dd of="$1" status=none "${@:3}"; }
  put lost unsynced
  put synced durable && sync synced && sync .
  mkdir folder && put folder/file inside && sync folder/file && sync folder
  put kept new oflag=append conv=notrunc && sync kept
  mv moved renamed
  rm removed
  put synced late
' _ "$root" || exit 2
"$fscut" verify "$work/snap" "$work/log" || { echo "fscut self-check: the log does not give the disk"; exit 1; }
n=$(wc -l < <("$fscut" ops "$work/snap" "$work/log"))
failures=0
expect() {  # MODEL_OPTIONS... -- EXPECTED TREE ("name=content" sorted, folders "name/")
  local opts=() got want
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  want="$*"
  "$fscut" cut "$work/snap" "$work/log" "$n" "${opts[@]}" >/dev/null || exit 2
  got=$(cd "$root" && find . -mindepth 1 | sort | while read -r p; do
    if [ -d "$p" ]; then printf '%s/ ' "${p#./}"; else printf '%s=%s ' "${p#./}" "$(cat "$p")"; fi
  done)
  if [ "${got% }" != "$want" ]; then
    echo "fscut self-check ${opts[*]:-posix}: got [${got% }], want [$want]"
    failures=$((failures + 1))
  fi
}
expect -- "kept=oldnew lost= moved=same removed=gone synced=durable"
expect --keep-names -- "folder/ folder/file=inside kept=oldnew lost= renamed=same synced=durable"
expect --keep-small 100 -- "folder/ folder/file=inside kept=oldnew lost=unsynced renamed=same synced=late"
[ "$failures" = 0 ] && echo "fscut self-check: ok"
[ "$failures" = 0 ]
