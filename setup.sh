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
# ccache hits across clones in other folders.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
# Threaded test programs that also run under ThreadSanitizer in test mode.
TSAN_TESTS="test_player test_buffer_player test_job test_score_play_service test_delta_harmonica_pad"
TSAN_BUILD=${NUMBRA_TSAN_BUILD:-$ROOT/build-tsan}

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

tsan_tests() {
  [[ -z "$TSAN_TESTS" ]] && return 0
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUMBRA_SANITIZE=thread \
    -DNUMBRA_BENCH=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$TSAN_BUILD" -j "$JOBS" --target $TSAN_TESTS
  local t
  for t in $TSAN_TESTS; do
    echo "setup: $t under ThreadSanitizer"
    SDL_AUDIODRIVER=dummy TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$TSAN_BUILD/tests/$t"
  done
}

# ONNX Runtime (npm package, no install scripts) and the transcription model, placed beside
# the program; both are optional at run time (the light engine reports what is missing).
ORT_VERSION=1.30.0
install_onnxruntime() {
  local dir="$BUILD/_ort" lib
  lib="$dir/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1"
  if [[ ! -f "$lib" ]] && command -v npm >/dev/null; then
    mkdir -p "$dir"
    npm install --ignore-scripts --no-audit --no-fund --silent --prefix "$dir" \
      "onnxruntime-node@$ORT_VERSION" >/dev/null 2>&1 || echo "setup: onnxruntime-node not installed (light engine unavailable)"
  fi
  if [[ -f "$lib" ]] && ! cmp -s "$lib" "$BUILD/libonnxruntime.so.1"; then
    cp "$lib" "$BUILD/libonnxruntime.so.1"
  fi
}

copy_model() {
  local src="$ROOT/../shared/models/nmp.onnx"
  [[ -f "$src" ]] || return 0
  for dst in "$ROOT/numbra/audio/models" "$BUILD/numbra/audio/models"; do
    mkdir -p "$dst"
    cmp -s "$src" "$dst/nmp.onnx" || cp "$src" "$dst/nmp.onnx"
  done
}

configure_and_build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$JOBS"
}

install_packages
mkdir -p "$BUILD"
install_onnxruntime
copy_model
configure_and_build

# Builds the libFuzzer targets with clang in their own folder and runs each for half a minute;
# a crash, a sanitizer report or a time-out fails the script.
FUZZ_TARGETS="parse preview draft audio_readers"
FUZZ_SECONDS=${NUMBRA_FUZZ_SECONDS:-30}
run_fuzzers() {
  if ! command -v clang++ >/dev/null 2>&1; then
    echo "setup: clang++ not found, fuzzing skipped"
    return 0
  fi
  local fbuild="$ROOT/build-fuzz" t seeds
  CC=clang CXX=clang++ cmake -S . -B "$fbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNUMBRA_FUZZ=ON -DNUMBRA_TESTS=OFF -DNUMBRA_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all >/dev/null
  # shellcheck disable=SC2046
  cmake --build "$fbuild" -j "$JOBS" --target $(printf 'fuzz_%s ' $FUZZ_TARGETS)
  for t in $FUZZ_TARGETS; do
    echo "setup: fuzzing $t for ${FUZZ_SECONDS} s"
    mkdir -p "$fbuild/corpus/$t"
    seeds=()
    [[ -d fuzz/seeds/$t ]] && seeds=("fuzz/seeds/$t")
    "$fbuild/fuzz/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$fbuild/$t-" -print_final_stats=1 \
      "$fbuild/corpus/$t" "${seeds[@]}"
  done
}

case "$MODE" in
  build) ;;
  test)
    ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300
    run_fuzzers
    tsan_tests
    ;;
  render)
    # Both colour schemes (the default) with harmonica marks, into image/ beside the program.
    "$BUILD/make_numbra" score/twinkle.txt --harmonica --out "$ROOT/image/"
    "$BUILD/make_numbra" score/valley_echo.txt --harmonica --out "$ROOT/image/"
    ;;
  *) echo "usage: $0 [build|render|test]" >&2; exit 2 ;;
esac
