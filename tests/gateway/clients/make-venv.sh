#!/usr/bin/env bash
# Makes the Python venv of the share client tests: make-venv.sh VENV REQUIREMENTS.
# Nothing is done when VENV already holds what REQUIREMENTS names. The copy of
# REQUIREMENTS inside VENV is written last, so a venv without it is incomplete
# and is made again.
set -euo pipefail
venv="$1"
requirements="$2"
stamp="$venv/requirements.txt"
mkdir -p "$(dirname "$venv")"
exec 9>"$venv.lock"
flock 9
if [[ -x "$venv/bin/python" && -f "$stamp" ]] && cmp -s "$stamp" "$requirements"; then
  exit 0
fi
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-input -r "$requirements"
cp "$requirements" "$stamp"
