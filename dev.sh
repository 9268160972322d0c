#!/usr/bin/env bash
# One entry point for people and CI.
#   ./dev.sh test [--long]   install what is missing, build, run the ctest suite
#   ./dev.sh run             install, build, run the demo job
#   ./dev.sh bench           install, build (Release), run the benchmarks
#   ./dev.sh sanitize        install, build with AddressSanitizer/UBSan, run the tests
#   ./dev.sh package         install, build (Release), make the .tar.gz bundle and the .deb
#                            in build-package/, check them (dpkg-deb -c, lintian)
#   ./dev.sh fuzz [SECONDS]  install, build the libFuzzer targets of fuzz/ with clang into
#                            build-fuzz/ (ASan+UBSan), run each for SECONDS (default 60):
#                            one line per target (executions, cov/ft, corpus); a crash, leak
#                            or hang leaves its input in fuzz/crashes/<target>/ and exits 1
#   ./dev.sh format          rewrite every C++ file in the repository's .clang-format style
#                            (./dev.sh test fails when a file differs from it)
#   ./dev.sh build           install and build only
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

PACKAGES=(build-essential cmake g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev libsimpleini-dev nlohmann-json3-dev sqlite3 libsqlite3-dev python3 time
          qt6-base-dev xvfb xauth xdotool imagemagick fonts-liberation fonts-dejavu-core
          scdoc man-db desktop-file-utils dpkg-dev fakeroot file lintian git
          clang libclang-rt-14-dev clang-format)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "dev.sh: installing ${missing[*]}" >&2
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >/dev/null
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

build() {
  local type=${1:-RelWithDebInfo}
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$type" ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# The C++ files of the repository, for clang-format.
cpp_files() { git -C "$ROOT" ls-files '*.cc' '*.h'; }

# Fails, naming the files, when a C++ file differs from the .clang-format style.
check_format() {
  local differ=()
  while read -r f; do
    clang-format --dry-run --Werror "$ROOT/$f" >/dev/null 2>&1 || differ+=("$f")
  done < <(cpp_files)
  if ((${#differ[@]})); then
    echo "dev.sh: not in the repository's format (./dev.sh format fixes it): ${differ[*]}" >&2
    return 1
  fi
}

cmd=${1:-test}
shift || true
case "$cmd" in
  build)
    install_packages; build ;;
  format)
    install_packages
    cpp_files | (cd "$ROOT" && xargs clang-format -i) ;;
  test)
    install_packages; check_format; build
    label_args=(-LE long)
    [[ "${1:-}" == "--long" ]] && label_args=()
    (cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "${label_args[@]}") ;;
  run)
    install_packages; build
    exec "$ROOT/scripts/demo.sh" "$BUILD_DIR" ;;
  sanitize)
    install_packages
    BUILD_DIR=$ROOT/build-asan CMAKE_ARGS="-DZEM_SANITIZE=ON -DZEM_BUILD_BENCH=OFF" build Debug
    export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp"
    (cd "$ROOT/build-asan" && ctest --output-on-failure -j "$(nproc)" -LE long) ;;
  package)
    install_packages
    BUILD_DIR=$ROOT/build-package CMAKE_ARGS="-DZEM_BUILD_BENCH=OFF" build Release
    (cd "$ROOT/build-package" && cpack -B "$ROOT/build-package")
    deb=$(ls "$ROOT"/build-package/*.deb)
    echo "== $deb"; dpkg-deb -I "$deb" | sed -n '/Package:/,$p'; dpkg-deb -c "$deb"
    echo "== lintian"; lintian --info "$deb" || { echo "dev.sh: lintian found errors" >&2; exit 1; }
    ls -l "$ROOT"/build-package/*.tar.gz "$deb" ;;
  fuzz)
    # Only the fuzz targets, their libraries and zemdb (for the seeds) are built.
    seconds=${1:-60}
    install_packages
    CC=clang cmake -S "$ROOT" -B "$ROOT/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DZEM_FUZZ=ON -DZEM_BUILD_BENCH=OFF >/dev/null
    cmake --build "$ROOT/build-fuzz" -j "$(nproc)" --target fuzz_targets
    "$ROOT/scripts/fuzz.sh" "$ROOT/build-fuzz" "$seconds" ;;
  bench)
    # Whole zemdb jobs as processes beside sqlite3's VACUUM INTO over the same
    # records (docs/benchmarks.md); the table also goes to build-bench/jobs.md.
    # Arguments: --quick (100,000 records only), --records N,N,.., --runs N;
    # --micro then runs the in-process engine and node-stage benchmarks too.
    install_packages
    BUILD_DIR=$ROOT/build-bench build Release
    micro=0 job_args=()
    for a in "$@"; do
      if [[ $a == --micro ]]; then micro=1; else job_args+=("$a"); fi
    done
    python3 "$ROOT/bench/jobs_bench.py" --build "$ROOT/build-bench" "${job_args[@]}"
    if ((micro)); then
      "$ROOT/build-bench/bench/engine_bench"
      "$ROOT/build-bench/bench/rebuild_bench"
    fi ;;
  *)
    echo "usage: $0 {test [--long]|run|package|bench|sanitize|fuzz [SECONDS]|format|build}" >&2; exit 2 ;;
esac
