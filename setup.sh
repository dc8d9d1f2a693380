#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and then renders the example score or runs every test.
#   ./setup.sh build    install what is missing and build
#   ./setup.sh render   ... then render score/ examples into image/
#   ./setup.sh test     ... then run all tests
#   ./setup.sh eval     ... also install the evaluation tools, then print the quality figures
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
MODE=${1:-build}
BUILD=${NUMBRA_BUILD:-$ROOT/build}
JOBS=$(nproc)
# ccache hits across clones in other folders.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
# Threaded test programs that also run under ThreadSanitizer in test mode.
TSAN_TESTS="test_player test_buffer_player test_job test_score_play_service test_delta_harmonica_pad test_shell_refresh_worker test_ending test_shell_session"
TSAN_BUILD=${NUMBRA_TSAN_BUILD:-$ROOT/build-tsan}

install_packages() {
  local list=${1:-tools/debian-packages.txt} missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done <"$list"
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
    SDL_AUDIODRIVER=dummy TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tools/tsan.supp" \
      "$TSAN_BUILD/tests/$t"
  done
}

# ONNX Runtime (npm package, no install scripts), placed beside the program; optional at run
# time (the light engine reports what is missing).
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

# The transcription model, written at set-up from the TensorFlow.js form of the published
# model: only the npm package's tarball is fetched (no dependencies, no scripts) and only its
# two model files, checked against their known digests, are read. A missing package or
# converter is reported; the program then says the model is missing when asked to transcribe.
BASIC_PITCH=@spotify/basic-pitch@1.0.1
BASIC_PITCH_FILES="1ed1aaee3409ec1dc098c8b01f430c0911f6fe9412e7af8086750f9e8f302f68  model/model.json
b142a95737a52e1e412d5f92e73d8bb80dfe8d04941acc0702f11f4524fb377c  model/group1-shard1of1.bin"
fetch_basic_pitch() {
  local dir=$1 tgz
  (cd "$dir" && sha256sum --status -c <<<"$BASIC_PITCH_FILES") 2>/dev/null && return 0
  if ! command -v npm >/dev/null; then
    echo "setup: transcription model not converted: npm is missing (needed to fetch $BASIC_PITCH)"
    return 1
  fi
  tgz=$(cd "$dir" && npm pack --ignore-scripts --silent "$BASIC_PITCH" 2>/dev/null | tail -n 1) || tgz=""
  if [[ -z "$tgz" || ! -f "$dir/$tgz" ]]; then
    echo "setup: transcription model not converted: could not fetch $BASIC_PITCH from the npm registry"
    return 1
  fi
  tar -xzf "$dir/$tgz" -C "$dir" --strip-components=1 package/model/model.json package/model/group1-shard1of1.bin \
    2>/dev/null || true
  rm -f "$dir/$tgz"
  if ! (cd "$dir" && sha256sum --status -c <<<"$BASIC_PITCH_FILES") 2>/dev/null; then
    echo "setup: transcription model not converted: $BASIC_PITCH does not hold the expected model files"
    return 1
  fi
}

convert_model() {
  local dir="$BUILD/_basic_pitch" conv="$BUILD/tools/tfjs_to_onnx" out="$BUILD/numbra/audio/models/nmp.onnx" t0
  if [[ ! -x "$conv" ]]; then
    echo "setup: transcription model not converted: the converter was not built (it needs libonnx-dev)"
    return 0
  fi
  mkdir -p "$dir" "$(dirname "$out")"
  fetch_basic_pitch "$dir" || return 0
  t0=$EPOCHREALTIME
  if "$conv" "$dir/model/model.json" "$out" --name input_2=serving_default_input_2:0 \
    --name Identity=StatefulPartitionedCall:0 --name Identity_1=StatefulPartitionedCall:1 \
    --name Identity_2=StatefulPartitionedCall:2; then
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "setup: transcription model converted in %.2f s\n", b - a }'
  else
    echo "setup: transcription model not converted: the converter failed (message above)"
  fi
}

configure_and_build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$JOBS"
}

install_packages
[[ "$MODE" == eval ]] && install_packages tools/eval-packages.txt
mkdir -p "$BUILD"
install_onnxruntime
configure_and_build
convert_model

# Builds the libFuzzer targets with clang in their own folder, with everything else but the
# tests and benchmarks (the windows too, so that both compilers build every target), and runs
# each for half a minute; a build failure, a crash, a sanitizer report or a time-out fails the
# script.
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
  cmake --build "$fbuild" -j "$JOBS"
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
  eval)
    export NUMBRA_DATA_DIR=${NUMBRA_DATA_DIR:-$BUILD}
    "$BUILD/eval/eval_analysis"
    "$BUILD/eval/transcription/eval_transcription"
    "$BUILD/eval/eval_draft"
    "$BUILD/eval/eval_trim"
    ;;
  *) echo "usage: $0 [build|render|test|eval]" >&2; exit 2 ;;
esac
