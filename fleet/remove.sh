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

# The people's accounts (macOS): uid 501 and up, not the system's _ accounts.
accounts() { dscl . -list /Users UniqueID 2>/dev/null | awk '$2 >= 501 && $1 !~ /^_/ { print $1 }'; }

if [ ! -x "$app" ]; then
  say "plenko installer not installed: $app: nothing removed"
  exit 1
fi

# Run as the account: true when it has the install (the installer's own
# folder, or its block in a startup file). Another account is not touched.
# shellcheck disable=SC2016 # expanded by the account's own shell
has_install='[ -e "$HOME/.plenko-installer" ] ||
  grep -qsF "# plenko Claude Code gateway" "$HOME/.zshrc" "$HOME/.bashrc" "$HOME/.bash_profile" "$HOME/.bash_login" "$HOME/.profile"'

removed=
untouched=
failed=
for user in $(accounts); do
  if ! uid=$(id -u "$user" 2>/dev/null); then
    failed="$failed $user"
    continue
  fi
  if ! (cd / && launchctl asuser "$uid" sudo -u "$user" -H /bin/sh -c "$has_install") > /dev/null 2>&1; then
    untouched="$untouched $user"
  elif (cd / && launchctl asuser "$uid" sudo -u "$user" -H "$app" -uninstall -silent) > /dev/null 2>&1; then
    removed="$removed $user"
  else
    failed="$failed $user"
  fi
done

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
