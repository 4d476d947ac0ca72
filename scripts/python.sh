# Sourced by the set-up, run and test scripts: chooses the Python interpreter in $PY.
#   $PYTHON set            -> that interpreter, as it is
#   inside a virtual env   -> that environment's python3
#   otherwise              -> the project's own environment in .venv (made by setup.sh)
if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
elif python3 -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null; then
  PY=python3
else
  PY="$PWD/.venv/bin/python"
fi
