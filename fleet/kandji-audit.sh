#!/bin/sh
# Iru (Kandji) audit script: exits 0 when the console user's Claude Code is
# protected by plenko, 1 when it is not, the installer is missing or the
# check did not run (saying its exit status), so the Mac shows as failing
# (or the remediation runs). With nobody at the console there is no one to
# check, and where the only failure is a gateway that cannot be reached (an
# outage) there is nothing to mend: it passes, saying so. The -verify report
# (its FAIL lines say why) goes to standard output, which Iru records.
#
# Iru runs it as root; the check runs as the user at the console, in that
# user's launchd session and home, from / (-verify also judges the folder it
# runs in; / has no Claude Code settings).
export PATH="${PLENKO_FLEET_TEST_PATH:+$PLENKO_FLEET_TEST_PATH:}/usr/bin:/bin:/usr/sbin:/sbin"
app=${PLENKO_INSTALLER_APP:-/Applications/plenko-installer.app/Contents/MacOS/plenko-installer}

user=$(stat -f %Su /dev/console 2>/dev/null)
if [ -z "$user" ] || [ "$user" = root ] || [ "$user" = loginwindow ]; then
  echo "no user at the console: nothing to check"
  exit 0
fi
if [ ! -x "$app" ]; then
  echo "plenko installer not installed: $app"
  exit 1
fi
uid=$(id -u "$user")
report=$(cd / && launchctl asuser "$uid" sudo -u "$user" -H "$app" -verify -silent 2>&1)
status=$?
# An unreachable gateway as the one failure is an outage, not this Mac's to
# mend: a reinstall would change nothing. The probe's line is the one line
# that begins "FAIL: gateway unreachable: " (every line is one line: a value
# read from a file has its line breaks escaped).
if [ "$status" -eq 1 ] && [ "$(printf '%s\n' "$report" | grep -c '^FAIL: ')" -eq 1 ] &&
    printf '%s\n' "$report" | grep -q '^FAIL: gateway unreachable: '; then
  echo "gateway unreachable: this Mac is set up and Claude Code sends nothing elsewhere; it cannot work until the gateway answers (an outage, not this Mac's to mend)"
  status=0
fi
[ -z "$report" ] || printf '%s\n' "$report"
[ "$status" -eq 0 ] && exit 0
[ "$status" -eq 1 ] || echo "plenko installer did not run (exit status $status)"
exit 1
