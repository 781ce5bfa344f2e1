# Shared by the scripts: package installs and the number of build jobs.

# Installs the Debian packages given that are not installed yet (with sudo when not
# root).  Prints what it installs.
rq_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # Some packages set themselves up as a user of their own (munge, for the farm
  # test, runs a command as "munge"), which fails where the root folder is closed to
  # other users: a system unpacked into a private 0700 folder (a container or chroot
  # made with mktemp) has such a root.  A Debian system's root is 0755.
  if [ -n "$(find / -maxdepth 0 ! -perm -o+x)" ]; then
    echo "The root folder / is closed to other users (mode $(stat -c %a /)); opening it as on a Debian system (755)"
    "${sudo_cmd[@]}" chmod go+rx /
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" > /dev/null
}

# Build jobs: one per core this process may run on.
rq_jobs() { nproc 2>/dev/null || echo 2; }
