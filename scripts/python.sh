# Sourced by the set-up, run and test scripts: chooses the Python interpreter in $PY.
#   $PYTHON set, a virtual environment's  -> that interpreter, as it is
#   $PYTHON set, any other interpreter    -> the project's own environment in .venv, made from it
#   inside a virtual environment          -> that environment's python3
#   otherwise                             -> the project's own environment in .venv, made from python3
# VENV_BASE is the interpreter .venv is (to be) made from, empty when .venv is not used.
in_venv() { "$1" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null; }
VENV_BASE=""
if [ -n "${PYTHON:-}" ]; then
  if in_venv "$PYTHON"; then
    PY=$PYTHON
  else
    PY="$PWD/.venv/bin/python"
    VENV_BASE=$PYTHON
  fi
elif in_venv python3; then
  PY=python3
else
  PY="$PWD/.venv/bin/python"
  VENV_BASE=python3
fi
