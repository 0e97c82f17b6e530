#!/usr/bin/env bash
# Installs what building needs, once: Debian packages (when run as root and something is
# missing) and a Python 3.12 virtual environment in .venv.
#
#   tools/bootstrap.sh          what `make demo` needs: the compiler, CMake, Ninja and the
#                               package's Python requirements
#   tools/bootstrap.sh dev      and the developer tools: GoogleTest, Google Benchmark,
#                               clang (sanitizer runtimes, fuzzing), clang-format, clang-tidy,
#                               and the Python test, lint and fuzz tools
#
# Another apt or dpkg process holding the package lock (an unattended upgrade on a fresh
# machine) is waited for, up to BOOTSTRAP_APT_WAIT seconds (default 600), with a message.
set -euo pipefail
cd "$(dirname "$0")/.."

profile=${1:-python}
debian_packages=(g++ make cmake ninja-build libzstd-dev)
case $profile in
  python) ;;
  dev)
    debian_packages+=(libgtest-dev libbenchmark-dev clang clang-format clang-tidy
                      libclang-rt-14-dev chromium chromium-driver)
    ;;
  *)
    echo "bootstrap: unknown profile '$profile' (expected python or dev)" >&2
    exit 2
    ;;
esac

# Runs apt-get with its arguments; while another process holds apt's or dpkg's lock,
# waits and tries again until the deadline.
apt_wait=${BOOTSTRAP_APT_WAIT:-600}
deadline=$((SECONDS + apt_wait))
apt_get() {
  local log
  log=$(mktemp)
  while true; do
    if DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=10 "$@" >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
    if ! grep -qiE "could not get lock|unable to lock|is another process using it" "$log"; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "bootstrap: another apt process still holds the package lock after ${apt_wait} s;" \
           "wait for it to finish (or raise BOOTSTRAP_APT_WAIT) and run again" >&2
      rm -f "$log"
      return 1
    fi
    echo "bootstrap: another apt process holds the package lock; waiting" \
         "($((deadline - SECONDS)) s left)"
    sleep 5
  done
}

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "bootstrap: installing ${missing[*]}"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "bootstrap: please install these Debian packages: ${missing[*]}" >&2
    exit 1
  fi
fi

find_python() {
  for candidate in python3.12 "$HOME/.pyenv/versions/"3.12*/bin/python3.12 \
                   /root/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
      command -v "$candidate"
      return
    fi
  done
  echo "bootstrap: Python 3.12 not found" >&2
  exit 1
}

if [[ ! -x .venv/bin/python ]]; then
  python=$(find_python)
  echo "bootstrap: creating .venv with $python"
  "$python" -m venv .venv
fi
# The requirements are listed once, in pyproject.toml (tools/requirements.py reads them), as
# ranges; tools/requirements.lock holds the exact versions every developer and CI installs
# (`make lock` refreshes it). One stamp per profile: the dev profile includes the python one.
lock=tools/requirements.lock
stamp=.venv/.requirements-$profile-stamp
if [[ ! -f $stamp || pyproject.toml -nt $stamp || tools/requirements.py -nt $stamp || $lock -nt $stamp ]]; then
  echo "bootstrap: installing the Python requirements of the $profile profile (pyproject.toml, locked by $lock)"
  requirements=$(mktemp)
  .venv/bin/python tools/requirements.py "$profile" >"$requirements"
  .venv/bin/python -m pip install -q -c "$lock" pip
  .venv/bin/python -m pip install -q -c "$lock" -r "$requirements"
  rm -f "$requirements"
  touch "$stamp"
fi
