#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the main job against
# the local emulated service (the default service of a development machine).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build" -j "$JOBS"

echo "built:"
find "$ROOT/build" -maxdepth 2 -type f -perm -u+x \( -name 'Kestrune*' -o -name 'kestrunefs' \) -printf '  %P\n'
find "$ROOT/build" -maxdepth 1 -name '*.a' -printf '  %P\n'

if [ -x "$ROOT/build/app/KestruneBackup" ]; then
  exec bash "$ROOT/scripts/run-backup.sh" "$@"
fi
echo "The desktop application is not built yet: this command will start the"
echo "local emulated service and run KestruneBackup against it once it exists."
