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
  clang-format-14  # scripts/format-check.sh
  clang-tidy-14  # scripts/tidy.sh
  python3
  time  # bench/lookup_compare.py: the peak memory of each tool
  parallel  # the scale-out recipe of docs/scaling.md and its test
  python3-distributed  # examples/warc_dask.py, the Dask recipe of docs/scaling.md
  python3-lxml python3-scrapy  # the peers of bench/python_links.py
  libxml2-dev
  locales
  libcurl4-openssl-dev libidn2-dev
  libpsl-dev publicsuffix  # --site: registrable domains from the list
  zlib1g-dev
  libdeflate-dev libbrotli-dev  # .warc.gz members (libdeflate, zlib), br bodies
  wget  # writes the web archives of the end-to-end tests and bench/compare.sh
  libc-ares-dev  # the non-blocking resolver
  dpkg-dev file  # cpack -G DEB finds the packages' dependencies with them
  help2man lintian  # the command's manual page; the packages' check
  # The Python package (python/): cffi loads the C library; pip and venv
  # install it in the tests (Scrapy, above, for its link extractor too).
  python3-cffi python3-pip python3-venv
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
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, for the tests that show numbers do not
# follow the host's LC_NUMERIC (they are skipped where it cannot be made).
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
fi
