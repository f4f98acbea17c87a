#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the benchmark need.
# As root it installs what is missing with apt-get; otherwise it prints the one command to run.
# Sourced or run; exits non-zero when something is missing and cannot be installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libarchive-dev libplist-dev libutf8proc-dev libssl-dev
  googletest libgtest-dev
  clang libclang-rt-dev clang-format clang-tidy
  libarchive-tools util-linux
  strace
  xfsprogs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
