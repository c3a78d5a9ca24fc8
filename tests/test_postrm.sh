#!/usr/bin/env bash
# The package's postrm in a mount namespace of its own, over an empty /var/lib: "remove" keeps
# the state directories of the service and of the panel, "purge" removes them (and the links
# systemd keeps to them), and nothing else in /var/lib. Status 77 (skipped) where no mount
# namespace can be made.
#   tests/test_postrm.sh SOURCE_DIR
set -euo pipefail
postrm=$1/packaging/postrm
if [ -z "${MIC_POSTRM_INNER:-}" ]; then
  unshare --mount true 2>/dev/null || { echo "skipped: no mount namespace here (needs root)"; exit 77; }
  exec env MIC_POSTRM_INNER=1 unshare --mount --propagation private "$0" "$@"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
mount -t tmpfs none /var/lib
mkdir -p /var/lib/other
echo kept >/var/lib/other/file
# Each unit's state directory with a file of its own: the service's copy, the panel's token.
declare -A kept=([app_task_mic_dev]=test.pcm [mic-panel]=token)
for name in "${!kept[@]}"; do
  mkdir -p "/var/lib/private/$name"
  echo data >"/var/lib/private/$name/${kept[$name]}"
  ln -s "private/$name" "/var/lib/$name"
done

sh "$postrm" remove
for name in "${!kept[@]}"; do
  [ -f "/var/lib/private/$name/${kept[$name]}" ] && [ -L "/var/lib/$name" ] || fail "remove took the state directory of $name"
done
sh "$postrm" purge
for name in "${!kept[@]}"; do
  [ ! -e "/var/lib/private/$name" ] || fail "purge left /var/lib/private/$name"
  [ ! -L "/var/lib/$name" ] && [ ! -e "/var/lib/$name" ] || fail "purge left /var/lib/$name"
done
[ "$(cat /var/lib/other/file)" = kept ] && [ -d /var/lib/private ] || fail "purge removed more than the units' own"
sh "$postrm" purge || fail "a second purge fails"
echo "postrm: remove keeps the state directories, purge removes them"
