#!/usr/bin/env bash
# Cross-builds the effects, our host library and the tests that do not need rqfx
# for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu, and runs the tests
# under qemu-user-static.  Arm has no AVX: this checks that the portable vector
# paths build for a non-x86 target and give the same bits (the output lock), and
# that the resource descriptions are written there too (their generators run
# under the emulator).
#
#   scripts/cross-aarch64.sh [--clang] [ctest arguments...]
#
# --clang compiles with Clang for the same target (build-aarch64-clang/), the
# compiler family a Mac builds the arm64 half of its bundles with; the default is
# GCC (build-aarch64/).  GoogleTest is built from the sources Debian ships
# (/usr/src/googletest).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
packages=(g++-aarch64-linux-gnu qemu-user-static googletest cmake ninja-build)
dir=build-aarch64
clang=OFF
if [ "${1:-}" = --clang ]; then
  shift
  dir=build-aarch64-clang
  clang=ON
  packages+=(clang)
fi
rq_install_packages "${packages[@]}"
jobs=$(rq_jobs)

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
      -DRQ_CROSS_CLANG=$clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_BUILD_TESTS=ON \
      -DRQ_BUILD_BENCH=OFF -DRQ_BUILD_RQFX=OFF -DRQ_GTEST_SOURCE_DIR=/usr/src/googletest > /dev/null
cmake --build "$dir" -j "$jobs"

# Left out under the emulator, each for a reason of the emulated setting, not of
# the code:
#  - HostText.ShiftJisRoundTrip, Modules.ParameterTablesAsLocked: our host turns
#    the Shift-JIS parameter names into UTF-8 with iconv, and Debian's Arm cross
#    C library comes without iconv's conversion modules.
#  - GradationTest.OutOfMemoryLeavesTheCopy: a death test that starts this test
#    binary again with exec, which the kernel cannot run without the emulator
#    registered with binfmt_misc (not possible in a container); its address-space
#    cap would also count the emulator's own memory.
export GTEST_FILTER='-HostText.ShiftJisRoundTrip:Modules.ParameterTablesAsLocked:GradationTest.OutOfMemoryLeavesTheCopy'
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
