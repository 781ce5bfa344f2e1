#!/usr/bin/env bash
# Sets everything up and runs every test: the multi-threaded effects and image
# I/O on many threads once more under ThreadSanitizer, then the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh all
. scripts/lib.sh
jobs=$(rq_jobs)

if [ "${RQ_SKIP_TSAN:-0}" != 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_SANITIZE=thread \
        -DRQ_BUILD_BENCH=OFF -DRQ_BUILD_RQFX=ON > /dev/null
  tsan_tests=(band_runner_test RQ_BandingReducer_test RQ_NoiseCut_test RQ_Smoothing_reference_test
              RQ_Scroll_test image_io_test)
  cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
  TSAN_OPTIONS="halt_on_error=1 history_size=7 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
        -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
fi

ctest --test-dir build --output-on-failure -j "$jobs"
