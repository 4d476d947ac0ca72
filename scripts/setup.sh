#!/usr/bin/env bash
# All set-up on a fresh machine: system packages, a Python environment, the build and install.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh

# System packages: the compiler, FFTW and cJSON headers, pkg-config, and (for a system Python
# without them) the Python headers and venv module.
need=(g++ libfftw3-dev libcjson-dev pkg-config)
python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  || need+=(python3-dev)
if [ "$PY" = "$PWD/.venv/bin/python" ] && [ ! -x "$PY" ]; then
  python3 -c 'import ensurepip, venv' 2>/dev/null || need+=(python3-venv)
fi
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    SUDO=""
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO="sudo -n"
  else
    echo "setup: missing system packages: ${missing[*]}" >&2
    echo "setup: install them as root with: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ "$PY" = "$PWD/.venv/bin/python" ] && [ ! -x "$PY" ]; then
  python3 -m venv .venv
fi
export PIP_ROOT_USER_ACTION=ignore
PIP=("$PY" -m pip -q --disable-pip-version-check)
"${PIP[@]}" install numpy scipy pytest scikit-build-core cmake ninja
"${PIP[@]}" install --no-build-isolation .
