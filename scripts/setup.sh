#!/usr/bin/env bash
# All set-up on a fresh machine: system packages, Python packages, the build and install.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in libfftw3-dev libcjson-dev pkg-config; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check numpy scipy pytest scikit-build-core cmake ninja
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
