#!/bin/sh
# offline-sandbox.sh WORK COMMAND...: runs COMMAND in a network namespace of
# its own (loopback only), a private mount namespace (with a private layer
# over /etc) and a PID namespace (so that nothing it started outlives it), where a name server
# of ours on loopback answers every name with 127.0.0.2 (where nothing
# listens) and records each question in WORK/dns.log. So nothing can reach
# any host but loopback, and every attempt to is on record.
# Exits 77 (skipped) where namespaces cannot be made.
set -eu

work=$1
shift

if [ -z "${PLENKO_OFFLINE_SANDBOX:-}" ]; then
  if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    echo "SKIP: unshare --net --mount --pid is refused here (needs root or user namespaces)"
    exit 77
  fi
  for tool in ip dnsmasq; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed (make deps)"; exit 77; }
  done
  PLENKO_OFFLINE_SANDBOX=1 exec unshare --net --mount --pid --fork --mount-proc "$0" "$work" "$@"
fi

ip link set lo up
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
mount --make-rprivate /

# /etc with WORK/etc-upper laid over it: what is written under /etc (Claude
# Code's managed settings) lands there, and the machine's /etc stays as it is.
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc

# Name resolution through our server alone: no hosts file entries but
# loopback's, one name server.
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' > "$work/resolv.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' > "$work/hosts"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$work/hosts" /etc/hosts

dnsmasq --no-resolv --no-hosts --no-daemon --user=root --listen-address=127.0.0.1 --bind-interfaces \
  --address=/#/127.0.0.2 --log-queries --log-facility="$work/dns.log" --pid-file="$work/dnsmasq.pid" 2>/dev/null &
dns=$!
trap 'kill $dns 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 50); do
  [ -s "$work/dnsmasq.pid" ] && break
  sleep 0.1
done

"$@"
