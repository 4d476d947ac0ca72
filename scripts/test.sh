#!/usr/bin/env bash
# Set up, build, and run the whole test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python.sh
# -P: import kelvane from the installed package, not from the source folder.
set +e
"$PY" -P -m pytest -q tests "$@"
rc=$?
set -e
if [ $rc -eq 5 ]; then
  echo "no tests were collected" >&2
  exit 1
fi
exit $rc
