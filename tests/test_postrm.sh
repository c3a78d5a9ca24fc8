#!/usr/bin/env bash
# The package's postrm in a mount namespace of its own, over an empty /var/lib: "remove" keeps
# the service's state directory, "purge" removes it (and the link systemd keeps to it), and
# nothing else in /var/lib. Status 77 (skipped) where no mount namespace can be made.
#   tests/test_postrm.sh SOURCE_DIR
set -euo pipefail
postrm=$1/packaging/postrm
if [ -z "${MIC_POSTRM_INNER:-}" ]; then
  unshare --mount true 2>/dev/null || { echo "skipped: no mount namespace here (needs root)"; exit 77; }
  exec env MIC_POSTRM_INNER=1 unshare --mount --propagation private "$0" "$@"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
mount -t tmpfs none /var/lib
state=/var/lib/private/app_task_mic_dev
mkdir -p "$state" /var/lib/other
echo audio >"$state/test.pcm"
ln -s private/app_task_mic_dev /var/lib/app_task_mic_dev
echo kept >/var/lib/other/file

sh "$postrm" remove
[ -f "$state/test.pcm" ] && [ -L /var/lib/app_task_mic_dev ] || fail "remove took the state directory"
sh "$postrm" purge
[ ! -e "$state" ] || fail "purge left $state"
[ ! -L /var/lib/app_task_mic_dev ] && [ ! -e /var/lib/app_task_mic_dev ] || fail "purge left /var/lib/app_task_mic_dev"
[ "$(cat /var/lib/other/file)" = kept ] && [ -d /var/lib/private ] || fail "purge removed more than the service's own"
sh "$postrm" purge || fail "a second purge fails"
echo "postrm: remove keeps the state directory, purge removes it"
