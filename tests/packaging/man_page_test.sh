#!/usr/bin/env bash
# A manual page against its program and its package:
#  - it names every option that the program's --help names;
#  - it has an EXIT STATUS section, which lists every exit status --help gives;
#  - it names no file of the source tree (sim/README.md, say), which no station has;
#  - given the packages unpacked into a folder: every installed path it names (/usr, /etc, /var)
#    is in them, made by their maintainer scripts or a folder of every Debian system (base-files),
#    and every page it refers to, name(1), is among them.
# The window has no --help: give - as its program, and only the page's sections and files are
# checked.
#
# Usage: man_page_test.sh <program|-> <page.1.gz> [<folder the packages are unpacked in>]
set -euo pipefail
program=$1
page=$2
root=${3:-}
name=$(basename "$page")
fail() {
  echo "FAIL: $name: $*" >&2
  exit 1
}
[ -f "$page" ] || fail "no manual page $page (help2man makes it: bash scripts/setup.sh)"
# The page's text without roff's escapes for the hyphen and the font changes.
text=$(zcat "$page" | sed -e 's/\\-/-/g' -e 's/\\(en/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f\[[^]]*\]//g')
# The text of one section: from its .SH line to the next.
section() { awk -v want="$1" '/^\.SH/ { inside = ($0 ~ want); next } inside' <<<"$text"; }

if [ "$program" != - ]; then
  help=$("$program" --help)
  options=$(grep -oE '(^|[[:space:],[])--?[[:alpha:]][[:alnum:]-]*' <<<"$help" |
    sed 's/^[[:space:],[]*//' | sort -u)
  [ -n "$options" ] || fail "$program --help names no option"
  missing=()
  for option in $options; do
    grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" <<<"$text" || missing+=("$option")
  done
  ((${#missing[@]} == 0)) || fail "lacks options of $(basename "$program") --help: ${missing[*]}"
  echo "PASS: $name names all $(wc -w <<<"$options") options of --help"

  # "exit status N", and in --help's own list "N: what", "N when ...", "N for ...".
  statuses=$(grep -oiE 'exit status:? [0-9]+|\b[0-9]+(: | when | for )' <<<"$help" | grep -oE '[0-9]+' |
    sort -nu)
  exit_section=$(section 'EXIT STATUS')
  [ -n "$exit_section" ] || fail "no EXIT STATUS section"
  missing=()
  for status in $statuses; do
    grep -qE "(^|[^0-9])$status([^0-9]|$)" <<<"$exit_section" || missing+=("$status")
  done
  ((${#missing[@]} == 0)) || fail "its EXIT STATUS lacks statuses of --help: ${missing[*]}"
  echo "PASS: $name lists all $(wc -w <<<"$statuses") exit statuses of --help: $(tr '\n' ' ' <<<"$statuses")"
else
  [ -n "$(section 'EXIT STATUS')" ] || fail "no EXIT STATUS section"
fi

source_files=$(grep -oE '(^|[^/[:alnum:]_-])(sim|tools|cli|scripts|tests|packaging|debian)/[[:alnum:]_./-]+' <<<"$text" || true)
[ -z "$source_files" ] || fail "names files of the source tree: $source_files"

[ -n "$root" ] || exit 0
# The folder the station's maintainer script makes (tamsel-cli's postinst), not a packaged file.
made_by_scripts=(/var/lib/tamsel)
paths=$({ grep -oE '(^|[^[:alnum:]_.~/-])/(usr|etc|var)/[[:alnum:]_./-]*[[:alnum:]_]' <<<"$text" || true; } |
  sed 's/^[^/]*//' | sort -u)
missing=()
for path in $paths; do
  [ -e "$root$path" ] || [ -L "$root$path" ] && continue
  # A folder of every Debian system, such as /var/lib.
  dpkg-query -S "$path" 2>/dev/null | grep -qE "(^|, )base-files(, .*)?: $path\$" && continue
  for made in "${made_by_scripts[@]}"; do [[ "$path" == "$made" || "$path" == "$made"/* ]] && continue 2; done
  missing+=("$path")
done
((${#missing[@]} == 0)) || fail "names files the packages do not hold: ${missing[*]}"
pages=$({ grep -oE '\b[[:alnum:]-]+ ?\(1\)' <<<"$text" || true; } | tr -d ' ' | sort -u)
for referred in $pages; do
  [ -f "$root/usr/share/man/man1/${referred%(1)}.1.gz" ] || fail "refers to $referred, which the packages do not hold"
done
echo "PASS: $name: the $(wc -w <<<"$paths") paths and $(wc -w <<<"$pages") pages it names are in the packages"
