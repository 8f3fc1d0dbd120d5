#!/bin/sh
# private-root.sh LAYER OUT COMMAND...: runs COMMAND in a private mount
# namespace whose / is the system's / with the directory LAYER laid over it
# (overlayfs on a scratch tmpfs): LAYER can give paths this system has not
# (/Library/Managed Preferences, /usr/bin/plutil), and everything COMMAND
# writes lands in the scratch layer, copied to OUT once it has ended. The
# real / is never changed. Exits 77 where such a namespace cannot be made.
set -eu

. "$(dirname "$0")/mount-namespace.sh"
layer=$1
out=$2
shift 2
scratch="$out.scratch"
mkdir -p "$out" "$scratch"
mount -t tmpfs plenko-root "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
cp -a "$layer/." "$scratch/upper/"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"; then
  echo "SKIP: an overlay over / cannot be mounted here" >&2
  exit 77
fi
for system in /proc /dev /sys; do mount --rbind "$system" "$scratch/root$system"; done
status=0
PATH="$PATH:/usr/sbin:/sbin" chroot "$scratch/root" /usr/bin/env --chdir="$PWD" "$@" || status=$?
cp -a "$scratch/upper/." "$out/"
exit "$status"
