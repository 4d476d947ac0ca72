#!/usr/bin/env bash
# All set-up on a fresh machine: system packages, a Python environment, the build and install.
# Each step is skipped when it is already done: the packages are checked one by one, the
# Python tools by import, and the build by a stamp holding the hash of the source tree and
# the interpreter it was installed for (a changed file, or another interpreter, rebuilds).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
say() { echo "setup: $*" >&2; }
BASE=${VENV_BASE:-$PY}

# System packages: the compiler, FFTW and cJSON headers, pkg-config, and (for a system Python
# without them) the Python headers and venv module.
need=(g++ libfftw3-dev libcjson-dev pkg-config)
"$BASE" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  || need+=(python3-dev)
if [ -n "$VENV_BASE" ] && [ ! -x "$PY" ]; then
  "$VENV_BASE" -c 'import ensurepip, venv' 2>/dev/null || need+=(python3-venv)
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
    say "missing system packages: ${missing[*]}"
    say "install them as root with: apt-get install ${missing[*]}"
    exit 1
  fi
  say "installing the system packages ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The project's own environment, made from the interpreter chosen (and made again when that
# interpreter has changed).
real_exe='import os, sys; print(os.path.realpath(getattr(sys, "_base_executable", sys.executable)))'
if [ -n "$VENV_BASE" ]; then
  want=$("$VENV_BASE" -c "$real_exe")
  have=""
  if [ -x "$PY" ]; then have=$("$PY" -c "$real_exe" 2>/dev/null || true); fi
  if [ "$have" != "$want" ]; then
    if [ -e .venv ]; then
      say "making .venv again from $want (it was made from ${have:-an interpreter that no longer runs})"
      rm -rf .venv
    else
      say "making .venv from $want"
    fi
    "$VENV_BASE" -m venv .venv
  fi
fi

export PIP_ROOT_USER_ACTION=ignore
PIP=("$PY" -m pip -q --disable-pip-version-check)
# The builds pass options (-C, --config-settings) that pip takes from 23.1 on.
if ! "$PY" -c 'import sys, pip; sys.exit(tuple(int(v) for v in pip.__version__.split(".")[:2]) < (23, 1))'; then
  say "upgrading pip (the build options need pip 23.1 or later)"
  "${PIP[@]}" install --upgrade "pip>=23.1"
fi
if ! "$PY" -c 'import numpy, scipy, pytest, scikit_build_core, cmake, ninja' 2>/dev/null; then
  say "installing NumPy, SciPy, pytest and the build tools"
  "${PIP[@]}" install numpy scipy pytest scikit-build-core cmake ninja
fi

# The build: skipped while the stamp matches the sources and the package imports.
tree_hash=$("$PY" scripts/tree_hash.py)
stamp="build/setup-stamp-$("$PY" -c "$real_exe" | "$PY" -c 'import hashlib, sys; print(hashlib.sha1(sys.stdin.read().encode()).hexdigest()[:12])')"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$tree_hash" ] && "$PY" -P -c 'import kelvane.dsss' 2>/dev/null; then
  exit 0
fi
say "building and installing kelvane (a minute or two)"
rm -f "$stamp"
"${PIP[@]}" install --no-build-isolation .
mkdir -p build
echo "$tree_hash" > "$stamp"
