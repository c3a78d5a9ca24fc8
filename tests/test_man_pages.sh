#!/usr/bin/env bash
# The manual pages: tests/test_man_pages.sh SOURCE_DIR MIC_CLIENT APP_TASK_MIC_DEV
# Each page renders with man(1) without a warning, mic_client(1) lists the options that
# mic_client --help lists, no more and no fewer, and each page lists every exit status of its
# program: those of mic_client --help, and those that the service is seen to end with.
set -euo pipefail
source_dir=$1
client=$2
service=$3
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

# The statuses of a page: the tag after each .TP in its EXIT STATUS section.
page_statuses() {
  sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$1" | awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' |
    sed -n 's/^\.B \([0-9]*\)$/\1/p' | sort -n | tr '\n' ' '
}
help_statuses=$("$client" --help | sed -n '/^Exit status:/,$p' | sed -n 's/^  \([0-9]\)  .*/\1/p' | sort -n | tr '\n' ' ')
[ -n "$help_statuses" ] || fail "no exit status found in mic_client --help"
[ "$help_statuses" = "$(page_statuses "$source_dir/docs/man/mic_client.1")" ] ||
  fail "mic_client --help lists the exit statuses $help_statuses, mic_client(1) $(page_statuses "$source_dir/docs/man/mic_client.1")"
echo "exit statuses in both: $help_statuses"

# The service: 0 after --help, 2 for a wrong argument; 1 (no control FIFO, a busy port) and 255
# (no usable interface) are the start-up's ends that the service's own tests bring about.
service_statuses=$(page_statuses "$source_dir/docs/man/app_task_mic_dev.8")
"$service" --help >/dev/null && seen=0 || seen=$?
[ "$seen" -eq 0 ] || fail "app_task_mic_dev --help ended with $seen"
"$service" --no-such-option 2>/dev/null && seen=0 || seen=$?
[ "$seen" -eq 2 ] || fail "app_task_mic_dev with a wrong argument ended with $seen, not 2"
[ "$service_statuses" = "0 1 2 255 " ] || fail "app_task_mic_dev(8) lists the exit statuses $service_statuses, not 0 1 2 255"

[ "$failures" -eq 0 ] || exit 1
echo "manual pages render without warnings and agree with --help"
