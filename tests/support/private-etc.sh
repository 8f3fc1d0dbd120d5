#!/bin/sh
# private-etc.sh UPPER COMMAND...: runs COMMAND in a private mount namespace
# where /etc is the system's /etc with the directory UPPER laid over it
# (overlayfs): what COMMAND writes under /etc lands in UPPER, what the test
# puts into UPPER shows under /etc, and the real /etc is never changed.
# Exits 77 where such a namespace cannot be made.
set -eu

. "$(dirname "$0")/mount-namespace.sh"
upper=$1
shift
mkdir -p "$upper" "$upper.work"
if ! mount -t overlay overlay -o "lowerdir=/etc,upperdir=$upper,workdir=$upper.work" /etc; then
  echo "SKIP: an overlay over /etc cannot be mounted here" >&2
  exit 77
fi
exec "$@"
