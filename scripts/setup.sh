#!/usr/bin/env bash
# Installs the Debian packages a job needs (only those missing), then configures
# build/ and builds.  Safe to run again: it rebuilds only what changed.
#
#   scripts/setup.sh tools   the plug-ins and rqfx only (what the demo needs)
#   scripts/setup.sh all     everything: plug-ins, rqfx, tests and benchmarks
#
# Extra arguments go to CMake's configure step (e.g. -DCMAKE_BUILD_TYPE=Release).
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
shift || true

# What building the tools needs.  OpenImageIO is used through its pkg-config file
# (Debian 12's CMake package for it is broken), so its tools, OpenCV and the Python
# bindings its CMake files name are not needed.
# cpp-httplib is the HTTP server of rqfx serve; libpng-dev for handing libpng
# handlers of rqfx's own (so it prints nothing on stderr).
packages=(cmake ninja-build g++ pkg-config libopenimageio-dev libcli11-dev nlohmann-json3-dev
          libcpp-httplib-dev libpng-dev)
case "$what" in
  tools) ;;
  # Tests and benchmarks; binutils for nm (the exported-symbol check), dpkg-dev for
  # the Debian package check (CPack reads the binaries with file).  The browser test
  # of rqfx serve drives Debian's chromium with playwright-core from npm (node 18 and
  # npm 9 on Debian 12), with a Japanese font for the parameter names it shows.
  # The farm test runs a private Slurm cluster (Debian's slurm-wlm daemons, the
  # client commands and munge for their authentication).
  all)
    packages+=(libgtest-dev libbenchmark-dev binutils dpkg-dev file chromium nodejs fonts-vlgothic
               slurmctld slurmd slurm-client munge)
    # The aarch64 cross build of scripts/cross-aarch64.sh (CI runs it): Debian's
    # cross compiler, the user-mode emulator its tests run under, and GoogleTest's
    # sources to build for the target.
    packages+=(g++-aarch64-linux-gnu qemu-user-static googletest)
    # The fuzz targets (scripts/fuzz.sh): Debian's clang with its libFuzzer and
    # sanitizer runtimes.
    packages+=(clang libclang-rt-14-dev)
    # A node from elsewhere (NodeSource's nodejs) brings its own npm and conflicts
    # with Debian's.
    command -v npm > /dev/null || packages+=(npm)
    ;;
  *) echo "setup.sh: unknown job '$what' (tools or all)" >&2; exit 2 ;;
esac
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
rq_install_packages "${packages[@]}"

if [ "$what" = tools ]; then
  # A new build folder leaves the tests out of its configuration; one that already
  # has them (a developer's) keeps them, and only the tools are built either way.
  opts=()
  [ -f build/CMakeCache.txt ] || opts=(-DRQ_BUILD_TESTS=OFF -DRQ_BUILD_BENCH=OFF)
  targets=(--target rqfx rq_plugins)
else
  opts=(-DRQ_BUILD_TESTS=ON -DRQ_BUILD_BENCH=ON)
  targets=()
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" "$@" > build-configure.log \
  || { cat build-configure.log; exit 1; }
rm -f build-configure.log
cmake --build build -j "$(rq_jobs)" "${targets[@]}"
