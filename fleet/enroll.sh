#!/bin/sh
# Enrolls the account at the console: gives it the gateway and the tenant
# key (the per-user install, in that user's launchd session and home) when
# it is not already protected with them, and leaves a protected account
# untouched (no file rewritten, the gateway not asked). Run by device
# management as root at each login and each check-in: a new account is
# protected at its first login, a removed install comes back, and a new key
# reaches every account at its next run.
#
# What the administrator deploys once, root's and readable by root alone:
#   /Library/Application Support/plenko/tenant-key   the tenant key (0600)
#   /Library/Application Support/plenko/gateway      the gateway origin (optional;
#                                                    without it, the installer's default)
# The key goes to the installer on its standard input, never as an
# argument: every local account can read a process's arguments.
#
# Prints one line saying what it did, never the key. Exit status 0: the
# account is protected, or nobody is at the console; 1: it is not (the
# reason in the line, e.g. "gateway unreachable": nothing was changed, and
# the next run tries again).
export PATH="${PLENKO_FLEET_TEST_PATH:+$PLENKO_FLEET_TEST_PATH:}/usr/bin:/bin:/usr/sbin:/sbin"
app=${PLENKO_INSTALLER_APP:-/Applications/plenko-installer.app/Contents/MacOS/plenko-installer}
deployed=${PLENKO_ENROLL_DIRECTORY:-/Library/Application Support/plenko}
key_file="$deployed/tenant-key"
gateway_file="$deployed/gateway"

say() { printf 'plenko enroll: %s\n' "$*"; }

# The account that owns the console (macOS).
console_user() { stat -f %Su /dev/console 2>/dev/null; }

# Why the file is not one that root alone can change (and, with "secret",
# read); nothing when it is. Links are never followed.
unsafe_file() {
  if [ -L "$1" ]; then echo "is a symbolic link"; return; fi
  if [ ! -e "$1" ]; then echo "is missing"; return; fi
  if [ ! -f "$1" ]; then echo "is not a regular file"; return; fi
  if [ -z "$(find "$1" -prune -user 0)" ]; then echo "is not root's"; return; fi
  if [ -n "$(find "$1" -prune \( -perm -020 -o -perm -002 \))" ]; then
    echo "can be changed by others"
    return
  fi
  if [ "$2" = secret ] && [ -n "$(find "$1" -prune \( -perm -040 -o -perm -004 -o -perm -010 -o -perm -001 \))" ]; then
    echo "can be read by others (chmod 600)"
  fi
}

user=$(console_user)
case "$user" in
  "" | root | loginwindow | _mbsetupuser)
    say "nobody at the console${user:+ ($user)}: nothing to do"
    exit 0
    ;;
esac
if [ ! -x "$app" ]; then
  say "plenko installer not installed: $app"
  exit 1
fi
# Whoever could write the folder could swap what is in it.
if [ -L "$deployed" ] || [ ! -d "$deployed" ] || [ -z "$(find "$deployed" -prune -user 0)" ] ||
  [ -n "$(find "$deployed" -prune \( -perm -020 -o -perm -002 \))" ]; then
  say "$deployed must be a folder of root's that no one else can write: nothing changed"
  exit 1
fi
reason=$(unsafe_file "$key_file" secret)
if [ -n "$reason" ]; then
  say "$key_file $reason: nothing changed"
  exit 1
fi
gateway=
if [ -e "$gateway_file" ] || [ -L "$gateway_file" ]; then
  reason=$(unsafe_file "$gateway_file")
  if [ -n "$reason" ]; then
    say "$gateway_file $reason: nothing changed"
    exit 1
  fi
  gateway=$(sed -n '1s/^[[:space:]]*//;1s/[[:space:]]*$//;1p' "$gateway_file")
fi
if ! uid=$(id -u "$user" 2>/dev/null); then
  say "$user: no such account: nothing changed"
  exit 1
fi

set -- -silent -unless-protected -api-key-file -
[ -n "$gateway" ] && set -- "$@" -gateway "$gateway"
output=$(cd / && launchctl asuser "$uid" sudo -u "$user" -H "$app" "$@" < "$key_file" 2>&1)
status=$?
# What the installer said, the key kept out (its file is the pattern list).
error=$(printf '%s\n' "$output" | sed -n 's/^error: //p' | grep -v -F -f "$key_file" | head -n 1)
where=${gateway:-the default gateway}

if [ "$status" -eq 0 ]; then
  case "$output" in
    "Already protected"*"rolled back"*) say "$user: already protected with $where, once an interrupted run was rolled back" ;;
    "Already protected"*) say "$user: already protected with $where: nothing changed" ;;
    *) say "$user: installed: protected with $where" ;;
  esac
  exit 0
fi
case "$error" in
  "could not verify messages scope at "*) say "$user: gateway unreachable: $error: nothing changed" ;;
  "") say "$user: not installed (exit status $status)" ;;
  *) say "$user: not installed: $error" ;;
esac
exit 1
