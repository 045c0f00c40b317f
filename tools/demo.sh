#!/usr/bin/env bash
# The backup-and-restore demo: generates a deterministic tree, backs it up to a fresh
# site in one process, restores it into another folder in a second process, lists the
# site and compares the two trees.
#
#   tools/demo.sh [--size MB] [--dedup | --tape] [--keep DIR] [--bin PATH]
#                 (scripts/demo builds, then runs this)
#
# --size MB   size of the generated tree (default 300)
# --dedup     back the tree up twice to the site's deduplicated library, restore the
#             latest backup; the second backup must add under 1 % of the first one's
#             container bytes
# --tape      back up to a tape library of two virtual drives (folders drive1, drive2 beside
#             the site) whose media hold about 65% of the tree each, so that the backup
#             spans from the first tape to the second
# --keep DIR  work in DIR (absent or empty) and leave the site, its volume folders and
#             both trees there; otherwise a temporary folder is removed at the end
# --bin PATH  the demo host (default build/tools/demo/demo, as scripts/demo builds it)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
size=300
keep=""
dedup=0
tape=""
bin="$repo/build/tools/demo/demo"
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="${2:?--size needs a number of MB}"; shift 2 ;;
    --dedup) dedup=1; shift ;;
    --keep) keep="${2:?--keep needs a folder}"; shift 2 ;;
    --tape) tape=1; shift ;;
    --bin)  bin="${2:?--bin needs a path}"; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ "$dedup" = 1 ] && [ -n "$tape" ]; then echo "demo: --dedup and --tape do not go together" >&2; exit 2; fi
case "$size" in ''|*[!0-9]*) echo "demo: --size needs a whole number of MB" >&2; exit 2 ;; esac
# scripts/demo checks the options this way before it builds the host.
[ -n "${VH_DEMO_CHECK_OPTIONS:-}" ] && exit 0
[ -x "$bin" ] || { echo "demo: no demo host at $bin (scripts/demo builds it)" >&2; exit 2; }
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work="$(cd "$keep" && pwd)"
  if [ -n "$(ls -A "$work")" ]; then echo "demo: $work is not empty" >&2; exit 2; fi
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/vhdemo.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi
src="$work/source"
site="$work/site"
dst="$work/restored"

# Chunks small enough that the tree fills many of them, and mount paths with room for
# about 60% of it each, so that the backup spans from the first volume to the second.
chunk=8
[ "$size" -lt 100 ] && chunk=1
room=$(( size * 60 / 100 + 1 ))
media=(--mount-path-mb "$room")
if [ -n "$tape" ]; then
  media=(--tape "vtape:$work/drive1" --tape "vtape:$work/drive2" --tape-mb $(( size * 65 / 100 + 2 )))
fi

cd "$work"
echo "== generating a ${size} MB tree in $src"
"$bin" generate --target "$src" --size "$size"
if [ "$dedup" = 1 ]; then
  for n in 1 2; do
    echo "== deduplicated backup $n (one process): $src -> site $site"
    "$bin" backup --dedup --site "$site" --source "$src" --chunk-mb "$chunk" --mount-path-mb "$room"
  done
  first=$(awk '$1 == "dedup" && $2 == 1 {print $3}' "$site/demo-catalog")
  second=$(awk '$1 == "dedup" && $2 == 2 {print $3}' "$site/demo-catalog")
  if [ -z "$first" ] || [ -z "$second" ]; then
    echo "demo: the catalog does not hold both deduplicated backups" >&2
    exit 1
  fi
  echo "== the second backup added $second container bytes, the first $first"
  if [ "$first" -le 0 ] || [ $(( second * 100 )) -ge "$first" ]; then
    echo "deduplication NOT verified: the second backup added $second bytes (1 % of $first is the most allowed)"
    exit 1
  fi
else
  echo "== backup (one process): $src -> site $site${tape:+ on tape}"
  "$bin" backup --site "$site" --source "$src" --chunk-mb "$chunk" "${media[@]}"
fi
echo "== restore (another process): site $site -> $dst"
"$bin" restore --site "$site" --target "$dst"
echo "== what the site holds"
"$bin" list --site "$site"
echo "== comparing $src and $dst"
if ! diff -r --no-dereference -q "$src" "$dst" > "$work/differences" 2>&1; then
  echo "restore NOT verified: $(head -n 1 "$work/differences")"
  exit 1
fi
for stray in "$work/DiVeravi.log" "$site/logs/DiVeravi.log"; do
  if [ -e "$stray" ]; then
    echo "restore verified, but the library wrote its fallback log $stray instead of the host's" >&2
    exit 1
  fi
done
rm -f "$work/differences"
echo "restore verified"
echo "log: $site/logs/demo.log"
[ -n "$keep" ] && echo "kept in $work: site/ (site.db, registry/, logs/, mount paths mp1.. or tape_media/), source/, restored/${tape:+, drive1/, drive2/}"
exit 0
