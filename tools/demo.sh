#!/bin/sh
# A short tour of the installer's main job, in a sandbox: nothing here
# touches your real home directory or your login session.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/dev-gateway-wait.sh"
build=${PLENKO_BUILD_DIR:-$root/build}
installer="$build/bin/plenko-installer"
dev_gateway="$build/bin/plenko-dev-gateway"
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
# The README's quick start, command for command, with the built program as
# the app, in a sandbox home with zsh as the shell, and a stand-in
# launchctl so that even on a Mac the demo leaves the real launchd session
# alone.
app=$installer
export HOME="$sandbox/home" SHELL=/bin/zsh PATH="$root/tests/support/bin:$PATH" \
  PLENKO_TEST_LOG="$sandbox/launchctl.log"

# A startup file of the user's own, its last line without a line feed.
printf '# my own settings\nalias ll="ls -l"' > "$HOME/.zshrc"
cp "$HOME/.zshrc" "$sandbox/zshrc.before"

step "Installing, asked on the terminal (the answers come from a pipe here): $origin and ${prefix}…"
printf '%s\n%s\n' "$origin" "$demo_key" | PLENKO_INSTALLER_CLI=1 "$app"
echo

step "The shell startup file now holds the export block (~/.zshrc)"
cat "$HOME/.zshrc"

step "Claude Code's own settings send it to the gateway, with its nonessential traffic off and the key from a key helper (~/.claude/settings.json)"
cat "$HOME/.claude/settings.json"
echo

step "launchd session variables set (recorded by the stand-in launchctl; the key is elided here)"
sed "s/$demo_key/${prefix}…/" "$sandbox/launchctl.log"

step "Checking: the stored configuration, and a fresh probe of the gateway (exit status 0 or 1)"
"$app" -verify -silent; echo $? | tee "$sandbox/verify-status"
[ "$(cat "$sandbox/verify-status")" -eq 0 ] || { echo "verification failed" >&2; exit 1; }

step "Removing: every place the install wrote is cleared"
"$app" -uninstall -silent

step "The shell startup file after the uninstall: byte for byte what it was before the install"
cmp "$sandbox/zshrc.before" "$HOME/.zshrc"
od -c "$HOME/.zshrc"

step "What the dev gateway saw (it never logs keys)"
sed -n '2,$p' "$sandbox/gateway.log"

printf '\nDone. The same commands with the installed app: see "Quick start" in README.md.\n'
