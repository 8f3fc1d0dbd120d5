#!/bin/sh
# Installs what the build and the tests need, and nothing when all is there.
set -eu

debian_packages="cmake g++ make pkg-config libcurl4-openssl-dev nlohmann-json3-dev libutf8proc-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl tinyproxy nodejs
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev nginx hyperfine time python3
  zsh fish dnsmasq-base strace iproute2 tmux util-linux libplist-dev"
brew_packages="cmake pkg-config nlohmann-json utf8proc googletest cpp-httplib openssl@3 node nginx tinyproxy fish libplist"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian() {
  missing=""
  for package in $debian_packages; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
      *"ok installed"*) ;;
      *) missing="$missing $package" ;;
    esac
  done
  if [ -z "$missing" ]; then
    echo "deps: all present"
    return
  fi
  echo "deps: installing$missing"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

install_macos() {
  # libcurl, the compiler and osascript come with macOS and its command line tools.
  if ! command -v brew >/dev/null 2>&1; then
    echo "deps: Homebrew is needed for:$brew_packages" >&2
    exit 1
  fi
  missing=""
  for package in $brew_packages; do
    brew list --versions "$package" >/dev/null 2>&1 || missing="$missing $package"
  done
  if [ -z "$missing" ]; then
    echo "deps: all present"
    return
  fi
  echo "deps: installing$missing"
  # shellcheck disable=SC2086
  brew install $missing
}

# A package pinned by its lock file in tools/NAME, installed with npm ci.
install_npm_lock() {
  directory="$(cd "$(dirname "$0")" && pwd)/$1"
  # Installed from this very lock file: nothing to do (a new pin reinstalls).
  if [ -x "$directory/node_modules/.bin/$2" ] && cmp -s "$directory/package-lock.json" "$directory/node_modules/.installed-lock.json"; then
    return
  fi
  if ! command -v npm >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
  fi
  echo "deps: installing $1 (npm)"
  npm ci --prefix "$directory" --no-audit --no-fund
  cp "$directory/package-lock.json" "$directory/node_modules/.installed-lock.json"
}

# The workflow schema validator and Claude Code, the client the installer
# configures, each pinned in its directory under tools/.
install_node_tools() {
  install_npm_lock workflow-check action-validator
  install_npm_lock claude-code claude
}

case "$(uname -s)" in
  Darwin) install_macos ;;
  Linux)
    if command -v apt-get >/dev/null 2>&1; then
      install_debian
    else
      echo "deps: only Debian-style systems (apt-get) are supported on Linux" >&2
      exit 1
    fi
    ;;
  *) echo "deps: unsupported system $(uname -s)" >&2; exit 1 ;;
esac
install_node_tools
