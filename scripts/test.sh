#!/bin/bash
# Installs what is missing, configures, builds with all cores and runs every test.
# Extra arguments go to ctest (for example: scripts/test.sh -L unit, or -R core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Paths inside the clone hash the same wherever it lies, so a fresh clone reuses the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

# Each stage prints its wall-clock time, so a slow CI run shows which stage made it slow.
stage_start=$SECONDS
stageDone() {
  echo "test: $1 took $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}
trap 'echo "test: the whole run took $SECONDS s"' EXIT

bash scripts/setup.sh

# Everything the tests, benchmarks and scripts use must come from a package setup.sh installs (or a
# minimal Debian 12); otherwise the suite passes only on machines where someone installed it by
# hand. Checked first, so a missing package is named before the long build; the run goes on and
# fails at the end.
deps_status=0
/usr/bin/python3 scripts/check_deps.py || deps_status=1
stageDone "the setup and the dependency check"

build_type="${HARBELL_BUILD_TYPE:-Release}"
jobs="${HARBELL_JOBS:-$(nproc)}"
# clang, unless CC/CXX say otherwise: with each target's precompiled header it compiles the tree in
# about half the time GCC takes, and it is the compiler of the sanitizer stages below. It is chosen
# when build/ is first configured (as scripts/run.sh does, which builds the program in the same tree).
CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${HARBELL_CMAKE_ARGS:-}
cmake --build build --parallel "$jobs"
stageDone "the build"

export AVAHI_COMPAT_NOWARN=1
status=0
(cd build && ctest --output-on-failure --timeout 900 -j "$jobs" "$@") || status=$?
stageDone "the test suite"

# Every C++ file git tracks follows .clang-format; a difference fails the run (after the tests, so
# their results are still shown). Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format -i
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror 2> build/format-check.log; then
  grep -m 20 'warning:' build/format-check.log || true
  echo "test: files differ from .clang-format (full list in build/format-check.log)"
  status=1
fi
stageDone "the format check"
[ "$deps_status" -eq 0 ] || { echo "test: scripts/setup.sh lacks packages (see check_deps above)"; status=1; }
[ "$status" -eq 0 ] || exit "$status"

# The parsers of outside input also get a short libFuzzer run under ASan/UBSan, in a clang build of
# their own. Skipped when ctest was given a selection, or with HARBELL_SKIP_FUZZ=1.
# The sanitizer builds carry debug line tables, for which ccache would also hash the build folder:
# a fresh clone would then rebuild them from nothing. Their objects may name another clone's folder
# as where they were compiled; only a debugger looking for the sources would notice.
export CCACHE_NOHASHDIR=1
if [ $# -eq 0 ] && [ "${HARBELL_SKIP_FUZZ:-0}" != 1 ]; then
  # Line tables are all a report's stack needs (file and line); full debug information made the
  # instrumented build much slower. Each fuzz target runs for the same time whether or not another
  # runs beside it (a single-threaded process per target), so they run side by side.
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DHARBELL_SANITIZE=ON -DHARBELL_BUILD_FUZZERS=ON -DHARBELL_BUILD_BENCH=OFF > /dev/null
  cmake --build build-fuzz --parallel "$jobs" --target fuzzers
  stageDone "the fuzz build"
  (cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz)
  stageDone "the fuzz run"
fi

# The suites whose code many threads share (the library, the remote-control service, the purchases
# and catalogue clients, and the whole program started by the e2e tests) run again under
# ThreadSanitizer, in a clang build of its own that holds only what runs there. A data race or a
# lock-order inversion fails the run. Skipped with HARBELL_SKIP_TSAN=1, or when ctest was given a
# selection.
if [ $# -eq 0 ] && [ "${HARBELL_SKIP_TSAN:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DHARBELL_TSAN=ON -DHARBELL_BUILD_BENCH=OFF > /dev/null
  cmake --build build-tsan --parallel "$jobs" --target harbell library_tests remote_tests tavo_tests tidal_tests e2e_tests
  stageDone "the ThreadSanitizer build"
  (cd build-tsan && ctest --output-on-failure --timeout 1800 -j "$jobs" -R '^(library|remote|tavo|tidal|e2e)$')
  stageDone "the ThreadSanitizer run"
fi
