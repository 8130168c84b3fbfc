#!/usr/bin/env bash
# The README followed top to bottom by a newcomer: its shell blocks marked
#   <!-- readme-test: safe -->
# (the line right before the block, fenced or indented) run in the order written, in one shell
# as a reader types them, in a fresh clone of the checkout. Every command must succeed, every
# program a block started must have ended by the block's end, nothing may be left in the clone
# (`git status --porcelain` empty) and nothing may be written to the station's own folders or
# the home folder.
#
# Builds take minutes, so `cmake` is the test's own: configuring makes the build folder, and
# building it puts the programs this test's build made (tamsel-cli, tamsel-sim, the window,
# libtesslink) into the folder's bin/, only the targets asked for. A recipe that uses a build
# folder or a program the recipes before it did not provide fails as it would for the reader.
# The station's fixed pause before the download is shortened (TAMSEL_PAUSE_DIVISOR=10).
#
# Usage: readme_test.sh <source folder> <folder of the built programs>
set -euo pipefail
# shellcheck source=../shell_helpers.sh
source "$(dirname "$0")/../shell_helpers.sh"
source_dir=$(realpath "$1")
built=$(realpath "$2")
marker='<!-- readme-test: safe -->'

work=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-readme-XXXXXX")
runner=
cleanup() {
  [ -z "$runner" ] || kill -- -"$runner" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== a fresh clone of the checkout"
clone=$work/clone
git_id=(-c user.name=readme-test -c user.email=readme-test@localhost)
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git clone -q --no-checkout "$source_dir" "$clone"
  git -C "$clone" checkout -q "$(git -C "$source_dir" rev-parse HEAD)"
  # The tracked files as they are in the working tree, so that a change not yet committed is
  # what runs; committed in the clone, so that only what the recipes leave shows.
  (cd "$source_dir" && git ls-files -z | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
    tar -C "$clone" -xf -
else
  mkdir "$clone"
  tar -C "$source_dir" --exclude=./out --exclude=./.git -cf - . | tar -C "$clone" -xf -
  git -C "$clone" init -q
fi
git -C "$clone" add -A
git -C "$clone" diff --cached --quiet || git "${git_id[@]}" -C "$clone" commit -qm "the working tree"
[ -z "$(git -C "$clone" status --porcelain)" ] || fail "the clone is not clean before the recipes"

echo "== the README's safe blocks, in order"
# Each block becomes a shell function, so that a failing command ends its block with the
# block's line in the README. After a line that starts tamsel-sim in the background the reader
# waits for the ports it prints; after `kill %N` for that program to end.
awk -v marker="$marker" '
  function begin_block(line) {
    blocks++
    printf "readme_block_%d() {\n  echo \"== README line %d\"\n", blocks, line
  }
  function emit(text,    benches) {
    print "  " text
    if (text ~ /(^|[ \/])tamsel-sim( .*)?&[ \t]*(#.*)?$/) {
      benches = 1
      if (match(text, /--benches [0-9]+/)) benches = substr(text, RSTART + 10, RLENGTH - 10)
      print "  readme_wait_ports " benches " $!"
    }
    if (match(text, /^kill %[0-9]+/)) print "  wait " substr(text, RSTART + 5, RLENGTH - 5)
  }
  function end_block() { print "  readme_none_running\n}"; state = "" }
  state == "fenced" { if ($0 ~ /^```/) end_block(); else emit($0); next }
  state == "indented" {
    if ($0 ~ /^    / || $0 ~ /^[ \t]*$/) { if ($0 !~ /^[ \t]*$/) emit(substr($0, 5)); next }
    end_block()
  }
  state == "marked" {
    if ($0 ~ /^[ \t]*$/) next
    if ($0 ~ /^```/) { begin_block(NR); state = "fenced"; next }
    if ($0 ~ /^    /) { begin_block(NR); state = "indented"; emit(substr($0, 5)); next }
    printf "README line %d: %s is not followed by a shell block\n", marked_at, marker > "/dev/stderr"
    exit 1
  }
  $0 == marker { state = "marked"; marked_at = NR; next }
  END {
    if (state == "indented") end_block()
    else if (state != "") { printf "README ends inside a marked block\n" > "/dev/stderr"; exit 1 }
    printf "readme_blocks=%d\n", blocks
  }
' "$clone/README.md" >"$work/blocks.sh" || fail "the README's marked blocks cannot be read"
blocks=$(sed -n 's/^readme_blocks=//p' "$work/blocks.sh")
((blocks > 0)) || fail "the README marks no block \"$marker\""

# The test's own cmake, ahead of the real one on the PATH.
mkdir "$work/shim"
cat >"$work/shim/cmake" <<SHIM
#!/usr/bin/env bash
# cmake for the README's recipes: the programs come from the test's build (see readme_test.sh).
set -euo pipefail
built=$built
real=$(command -v cmake)
SHIM
cat >>"$work/shim/cmake" <<'SHIM'
case "${1:-}" in
  -E | --version) exec "$real" "$@" ;;
  --build)
    dir=$2
    shift 2
    [ -f "$dir/CMakeCache.txt" ] || { echo "Error: $dir is not a build folder that cmake -S . -B $dir configured" >&2; exit 1; }
    targets=()
    while (($#)); do
      case $1 in
        --target | -t) shift; while (($#)) && [[ $1 != -* ]]; do targets+=("$1"); shift; done ;;
        *) shift ;;
      esac
    done
    if ((${#targets[@]} == 0)); then
      targets=(tamsel-cli tamsel-sim)
      grep -qx 'TAMSEL_BUILD_APP=OFF' "$dir/CMakeCache.txt" || targets+=(tamsel)
    fi
    mkdir -p "$dir/bin"
    cp -P "$built"/libtesslink.so* "$dir/bin/"
    for target in "${targets[@]}"; do
      [ -x "$built/$target" ] || { echo "readme_test cmake: no program $target in $built" >&2; exit 1; }
      cp "$built/$target" "$dir/bin/"
    done ;;
  *)
    source= dir= options=()
    while (($#)); do
      case $1 in
        -S) source=$2; shift 2 ;;
        -B) dir=$2; shift 2 ;;
        -D*) options+=("${1#-D}"); shift ;;
        -G) shift 2 ;;
        *) echo "readme_test cmake: not in the README test: $*" >&2; exit 1 ;;
      esac
    done
    [ -f "$source/CMakeLists.txt" ] && [ -n "$dir" ] || { echo "readme_test cmake: no -S source or -B folder" >&2; exit 1; }
    mkdir -p "$dir"
    printf '%s\n' "${options[@]}" >"$dir/CMakeCache.txt" ;;
esac
SHIM
chmod +x "$work/shim/cmake"

cat >"$work/run.sh" <<'RUN'
set -eo pipefail
# readme_wait_ports <count> <pid>: until the background tamsel-sim has printed its ports.
readme_wait_ports() {
  local want=$(($1 + readme_ports_seen)) deadline=$((SECONDS + 30))
  until (($(grep -c '^COM[0-9]*$' "$READMETEST_LOG" || true) >= want)); do
    kill -0 "$2" 2>/dev/null || { echo "README test: tamsel-sim ended before printing its ports" >&2; return 1; }
    ((SECONDS < deadline)) || { echo "README test: tamsel-sim printed no port within 30 s" >&2; return 1; }
    sleep 0.05
  done
  readme_ports_seen=$want
}
readme_ports_seen=0
readme_none_running() {
  local left
  left=$(jobs -pr)
  [ -z "$left" ] || { echo "README test: the block left programs running: $left" >&2; kill $left; return 1; }
}
RUN
cat "$work/blocks.sh" >>"$work/run.sh"
echo 'for ((block = 1; block <= readme_blocks; block++)); do "readme_block_$block"; done' >>"$work/run.sh"

home=$work/home
mkdir "$home" "$work/tmp"
# The station's own folders: the recipes must leave them as they are.
station_folders=(/var/lib/Quollworks /var/lib/Quollworks/Tamsel /var/lib/Tamsel /var/lib/tamsel)
before=$(ls -ld --full-time "${station_folders[@]}" 2>/dev/null || true)
log=$work/run.log
status=0
start=$SECONDS
(
  cd "$clone"
  exec env -u TAMSEL_COMMON_APPDATA -u TAMSEL_SERIAL_DIR -u TAMSEL_TOOL_DIR -u TAMSEL_RECORD \
    -u TAMSEL_STATION -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" TMPDIR="$work/tmp" \
    PATH="$work/shim:$PATH" TAMSEL_PAUSE_DIVISOR=10 QT_QPA_PLATFORM=offscreen READMETEST_LOG="$log" \
    setsid timeout -k 5 240 bash "$work/run.sh"
) </dev/null >"$log" 2>&1 &
runner=$!
wait "$runner" || status=$?
# What a failed block left running.
kill -- -"$runner" 2>/dev/null || true
runner=
cat "$log"
[ "$status" -eq 0 ] || fail "the README's recipes ended with status $status (after $((SECONDS - start)) s)"
echo "== $blocks blocks in $((SECONDS - start)) s"

left=$(git -C "$clone" status --porcelain)
[ -z "$left" ] || fail "the recipes left files in the checkout:
$left"
home_left=$(cd "$home" && find . -mindepth 1)
[ -z "$home_left" ] || fail "the recipes wrote to the home folder: $home_left"
after=$(ls -ld --full-time "${station_folders[@]}" 2>/dev/null || true)
[ "$before" = "$after" ] || fail "the recipes changed a station folder:
before: $before
after: $after"
echo "PASS"
