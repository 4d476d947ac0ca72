#!/usr/bin/env bash
# Set up, build, and run the main job (the furthest end-to-end path that exists).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python.sh
"$PY" -P examples/main.py "$@"
