#!/bin/sh
# Microsoft Intune custom attribute for macOS (data type String): is the
# console user's Claude Code protected by plenko? Prints one word or phrase:
# "protected", "not protected", "gateway unreachable" (set up, nothing sent
# elsewhere, but Claude Code cannot work until the gateway answers: an
# outage), "not installed", "no user" or "not run (exit status N)", and
# always exits 0 (Intune shows a non-zero exit as a failed script, not as a
# value). Filter devices on the value.
#
# Intune runs it as root; the check runs as the user at the console, in that
# user's launchd session and home, from / (-verify also judges the folder it
# runs in; / has no Claude Code settings).
export PATH="${PLENKO_FLEET_TEST_PATH:+$PLENKO_FLEET_TEST_PATH:}/usr/bin:/bin:/usr/sbin:/sbin"
app=${PLENKO_INSTALLER_APP:-/Applications/plenko-installer.app/Contents/MacOS/plenko-installer}

user=$(stat -f %Su /dev/console 2>/dev/null)
if [ -z "$user" ] || [ "$user" = root ] || [ "$user" = loginwindow ]; then
  echo "no user"
elif [ ! -x "$app" ]; then
  echo "not installed"
else
  uid=$(id -u "$user")
  report=$(cd / && launchctl asuser "$uid" sudo -u "$user" -H "$app" -verify -silent 2>&1)
  status=$?
  # The probe's line is the one line that begins "FAIL: gateway unreachable: ".
  if [ "$status" -eq 1 ] && [ "$(printf '%s\n' "$report" | grep -c '^FAIL: ')" -eq 1 ] &&
      printf '%s\n' "$report" | grep -q '^FAIL: gateway unreachable: '; then
    status=unreachable
  fi
  case $status in
    0) echo "protected" ;;
    1) echo "not protected" ;;
    unreachable) echo "gateway unreachable" ;;
    *) echo "not run (exit status $status)" ;;
  esac
fi
exit 0
