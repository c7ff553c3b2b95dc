#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples need.
# Only missing packages are installed; safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  dnsmasq-base iproute2
  clang-14 libclang-rt-14-dev
  python3
  parallel  # the scale-out recipe of docs/scaling.md and its test
  libxml2-dev
)
# The peers of bench/compare.sh: libxml2 above, and Node with npm. Checked by
# command, since Node may come from a package of another name.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
