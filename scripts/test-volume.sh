#!/usr/bin/env bash
# A small volume of its own for the tests of moves across volumes:
#
#   test-volume.sh mount|unmount DIR
#
# "mount" puts a 1 MiB tmpfs at DIR and the file "volume.ready" in it; that
# needs root, and without it (or when the mount fails) DIR stays an empty
# folder and the tests that need the volume skip. "unmount" takes it away.
# Neither fails the test run.
set -u
me="test-volume.sh"
action="${1:-}"
dir="${2:-}"
if [ -z "$dir" ] || { [ "$action" != mount ] && [ "$action" != unmount ]; }; then
  echo "usage: $me mount|unmount DIR" >&2
  exit 2
fi

unmount() {
  if mountpoint -q "$dir" 2>/dev/null; then
    umount "$dir" 2>/dev/null || umount -l "$dir" || echo "$me: could not unmount $dir" >&2
  fi
}

unmount
[ "$action" = unmount ] && exit 0

mkdir -p "$dir"
# A marker left on the plain folder would pass it off as the volume.
rm -f "$dir/volume.ready"
if [ "$(id -u)" != 0 ]; then
  echo "$me: not root, so no test volume at $dir (the tests that need it skip)"
  exit 0
fi
if ! mount -t tmpfs -o size=1m halvern-test-volume "$dir"; then
  echo "$me: mounting a tmpfs at $dir failed (the tests that need it skip)"
  exit 0
fi
touch "$dir/volume.ready"
echo "$me: a 1 MiB tmpfs is mounted at $dir"
