#!/bin/sh
# Offboarding: takes the per-user install off every account of the Mac
# (each as that user, in that user's launchd session and home), then the
# managed settings that -managed wrote, then the gateway and tenant key
# deployed for fleet/enroll.sh. Stop running enroll.sh first (remove it from
# the MDM's policy), or the next login enrolls the account again. A
# configuration profile is the MDM's to remove; the app is removed as the
# package's uninstall says (docs/administrator/runbook.md).
#
# Run by device management as root. Prints one line saying what it did;
# exit status 0 when everything came off, 1 when something did not (named
# in the line).
export PATH="${PLENKO_FLEET_TEST_PATH:+$PLENKO_FLEET_TEST_PATH:}/usr/bin:/bin:/usr/sbin:/sbin"
app=${PLENKO_INSTALLER_APP:-/Applications/plenko-installer.app/Contents/MacOS/plenko-installer}
deployed=${PLENKO_ENROLL_DIRECTORY:-/Library/Application Support/plenko}

say() { printf 'plenko remove: %s\n' "$*"; }

# Every account of the Mac as "uid name" (a name may hold blanks), whatever
# its uid (a hidden administrator's may be below 501), but root and the
# system's _ accounts, which enroll.sh never enrolls either.
accounts() {
  dscl . -list /Users UniqueID 2>/dev/null |
    sed -n 's/^\(.*[^[:space:]]\)[[:space:]]\{1,\}\(-\{0,1\}[0-9]\{1,\}\)$/\2 \1/p' |
    while read -r uid name; do
      case "$name" in root | _*) continue ;; esac
      [ "$uid" = 0 ] || printf '%s %s\n' "$uid" "$name"
    done
}

# A name in the one-line summary: quoted when it holds a blank.
shown() {
  case "$1" in
    *[[:space:]]*) printf ' "%s"' "$1" ;;
    *) printf ' %s' "$1" ;;
  esac
}

if [ ! -x "$app" ]; then
  say "plenko installer not installed: $app: nothing removed"
  exit 1
fi

# Run as the account, in its home: whether it holds any trace of the
# install, also where the installer's own folder (and its record) is gone:
# that folder, the environment.d file, fish's file, or the block in a
# startup file, the .zshrc of the account's ZDOTDIR included. ZDOTDIR and
# XDG_CONFIG_HOME are learned from the account's own zsh (its .zshenv,
# where ZDOTDIR is set) and printed on two lines, for the uninstall to find
# the same files. Another account is not touched.
# shellcheck disable=SC2016 # expanded by the account's own shell
find_install='zdotdir= xdg=
if command -v zsh > /dev/null 2>&1; then
  zdotdir=$(cd / && zsh -c "printf %s \"\${ZDOTDIR:-}\"" < /dev/null 2> /dev/null)
  xdg=$(cd / && zsh -c "printf %s \"\${XDG_CONFIG_HOME:-}\"" < /dev/null 2> /dev/null)
fi
printf "%s\n%s\n" "$zdotdir" "$xdg"
[ -e "$HOME/.plenko-installer" ] && exit 0
for file in "$HOME/.config/environment.d/plenko-claude-code-gateway.conf" \
  "$HOME/.config/fish/conf.d/plenko-claude-code-gateway.fish" \
  ${xdg:+"$xdg/fish/conf.d/plenko-claude-code-gateway.fish"}; do
  [ -e "$file" ] && exit 0
done
grep -qsF "# plenko Claude Code gateway" "$HOME/.zshrc" "$HOME/.bashrc" "$HOME/.bash_profile" \
  "$HOME/.bash_login" "$HOME/.profile" ${zdotdir:+"$zdotdir/.zshrc"}'

removed=
untouched=
failed=
list=$(accounts)
while read -r uid user; do
  [ -n "$user" ] || continue
  if ! learned=$(cd / && launchctl asuser "$uid" sudo -u "$user" -H /bin/sh -c "$find_install" < /dev/null 2> /dev/null); then
    untouched="$untouched$(shown "$user")"
    continue
  fi
  zdotdir=$(printf '%s\n' "$learned" | sed -n 1p)
  xdg=$(printf '%s\n' "$learned" | sed -n 2p)
  set -- "$app" -uninstall -silent
  if [ -n "$zdotdir" ] || [ -n "$xdg" ]; then
    set -- env ${zdotdir:+ZDOTDIR="$zdotdir"} ${xdg:+XDG_CONFIG_HOME="$xdg"} "$@"
  fi
  if (cd / && launchctl asuser "$uid" sudo -u "$user" -H "$@" < /dev/null) > /dev/null 2>&1; then
    removed="$removed$(shown "$user")"
  else
    failed="$failed$(shown "$user")"
  fi
done << EOF
$list
EOF

if "$app" -managed -uninstall > /dev/null 2>&1; then
  managed="managed settings removed"
else
  managed="managed settings not removed"
  failed="$failed (managed settings)"
fi
# The deployed key goes with the rest: no file on the Mac holds it any more.
rm -f "$deployed/tenant-key" "$deployed/gateway"
rmdir "$deployed" 2>/dev/null
if [ -e "$deployed/tenant-key" ]; then failed="$failed ($deployed/tenant-key)"; fi

line="per-user install removed for:${removed:- no account}${untouched:+; none on:$untouched}; $managed"
if [ -n "$failed" ]; then
  say "$line; failed:$failed"
  exit 1
fi
say "$line"
exit 0
