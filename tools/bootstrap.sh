#!/usr/bin/env bash
# Installs what building and testing need, once: Debian packages (when run as root
# and something is missing) and a Python 3.12 virtual environment in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(g++ make cmake ninja-build libgtest-dev libbenchmark-dev libzstd-dev clang clang-format
                 clang-tidy libclang-rt-14-dev)
missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "bootstrap: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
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
stamp=.venv/.requirements-stamp
if [[ ! -f $stamp || tools/requirements-dev.txt -nt $stamp ]]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r tools/requirements-dev.txt
  touch "$stamp"
fi
