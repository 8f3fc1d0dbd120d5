#!/bin/sh
# Checks a built application bundle as a Mac without Homebrew will meet it:
# only system libraries, the architectures built, the minimum macOS in the
# binary and in Info.plist, a valid Info.plist, the UI script, the version
# the program prints against the bundle's, and the
# signature when there is one.
#
#   tools/check-mac-bundle.sh [BUNDLE] [ARCHS]
#       BUNDLE defaults to build/plenko-installer.app; ARCHS, for example
#       "arm64 x86_64", is what lipo must report (any when not given).
set -eu
bundle=${1:-build/plenko-installer.app}
want_archs=${2:-}
if [ "$(uname -s)" != Darwin ]; then
  echo "check-mac-bundle: skipped: needs macOS (otool, lipo, vtool, plutil, codesign)"
  exit 0
fi
exe="$bundle/Contents/MacOS/plenko-installer"
plist="$bundle/Contents/Info.plist"
failed=0
fail() { echo "check-mac-bundle: $*" >&2; failed=1; }

[ -x "$exe" ] || { echo "check-mac-bundle: no executable at $exe" >&2; exit 1; }
for library in $(otool -L "$exe" | tail -n +2 | awk '{print $1}'); do
  case "$library" in
    /usr/lib/* | /System/*) ;;
    *) fail "links $library, which a Mac without it cannot load" ;;
  esac
done

archs=$(lipo -archs "$exe")
echo "architectures: $archs"
for arch in $want_archs; do
  case " $archs " in *" $arch "*) ;; *) fail "no $arch slice" ;; esac
done

minimum=$(/usr/libexec/PlistBuddy -c 'Print :LSMinimumSystemVersion' "$plist")
for built in $(vtool -show-build "$exe" | awk '$1 == "minos" {print $2}'); do
  [ "$built" = "$minimum" ] || fail "binary needs macOS $built, Info.plist says $minimum"
done
plutil -lint "$plist" >/dev/null || fail "Info.plist does not lint"
/usr/libexec/PlistBuddy -c 'Print :NSLocalNetworkUsageDescription' "$plist" >/dev/null 2>&1 ||
  fail "Info.plist has no NSLocalNetworkUsageDescription"
[ -f "$bundle/Contents/Resources/macos-ui.js" ] || fail "no Contents/Resources/macos-ui.js"
[ -f "$bundle/Contents/Resources/plenko-installer.1" ] || fail "no Contents/Resources/plenko-installer.1 (the manual page)"
# One version: the program's and the bundle's.
version=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleShortVersionString' "$plist")
[ "$("$exe" -version)" = "plenko-installer $version" ] || fail "-version does not print the bundle's version $version"

if codesign --display "$bundle" >/dev/null 2>&1; then
  codesign --verify --strict --deep --verbose=2 "$bundle" || fail "signature does not verify"
else
  echo "not signed: signature not checked"
fi
[ "$failed" -eq 0 ] && echo "check-mac-bundle: $bundle is fine"
exit "$failed"
