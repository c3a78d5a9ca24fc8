#!/usr/bin/env bash
# The manual pages: tests/test_man_pages.sh SOURCE_DIR MIC_CLIENT
# Each page renders with man(1) without a warning, and mic_client(1) lists the options that
# mic_client --help lists, no more and no fewer.
set -euo pipefail
source_dir=$1
client=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for page in "$source_dir"/docs/man/mic_client.1 "$source_dir"/docs/man/app_task_mic_dev.8 "$source_dir"/docs/man/micarray.7; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "man -l $page warns:
$warnings"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
  grep -q '^NAME' <<<"$text" || fail "$page renders no NAME section"
done

# The options of --help: the lines that start with one; of the page: the tag after each .TP in
# the OPTIONS section.
help_options=$("$client" --help | grep -oE '^ +(-[a-z], )?--[a-z-]+' | grep -oE -- '--?[a-z-]+' | sort -u)
page_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$source_dir/docs/man/mic_client.1" |
  awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' | sed 's/\\-/-/g' | grep -oE -- '(^|[ "])--?[a-z-]+' |
  grep -oE -- '--?[a-z-]+' | sort -u)
[ -n "$help_options" ] || fail "no options found in mic_client --help"
if [ "$help_options" != "$page_options" ]; then
  fail "mic_client --help and mic_client(1) list different options (< help, > page):
$(diff <(echo "$help_options") <(echo "$page_options") || true)"
fi
echo "options in both: $(echo $help_options)"

[ "$failures" -eq 0 ] || exit 1
echo "manual pages render without warnings and agree with --help"
