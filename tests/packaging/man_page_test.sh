#!/usr/bin/env bash
# A program's manual page names every option that its --help names.
#
# Usage: man_page_test.sh <program> <page.1.gz>
set -euo pipefail
program=$1
page=$2
[ -f "$page" ] || { echo "FAIL: no manual page $page (help2man makes it: bash scripts/setup.sh)" >&2; exit 1; }
options=$("$program" --help | grep -oE '(^|[[:space:],[])--?[[:alpha:]][[:alnum:]-]*' |
  sed 's/^[[:space:],[]*//' | sort -u)
[ -n "$options" ] || { echo "FAIL: $program --help names no option" >&2; exit 1; }
# The page's text without roff's escapes for the hyphen and the font changes.
text=$(zcat "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f\[[^]]*\]//g')
missing=()
for option in $options; do
  grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" <<<"$text" || missing+=("$option")
done
if ((${#missing[@]})); then
  echo "FAIL: $(basename "$page") lacks options of $(basename "$program") --help: ${missing[*]}" >&2
  exit 1
fi
echo "PASS: $(basename "$page") names all $(wc -w <<<"$options") options of --help"
