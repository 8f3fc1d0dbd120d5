#!/bin/sh
# Jamf Pro extension attribute (input type Script, data type String): is the
# console user's Claude Code protected by plenko? Prints the whole -verify
# report between <result> and </result> (each < in it written \u003c), so a
# smart group can match "result":"fail", or "protection":"gateway unreachable"
# (an outage: nothing is sent elsewhere) apart from "protection":"not
# protected". It judges every folder Claude Code has been started in too
# ("folders": each with its failures), so inventory can count the folders
# whose own files open a road. Never an empty value: a Mac without the
# installer says {"result":"not installed"}, one with nobody at the console
# {"result":"no user"}, and one where the check gave no report
# {"result":"not run","exitStatus":N}.
#
# Jamf runs it as root at each inventory update; the check runs as the user
# at the console, in that user's launchd session and home, from / (-verify
# also judges the folder it runs in; / has no Claude Code settings).
export PATH="${PLENKO_FLEET_TEST_PATH:+$PLENKO_FLEET_TEST_PATH:}/usr/bin:/bin:/usr/sbin:/sbin"
app=${PLENKO_INSTALLER_APP:-/Applications/plenko-installer.app/Contents/MacOS/plenko-installer}

user=$(stat -f %Su /dev/console 2>/dev/null)
if [ -z "$user" ] || [ "$user" = root ] || [ "$user" = loginwindow ]; then
  report='{"result":"no user"}'
elif [ ! -x "$app" ]; then
  report='{"result":"not installed"}'
else
  uid=$(id -u "$user")
  report=$(cd / && launchctl asuser "$uid" sudo -u "$user" -H "$app" -verify -json -all-folders 2>/dev/null)
  status=$?
  # No report to show (a bad command line, an installer that could not start).
  if [ "$status" -gt 1 ] || [ -z "$report" ]; then
    report="{\"result\":\"not run\",\"exitStatus\":$status}"
  fi
fi
# Jamf takes the value up to the first </result>, and the report's texts come
# from the user's own files (a base URL in ~/.bashrc): a "</result>" there
# would cut the value before "result":"fail". Every < becomes the JSON escape
# \u003c, the same text to a JSON reader (< appears only inside strings).
report=$(printf '%s' "$report" | sed 's/</\\u003c/g')
# printf, not echo: the shell's echo would turn the report's \\ and \n escapes into other text.
printf '<result>%s</result>\n' "$report"
