#!/usr/bin/env bash
# Builds the Debian package of the tools (rqfx and the twelve plug-ins) into dist/.
# Install it on a Debian 12 machine with: apt-get install ./dist/rqfx_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh tools
. scripts/lib.sh
rq_install_packages dpkg-dev file
(cd build && cpack -G DEB -B "$PWD/../dist" > /dev/null)
rm -rf dist/_CPack_Packages
ls dist/rqfx_*.deb
