#!/usr/bin/env bash
# Builds the zovur extension in a build directory of its own and lays out an
# importable package in DIR/stage, for working on the bindings without
# reinstalling: PYTHONPATH=DIR/stage .venv/bin/python -c "import zovur"
# Usage: scripts/stage_python.sh DIR [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift || true
if [ ! -f "$dir/build.ninja" ]; then
  .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_PYTHON=ON -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" "$@" >/dev/null
fi
.venv/bin/ninja -C "$dir" -j "${JOBS:-2}" _zovur
mkdir -p "$dir/stage/zovur"
for f in python/zovur/*; do ln -sf "$PWD/$f" "$dir/stage/zovur/"; done
ln -sf "$(ls "$PWD/$dir"/python/_zovur*.so)" "$dir/stage/zovur/"
