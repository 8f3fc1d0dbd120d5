# Sourced first by the scripts that run a command in a private mount
# namespace: re-runs the script there, marked --inside, and leaves the
# script's own arguments after that; exits 77 where no such namespace can
# be made. Nothing mounted there reaches the machine's own tree.
if [ "${1:-}" != "--inside" ]; then
  if ! unshare --mount --fork true 2>/dev/null; then
    echo "SKIP: unshare --mount is refused here (needs root or user namespaces)" >&2
    exit 77
  fi
  exec unshare --mount --fork "$0" --inside "$@"
fi
shift
mount --make-rprivate /
