#!/usr/bin/env bash
# Sets everything up and runs every test: the multi-threaded effects and image
# I/O on many threads once more under ThreadSanitizer, the whole suite under
# AddressSanitizer with UndefinedBehaviorSanitizer, then the whole suite as built.
# The sanitized trees have build dirs of their own and no benchmarks (which they
# would only slow).  Last, a short libFuzzer run of every effect (scripts/fuzz.sh).
# RQ_SKIP_TSAN=1, RQ_SKIP_ASAN=1 and RQ_SKIP_FUZZ=1 leave a run out.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh all
. scripts/lib.sh
jobs=$(rq_jobs)

if [ "${RQ_SKIP_TSAN:-0}" != 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_SANITIZE=thread \
        -DRQ_BUILD_BENCH=OFF -DRQ_BUILD_RQFX=ON > /dev/null
  tsan_tests=(band_runner_test RQ_BandingReducer_test RQ_NoiseCut_test RQ_Smoothing_reference_test
              RQ_Scroll_test RQ_Gradation_test image_io_test)
  cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
  TSAN_OPTIONS="halt_on_error=1 history_size=7 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
        -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
fi

if [ "${RQ_SKIP_ASAN:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DRQ_SANITIZE=address,undefined -DRQ_BUILD_BENCH=OFF > /dev/null
  cmake --build build-asan -j "$jobs"
  # Any undefined behaviour fails the test it happens in, with its stack.
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

ctest --test-dir build --output-on-failure -j "$jobs"

# A few seconds of fuzzing per effect (scripts/fuzz.sh runs longer on request).
if [ "${RQ_SKIP_FUZZ:-0}" != 1 ]; then
  ./scripts/fuzz.sh "${RQ_FUZZ_SECONDS:-3}"
fi
