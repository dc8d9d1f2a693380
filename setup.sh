#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and then renders the example score or runs every test.
#   ./setup.sh build    install what is missing and build
#   ./setup.sh render   ... then render score/ examples into image/
#   ./setup.sh test     ... then run all tests
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
MODE=${1:-build}
BUILD=${NUMBRA_BUILD:-$ROOT/build}
JOBS=$(nproc)

install_packages() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < tools/debian-packages.txt
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

configure_and_build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$JOBS"
}

install_packages
configure_and_build

case "$MODE" in
  build) ;;
  test)
    ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300
    ;;
  render)
    # Both colour schemes (the default) with harmonica marks, into image/ beside the program.
    "$BUILD/make_numbra" score/twinkle.txt --harmonica --out "$ROOT/image/"
    "$BUILD/make_numbra" score/valley_echo.txt --harmonica --out "$ROOT/image/"
    ;;
  *) echo "usage: $0 [build|render|test]" >&2; exit 2 ;;
esac
