#!/usr/bin/env bash
# The preview page in a real browser: Debian's chromium, headless, driven by
# playwright-core (pinned in package-lock.json, installed with npm ci) against a real
# `rqfx serve` on a free loopback port.
#   run.sh BUILD_DIR SOURCE_DIR
# Exits 77 (ctest: skipped) only when Chromium is not installed or cannot start here,
# or when the npm registry cannot be reached to install playwright-core.
set -euo pipefail
build="$(cd "$1" && pwd)" src="$(cd "$2" && pwd)"
here="$src/tests/browser"
work="$build/browser-test"
rqfx="$build/bin/rqfx"
mkdir -p "$work"

root="$(mktemp -d)" profile="$(mktemp -d)" server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  rm -rf "$root" "$profile"
}
trap cleanup EXIT

chromium="$(command -v chromium || true)"
if [ -z "$chromium" ]; then
  echo "SKIPPED: chromium is not installed (scripts/setup.sh all installs it)"
  exit 77
fi
# Headless Chromium on a machine without a display, GPU or outside network.
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)  # root cannot use Chromium's sandbox
if ! timeout 60 "$chromium" "${flags[@]}" --user-data-dir="$profile" \
       --dump-dom 'data:text/html,<p>chromium-ok</p>' > "$profile/out" 2> "$profile/err" \
   || ! grep -q 'chromium-ok' "$profile/out"; then
  echo "SKIPPED: chromium cannot run on this machine:"
  tail -n 5 "$profile/err"
  exit 77
fi

for tool in node npm; do
  command -v "$tool" > /dev/null \
    || { echo "$tool is not installed (scripts/setup.sh all installs it)"; exit 1; }
done
# playwright-core as the lock file pins it; installed again only when the lock changes.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" \
   || [ ! -f "$work/node_modules/playwright-core/package.json" ]; then
  rm -rf "$work/node_modules"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  if ! (cd "$work" && timeout 240 npm ci --no-audit --no-fund --loglevel=error --fetch-retries=1) > "$work/npm.log" 2>&1; then
    cat "$work/npm.log"
    # A registry this machine cannot reach (no route, no name, a TLS proxy whose
    # certificate it does not trust) is not a fault of the page: say so and skip.
    # Any other npm failure (a lock file that does not match, ...) fails the test.
    if grep -qE 'code (SELF_SIGNED_CERT_IN_CHAIN|UNABLE_TO_GET_ISSUER_CERT_LOCALLY|UNABLE_TO_VERIFY_LEAF_SIGNATURE|CERT_[A-Z_]+|DEPTH_ZERO_SELF_SIGNED_CERT|ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH)' "$work/npm.log"; then
      echo "SKIPPED: the npm registry cannot be reached from this machine, so playwright-core cannot be installed"
      exit 77
    fi
    exit 1
  fi
fi

# The server gets four cores (fewer where the machine has fewer), as the preview's
# timing target assumes.
cpus="$(taskset -cp $$ | sed 's/.*: //')"
# (Counted in the shell: a `head` would close the pipe on a later range's `seq`,
# and pipefail would end the script.)
first4=""
n=0
IFS=, read -r -a ranges <<< "$cpus"
for range in "${ranges[@]}"; do
  IFS=- read -r a b <<< "$range"
  for ((c = a; c <= ${b:-$a} && n < 4; ++c, ++n)); do first4+="${first4:+,}$c"; done
done
cp "$src/samples/lineart.png" "$root/"
printf 'this is not a PNG file' > "$root/broken.png"
node "$here/make_fixture.mjs" "$root/hd.png"
taskset -c "$first4" "$rqfx" serve --root "$root" --port 0 > "$root/.url" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$root/.url" ] && break
  kill -0 "$server_pid" 2> /dev/null || { cat "$work/server.log"; exit 1; }
  sleep 0.1
done
url="$(head -n 1 "$root/.url")"
echo "server $url (pid $server_pid, cpus $first4); $("$chromium" --version 2> /dev/null | head -n 1); node $(node --version), npm $(npm --version)"

RQFX="$rqfx" CHROMIUM="$chromium" SERVER_PID="$server_pid" CPUS="$first4" \
  timeout 240 node "$here/browser_test.mjs" "$url" "$root" "$work"
