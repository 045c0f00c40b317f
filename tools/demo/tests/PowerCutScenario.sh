#!/usr/bin/env bash
# A power cut at any moment of a job of the demo host, for files and folders: the job runs
# under the file-system recorder (tests/support/fsrecord), then for each chosen cut the
# site and its drives are laid out as the cut leaves them (bytes after a file's last sync
# dropped, names made, renamed or removed in a folder not synced since undone) and what a
# user runs next must work:
#   - `list` and `prune` answer (exit 0): no state needs a hand to go on;
#   - every backup that exited 0 before the cut restores, byte for byte as its source, and
#     on a disk or tape site drreader finds each of its archive files whole on the media
#     the cut left (without the site);
#   - any other backup the catalog names restores as its source or fails (never wrongly);
#   - a new backup succeeds and restores byte for byte;
#   - then a prune leaves nothing for a hand (no file "left alone", nothing kept until
#     the records and volumes agree) and `list` answers and finds no chunk unknown to the
#     site's records. A job that did not exit 0 but whose chunk map trailers close every
#     archive file holding its data is kept and named by prune (the site's records do not
#     show it failed, and it may have finished after them): that keep is the site's own
#     account, not a state left for a hand.
#
#   PowerCutScenario.sh SCENARIO [--cuts sample|all|K,K,...] [--sample N]
#                      [--model posix|kept-names|small-kept|all] [--keep DIR]
#                      [--demo PATH] [--drreader PATH] [--fscut PATH] [--recorder PATH]
#
# SCENARIO: disk (a backup to a site holding one), dedup (a deduplicated backup, half its
# objects new, to a library holding one), tape (a first backup, which makes the site, to a
# fresh virtual tape and an append), tape-restore (a restore from a virtual tape: the
# medium's load and unload), tape-putback (a backup that first puts a medium set aside
# beside the drive back into its slot, then appends to it: the set-aside medium holds two
# backups, the slot the first only, as a slot's folder that was away for a while left
# them), prune-disk and prune-dedup (a prune of a site that a killed backup left, and a
# backup after it), new-disk and new-dedup (the first backup, which makes the site and its
# library in a folder that is not there yet), later-dedup (the first deduplicated backup of
# a site that holds a backup to its disk library: it makes the deduplicated library).
# --cuts sample (default) tries the start, the end of every command, the first and the
# last cut after each kind of sync (of which file, numbers aside) within each command, and --sample N (default 8) more cuts spread over the job's syncs; all tries every cut worth trying (the
# start, after each sync and after each command's end: between two syncs a cut leaves
# the same bytes); a list tries those cuts.
# --model: posix (the least a file system keeps: the above), kept-names (the file system
# kept every name change on its own, unsynced bytes are lost: removals stay although the
# records of them are gone), small-kept (as kept-names, and files up to 64 KiB kept whole:
# a drive's state ahead of its medium's image), all (default: each cut under each).
# A refusal of `list` or `prune` counts only once a backup had exited 0 before the cut (a
# cut while the first backup makes the site may leave no site yet); then the new backup
# must still succeed and `list` answer after it. Each failing cut is described (what the cut
# undid, which check failed) and the script ends 1 after trying every chosen cut.
# The tools default to the build folder's (build/tools/demo/demo, drreader beside it in
# build/tools/drreader, build/tests/vh_fscut, build/tests/libvh_fsrecord.so).
set -uo pipefail
repo="$(cd "$(dirname "$0")/../../.." && pwd)"
scenario="${1:?a scenario: disk, dedup, tape, tape-restore, tape-putback, prune-disk, prune-dedup, new-disk, new-dedup or later-dedup}"
shift
cuts=sample
sample=8
model=all
keep=""
demo="$repo/build/tools/demo/demo"
fscut="$repo/build/tests/vh_fscut"
recorder="$repo/build/tests/libvh_fsrecord.so"
while [ $# -gt 0 ]; do
  case "$1" in
    --cuts) cuts="$2"; shift 2 ;;
    --sample) sample="$2"; shift 2 ;;
    --model) model="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    --demo) demo="$2"; shift 2 ;;
    --drreader) drreader="$2"; shift 2 ;;
    --fscut) fscut="$2"; shift 2 ;;
    --recorder) recorder="$2"; shift 2 ;;
    *) echo "powercut: unknown option $1" >&2; exit 2 ;;
  esac
done
drreader="${drreader:-$(dirname "$demo")/../drreader/drreader}"
for tool in "$demo" "$drreader" "$fscut" "$recorder"; do
  [ -e "$tool" ] || { echo "powercut: no $tool (build it first)" >&2; exit 2; }
done
demo="$(realpath "$demo")" drreader="$(realpath "$drreader")" fscut="$(realpath "$fscut")"
recorder="$(realpath "$recorder")"
if [ -n "$keep" ]; then
  mkdir -p "$keep" && work="$(cd "$keep" && pwd)"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/vhcut.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi
cd "$work" || exit 2
# Retry sleeps (a medium's mount, a busy drive) return at once.
export VARNHOLD_CLOCK_SCALE=0
# The site lies in a folder of its own, which is recorded too: a job that makes the site
# makes its folder there, and that name must outlive a cut as much as what is in it.
sites="$work/sites"
site="$sites/site"
log="$work/fs.log"
snap="$work/snap"
layout=(--mount-paths 2 --mount-path-mb 8 --chunk-mb 1)
tape=()
roots=("$sites")
extra=()  # options of every backup beside the layout

say() { echo "powercut[$scenario]: $*"; }
die() { say "$*"; exit 2; }

# A demo command, its output in $work/out.txt; its exit status.
run() {
  "$demo" "$@" >"$work/out.txt" 2>&1
}
# The same under the recorder, its end marked in the log: "backup N exit RC SOURCE" for a
# backup (recorded backup SOURCE OPTIONS...), "COMMAND exit RC" otherwise (recorded
# COMMAND OPTIONS...).
recorded() {
  local what="$1" source="" rc
  [ "$what" = backup ] && { source="$2"; shift 2; set -- backup --source "$source" "$@"; }
  FSREC_LOG="$log" FSREC_ROOTS="$(IFS=:; echo "${roots[*]}")" FSREC_SKIP="$site/logs" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" LD_PRELOAD="$recorder" "$demo" "$@" >"$work/out.txt" 2>&1
  rc=$?
  if [ "$what" = backup ]; then
    local n
    n=$(sed -n 's/^backup \([0-9]*\): .* files and .*/\1/p' "$work/out.txt" | head -1)
    "$fscut" mark "$log" "backup ${n:-?} exit $rc $source"
  else
    "$fscut" mark "$log" "$what exit $rc"
  fi
  return $rc
}

backup() {  # SOURCE [more options]
  local source="$1"
  shift
  run backup --site "$site" --source "$source" "${layout[@]}" "${tape[@]}" "${extra[@]}" "$@"
}

# ---- sources: two small trees, the second holding the first and as much again
"$demo" generate --target "$work/a" --size 2 --seed 1 >/dev/null || die "cannot generate a tree"
cp -a "$work/a" "$work/b" && "$demo" generate --target "$work/b/more" --size 2 --seed 2 >/dev/null ||
  die "cannot generate a tree"
"$demo" generate --target "$work/c" --size 1 --seed 3 >/dev/null || die "cannot generate a tree"

mkdir -p "$sites"
setup_done=""  # the backup the set-up finished, "number source"
case "$scenario" in
  new-disk) ;;
  new-dedup) extra=(--dedup) layout=(--mount-path-mb 24 --chunk-mb 1) ;;
  later-dedup)
    # A site made by a backup to its disk library; the job's backup makes its
    # deduplicated library.
    backup "$work/a" || { cat "$work/out.txt"; die "the first backup failed"; }
    setup_done="1 $work/a"
    extra=(--dedup) layout=(--mount-path-mb 24 --chunk-mb 1)
    ;;
  disk | dedup | prune-disk | prune-dedup)
    [ "${scenario#*dedup}" != "$scenario" ] && extra=(--dedup) && layout=(--mount-path-mb 24 --chunk-mb 1)
    backup "$work/a" || { cat "$work/out.txt"; die "the first backup failed"; }
    setup_done="1 $work/a"
    touch "$work/first-done"
    if [ "${scenario#prune}" != "$scenario" ]; then
      # A backup killed once its second chunk is on a volume leaves what prune frees.
      "$demo" backup --site "$site" --source "$work/b" "${layout[@]}" "${extra[@]}" >/dev/null 2>&1 &
      pid=$!
      for _ in $(seq 2000); do
        [ "$(find "$site" -name 'CHUNK_*' -newer "$work/first-done" 2>/dev/null | wc -l)" -ge 3 ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
      done
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      grep -q '^backup 2 ' "$site/demo-catalog" && say "note: the backup to be killed finished first"
    fi
    ;;
  tape | tape-restore | tape-putback)
    mkdir -p "$work/drive1"
    roots+=("$work/drive1")
    tape=(--tape "vtape:$work/drive1" --tape-mb 24)
    layout=()
    if [ "$scenario" = tape-restore ]; then
      backup "$work/a" || { cat "$work/out.txt"; die "the first backup failed"; }
      setup_done="1 $work/a"
    fi
    if [ "$scenario" = tape-putback ]; then
      backup "$work/a" || { cat "$work/out.txt"; die "the first backup failed"; }
      slot=$(ls -S "$site"/tape_media/medium_*.img | head -1)
      cp "$slot" "$work/slot-before.img"
      backup "$work/b" || { cat "$work/out.txt"; die "the second backup failed"; }
      # The medium with both backups set aside beside the drive under its slot's name, as
      # the drive names it, ending in records of a file without its mark (a set-aside
      # medium is one whose job is gone, killed while it wrote: the append writes over
      # them); the slot holds the medium as it was after the first.
      whose=$(printf '%s' "$slot" | tr -c 'A-Za-z0-9._-' '_')
      [ ${#whose} -gt 160 ] && whose=${whose: -160}
      aside="$work/drive1/set-aside-medium-of$whose"
      for _ in 1 2; do
        printf 'R\000\000\000\000\000\020\000' && head -c 4096 /dev/urandom && printf '\000\000\020\000'
      done >>"$slot" && mv "$slot" "$aside" && mv "$work/slot-before.img" "$slot" || die "cannot set the medium aside"
      sync
      setup_done="1 $work/a"$'\n'"2 $work/b"
    fi
    ;;
  *) die "no scenario $scenario" ;;
esac
rm -f "$site"/*-shm  # what a cut would leave of it anyway; the snapshot starts after a cut

# ---- the job, recorded
"$fscut" snap "$snap" "${roots[@]}" || die "cannot take the snapshot"
case "$scenario" in
  disk | dedup | later-dedup)
    recorded backup "$work/b" --site "$site" "${layout[@]}" "${extra[@]}" ;;
  new-disk | new-dedup)
    recorded backup "$work/a" --site "$site" "${layout[@]}" "${extra[@]}" ;;
  tape)
    recorded backup "$work/a" --site "$site" "${tape[@]}" &&
      recorded backup "$work/b" --site "$site" "${tape[@]}" ;;
  tape-restore)
    recorded restore --site "$site" --target "$work/job-restored" --backup 1 ;;
  tape-putback)
    recorded backup "$work/c" --site "$site" "${tape[@]}" ;;
  prune-disk | prune-dedup)
    # A backup after the prune: its syncs of the site's records make the prune's record
    # changes durable too, whatever the prune left unsynced.
    recorded prune --site "$site" &&
      recorded backup "$work/c" --site "$site" "${layout[@]}" "${extra[@]}" ;;
esac
jobrc=$?
[ "$jobrc" = 0 ] || { cat "$work/out.txt"; die "the job itself failed ($jobrc)"; }
# The log holds every change the job made: replayed on the snapshot, it gives the disk.
"$fscut" verify "$snap" "$log" "$site/logs" >"$work/verify.txt" ||
  { cat "$work/verify.txt"; die "the recorder missed changes of the job (above): its cuts would be wrong"; }

# The cuts of one model to try, "K" a line, from $work/cuts.txt.
choose_cuts() {
  local total
  total=$(wc -l <"$work/cuts.txt")
  case "$cuts" in
    all) cut -d' ' -f1 "$work/cuts.txt" ;;
    sample)
      (
        echo 0
        awk '$3 == "mark" {print $1}' "$work/cuts.txt"
        awk -v n="$sample" -v t="$total" 'NR > 1 && (NR * n) % t < n {print $1}' "$work/cuts.txt"
        # The first and the last cut after each kind of sync (of which file, numbers and
        # random names aside) within each command.
        sed -e 's/ (pid [0-9]*)$//' -e 's/[0-9][0-9]*/N/g' -e 's/\(vtcopy\|tmp\)[-.][A-Za-z0-9N-]*/\1-X/g' "$work/cuts.txt" |
          paste -d' ' <(cut -d' ' -f1 "$work/cuts.txt") - |
          awk '$4 == "mark" {seg++} $4 !~ /^(fsync|fdatasync|sync-all)$/ {next}
               {k = $1; $1 = ""; $2 = ""; key = seg "|" $0; if (!(key in first)) first[key] = k; last[key] = k}
               END {for (key in first) print first[key] "\n" last[key]}'
      ) | sort -n | uniq ;;
    *) tr ',' '\n' <<<"$cuts" ;;
  esac
}

# The catalog's backups, "number source" a line.
catalog_backups() { awk '$1 == "backup" {print $2, $7}' "$site/demo-catalog" 2>/dev/null; }

# What drreader finds on the site's disk volumes and tape media (slots and drive), without
# the site.
media_listing() {
  local v img
  for v in "$site"/mp*/TL_MAGNETIC/V_*; do
    [ -d "$v" ] && env -u VARNHOLD_SITE "$drreader" list --volume "$v" 2>/dev/null
  done
  for img in "$site"/tape_media/medium_*.img "$work"/drive1/medium.img "$work"/drive1/set-aside-medium-of*; do
    [ -s "$img" ] || continue
    rm -rf "$work/drv" && mkdir "$work/drv" && cp "$img" "$work/drv/medium.img"
    env -u VARNHOLD_SITE "$drreader" list --drive "vtape:$work/drv" --media-type 1 2>/dev/null
  done
}

same_tree() { diff -r --no-dereference -q "$1" "$2" >/dev/null 2>&1; }

failures=0
tried=0
case "$model" in all) models="posix kept-names small-kept" ;; posix | kept-names | small-kept) models="$model" ;; *) die "no model $model" ;; esac
for m in $models; do
names=()
[ "$m" = kept-names ] && names=(--keep-names)
[ "$m" = small-kept ] && names=(--keep-small 65536)
"$fscut" cuts "$snap" "$log" "${names[@]}" >"$work/cuts.txt" || die "the log does not rebuild"
chosen=$(choose_cuts)
say "$m: $(grep -c . <<<"$chosen") of $(wc -l <"$work/cuts.txt") cuts to try"
for k in $chosen; do
  tried=$((tried + 1))
  rm -rf "$work/r" && mkdir "$work/r"
  problems=()
  "$fscut" cut "$snap" "$log" "$k" "${names[@]}" >"$work/cut.txt" 2>&1 || { cat "$work/cut.txt"; die "cannot lay out cut $k"; }
  # Backups whose exit 0 came before the cut: "number source" a line.
  done_before=$(awk -v k="$k" '$1 <= k && $3 == "mark" && $4 == "backup" && $7 == 0 {print $5, $8}' "$work/cuts.txt")
  [ -n "$setup_done" ] && done_before="$setup_done"$'\n'"$done_before"
  done_before=$(grep . <<<"$done_before")

  # The media alone hold every finished backup (the deduplicated store needs its digest:
  # left to the restores).
  if [ -z "${extra[*]}" ] && [ -n "$done_before" ]; then
    media_listing >"$work/media.txt"
    while read -r n source; do
      for id in $(awk -v n="$n" '$1 == "afile" && $2 == n {print $3}' "$site/demo-catalog" 2>/dev/null); do
        grep -q "archive file $id: .*ends here" "$work/media.txt" ||
          problems+=("drreader does not find archive file $id of backup $n (exit 0 before the cut) whole on the media")
      done
    done <<<"$done_before"
  fi
  if ! run list --site "$site" && [ -n "$done_before" ]; then
    problems+=("list refuses: $(tail -3 "$work/out.txt" | tr '\n' ' ')")
  fi
  if ! run prune --site "$site" && [ -n "$done_before" ]; then
    problems+=("prune refuses: $(tail -3 "$work/out.txt" | tr '\n' ' ')")
  fi
  while read -r n source; do
    [ -n "$n" ] || continue
    if ! run restore --site "$site" --target "$work/r/done$n" --backup "$n"; then
      problems+=("backup $n (exit 0 before the cut) does not restore: $(tail -2 "$work/out.txt" | tr '\n' ' ')")
    elif ! same_tree "$source" "$work/r/done$n"; then
      problems+=("backup $n (exit 0 before the cut) restores other bytes than its source")
    fi
  done <<<"$done_before"
  while read -r n source; do
    [ -n "$n" ] || continue
    grep -q "^$n " <<<"$done_before" && continue
    if run restore --site "$site" --target "$work/r/any$n" --backup "$n" && ! same_tree "$source" "$work/r/any$n"; then
      problems+=("backup $n (unfinished at the cut) restores, and wrong")
    fi
  done < <(catalog_backups)
  if backup "$work/c"; then
    n=$(sed -n 's/^backup \([0-9]*\): .* files and .*/\1/p' "$work/out.txt" | head -1)
    if ! run restore --site "$site" --target "$work/r/new" --backup "$n"; then
      problems+=("the new backup $n does not restore: $(tail -2 "$work/out.txt" | tr '\n' ' ')")
    elif ! same_tree "$work/c" "$work/r/new"; then
      problems+=("the new backup $n restores other bytes than its source")
    fi
  else
    problems+=("a new backup fails: $(tail -3 "$work/out.txt" | tr '\n' ' ')")
  fi
  # Nothing left for a hand: a prune now frees or keeps by the site's own accounts (no
  # file left alone, nothing held back until someone makes the records and volumes
  # agree), and `list` finds no chunk the records do not know.
  if ! run prune --site "$site"; then
    problems+=("prune refuses after a new backup: $(tail -3 "$work/out.txt" | tr '\n' ' ')")
  elif grep -q "left alone:\|frees none of them until the records and the volumes agree" "$work/out.txt"; then
    problems+=("prune leaves files for a hand: $(grep -m2 "left alone:\|frees none of them until the records and the volumes agree" "$work/out.txt" | tr '\n' ' ')")
  fi
  if ! run list --site "$site"; then
    problems+=("list refuses after a new backup: $(tail -3 "$work/out.txt" | tr '\n' ' ')")
  elif grep -q "that the site's records do not know" "$work/out.txt"; then
    problems+=("list finds chunks the records do not know: $(grep -m1 "that the site's records do not know" "$work/out.txt")")
  fi

  if [ ${#problems[@]} -eq 0 ]; then
    say "$m cut $k: ok"
  else
    failures=$((failures + 1))
    say "$m cut $k: FAILED"
    sed 's/^/    /' "$work/cut.txt" | head -40
    for p in "${problems[@]}"; do echo "    -> $p"; done
  fi
done
done
say "$failures of $tried cuts failed"
[ "$failures" = 0 ]
