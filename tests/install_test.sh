#!/usr/bin/env bash
# The installed tools work on their own: `cmake --install` into a staging folder
# (DESTDIR), then the staged rqfx, run from another folder with no plug-in path in
# the environment, finds all twelve effects and renders.  When the Debian packaging
# tools are present, the .deb is built too and its contents and dependencies checked.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1" src="$2"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
unset RQFX_PLUGIN_PATH

DESTDIR="$stage/root" cmake --install "$build" --prefix /opt/rqfx > "$stage/install.log"
rqfx="$stage/root/opt/rqfx/bin/rqfx"
cd /
listing="$("$rqfx" list --json)"
count="$(grep -c '"match_name"' <<< "$listing")"
[ "$count" = 12 ] || { echo "installed rqfx finds $count effects, not 12"; "$rqfx" list; exit 1; }
grep -q "/opt/rqfx/lib/rqfx/plugins/RQ_Smoothing.so" <<< "$listing" \
  || { echo "plug-ins not found in the installed folder"; "$rqfx" list; exit 1; }
version="$("$rqfx" --version)"
grep -q "^rqfx [0-9]" <<< "$version" || { echo "no version: $version"; exit 1; }
"$rqfx" render smoothing "$src/samples/lineart.png" -o "$stage/smooth.png"
[ -s "$stage/smooth.png" ] || { echo "no output"; exit 1; }

if command -v dpkg-deb > /dev/null && command -v dpkg-shlibdeps > /dev/null && command -v file > /dev/null; then
  (cd "$build" && cpack -G DEB -B "$stage/pkg" > "$stage/cpack.log") \
    || { cat "$stage/cpack.log"; exit 1; }
  deb="$(ls "$stage"/pkg/rqfx_*.deb)"
  depends="$(dpkg-deb -f "$deb" Depends)"
  echo "Depends: $depends"
  grep -q "libopenimageio" <<< "$depends" || { echo "the package does not depend on OpenImageIO"; exit 1; }
  contents="$(dpkg-deb -c "$deb")"
  plugins="$(grep -c '/usr/lib/rqfx/plugins/RQ_.*\.so$' <<< "$contents")"
  [ "$plugins" = 12 ] || { echo "the package holds $plugins plug-ins, not 12"; exit 1; }
  grep -q ' \./usr/bin/rqfx$' <<< "$contents" || { echo "the package has no /usr/bin/rqfx"; exit 1; }
else
  echo "dpkg-deb, dpkg-shlibdeps or file not found (packages dpkg-dev, file): the .deb is not checked"
fi
echo "install test passed"
