#!/usr/bin/env bash
# Checking run: build the package with AddressSanitizer and UndefinedBehaviorSanitizer into a
# directory of its own (the release build and install are not touched), run the whole suite
# against it, then a short seeded fuzz pass over state blobs, scene texts and saved plans.
# Fails on a failing test and on any sanitizer report, also one from a child process.
#
#   bash scripts/sanitize.sh [fuzz seconds, default 60]
#
# Expects the build tools and the Python packages of scripts/setup.sh to be installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
FUZZ_SECONDS=${1:-60}
# KN_SANITIZE_DIR may be absolute or relative to the project; it is made absolute here, for
# the paths handed to the children.
mkdir -p "${KN_SANITIZE_DIR:-build/sanitize}"
OUT=$(cd "${KN_SANITIZE_DIR:-build/sanitize}" && pwd -P)
SITE="$OUT/site"
REPORTS="$OUT/reports"

rm -rf "$SITE" "$REPORTS"
mkdir -p "$REPORTS"
# --target keeps this build out of the environment's site-packages; build-dir keeps its
# objects apart from the release build's.
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --target "$SITE" \
  --config-settings=build-dir="$OUT/cmake" --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=cmake.define.KN_SANITIZE=ON .

LIBASAN=$(${CXX:-g++} -print-file-name=libasan.so)
if [ ! -e "$LIBASAN" ]; then
  echo "sanitize: libasan.so not found" >&2
  exit 1
fi

run_checked() {
  # The sanitizer runtimes must come first in the interpreter; reports go to files so that
  # reports from child processes are seen too. Leak checks are off: the interpreter itself
  # does not free everything at exit. Each module carries its own copy of the library code,
  # which the one-definition check would report. Allocations too large to be had return
  # null, as they do without the sanitizer (the library refuses them).
  env PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$LIBASAN" KN_SANITIZED=1 \
    ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=0:allocator_may_return_null=1:log_path=$REPORTS/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$REPORTS/ubsan" \
    "$@"
}

set +e
run_checked "$PY" -P -c "import kelvane.dsss, os, sys; sys.exit(0 if os.path.realpath(kelvane.dsss.__file__).startswith(sys.argv[1] + os.sep) else 3)" "$SITE"
rc_where=$?
run_checked "$PY" -P -m pytest -q -p no:cacheprovider tests
rc_tests=$?
run_checked "$PY" -P scripts/fuzz_inputs.py --seconds "$FUZZ_SECONDS" --seed 20261216
rc_fuzz=$?
set -e

# Errors only: the allocator's warnings about requests it could not map (which then return
# null, as they must) are not faults.
reports=$(grep -l -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer' -r "$REPORTS" | sort || true)
if [ -n "$reports" ]; then
  echo "sanitize: sanitizer reports:" >&2
  for f in $reports; do echo "== $f" >&2; head -n 60 "$f" >&2; done
fi
if [ $rc_where -ne 0 ]; then echo "sanitize: the checked build was not the one imported" >&2; fi
if [ $rc_tests -ne 0 ]; then echo "sanitize: the suite failed under the sanitizers (rc=$rc_tests)" >&2; fi
if [ $rc_fuzz -ne 0 ]; then echo "sanitize: the fuzz pass failed (rc=$rc_fuzz)" >&2; fi
[ -z "$reports" ] && [ $rc_where -eq 0 ] && [ $rc_tests -eq 0 ] && [ $rc_fuzz -eq 0 ]
