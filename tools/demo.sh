#!/bin/sh
# A short tour of the installer's main job, in a sandbox: nothing here
# touches your real home directory or your login session.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/dev-gateway-wait.sh"
installer="$root/build/bin/plenko-installer"
dev_gateway="$root/build/bin/plenko-dev-gateway"
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/plenko-demo.XXXXXX")
gateway_pid=""

cleanup() {
  if [ -n "$gateway_pid" ]; then kill "$gateway_pid" 2>/dev/null || true; wait "$gateway_pid" 2>/dev/null || true; fi
  rm -rf "$sandbox"
}
trap cleanup EXIT INT TERM

step() { printf '\n==> %s\n' "$*"; }

# The key prefix this build was configured with, from the usage listing.
prefix=$("$installer" -h 2>&1 | sed -n 's/.*tenant key (\(.*\)\* with messages scope).*/\1/p')
demo_key="${prefix}demo-0123456789"

step "Starting the dev gateway (a stand-in for the plenko gateway) on a free loopback port"
"$dev_gateway" --port 0 > "$sandbox/gateway.log" 2>&1 &
gateway_pid=$!
wait_for_dev_gateway "$sandbox/gateway.log"
origin=$dev_gateway_origin
echo "gateway: $origin"

mkdir -p "$sandbox/home"
# A sandbox home, zsh as the shell, and a stand-in launchctl so that even on
# a Mac the demo leaves the real launchd session alone.
run() {
  env HOME="$sandbox/home" SHELL=/bin/zsh PATH="$root/tests/support/bin:$PATH" \
    PLENKO_TEST_LOG="$sandbox/launchctl.log" "$installer" "$@"
}

step "Installing silently, as device management would, the key on standard input: -silent -gateway $origin -api-key-file -"
printf '%s\n' "$demo_key" | run -silent -gateway "$origin" -api-key-file -

step "The shell startup file now holds the export block (~/.zshrc)"
cat "$sandbox/home/.zshrc"

step "Claude Code's own settings send it to the gateway, with its nonessential traffic off and the key from a key helper (~/.claude/settings.json)"
cat "$sandbox/home/.claude/settings.json"
echo

step "launchd session variables set (recorded by the stand-in launchctl; the key is elided here)"
sed "s/$demo_key/${prefix}…/" "$sandbox/launchctl.log"

step "Verifying: the stored configuration, and a fresh probe of the gateway (exit status 0 or 1)"
set +e
run -verify -silent
status=$?
set -e
echo "exit status: $status"
[ "$status" -eq 0 ] || { echo "verification failed" >&2; exit 1; }

step "Uninstalling: every place the install wrote is cleared"
run -uninstall -silent

step "The shell startup file after the uninstall (only the empty line the block began with remains)"
od -c "$sandbox/home/.zshrc" | sed -n '1,3p'

step "What the dev gateway saw (it never logs keys)"
sed -n '2,$p' "$sandbox/gateway.log"

printf '\nDone. To install for real: build/bin/plenko-installer (dialogs on a Mac),\n'
printf 'or PLENKO_INSTALLER_CLI=1 build/bin/plenko-installer to be asked on the terminal.\n'
