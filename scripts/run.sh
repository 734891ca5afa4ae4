#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the main job against
# the local emulated service (the default service of a development machine).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The three programs and the probe helper they run; the tests and benchmarks
# are built by scripts/test.sh.
cmake --build "$ROOT/build" -j "$JOBS" --target KestruneBackup KestruneMonitor kestrunefs vqxc_probe

echo "built:"
find "$ROOT/build" -maxdepth 2 -type f -perm -u+x \( -name 'Kestrune*' -o -name 'kestrunefs' \) -printf '  %P\n'
find "$ROOT/build" -maxdepth 1 -name '*.a' -printf '  %P\n'

# The embedded default service: the local emulated one, its state kept under
# build/ so a run can be inspected afterwards.
STATE="$ROOT/build/devservice-state"
mkdir -p "$STATE"
INFO="$STATE/started.txt"
python3 -m tools.devservice --port 0 --state "$STATE" > "$INFO" 2> "$STATE/service.err" &
SERVICE_PID=$!
trap 'kill $SERVICE_PID 2>/dev/null || true' EXIT
# The service reads back all it stored in earlier runs before it is ready:
# gigabytes of uploads take a while, so the wait lasts while the service
# lives, not for a fixed time.
waited=0
until grep -q '^ready$' "$INFO" 2>/dev/null; do
  kill -0 $SERVICE_PID 2>/dev/null || { echo "the local service did not start:"; cat "$STATE/service.err"; exit 1; }
  waited=$((waited + 1))
  [ $waited -eq 50 ] && echo "the local service is reading back $(du -sh "$STATE" | cut -f1) of earlier runs..."
  sleep 0.1
done
SVCURL=$(head -n 1 "$INFO")
echo "local service: $SVCURL (state in $STATE)"

# The programs read the service URL from their preferences; a run keeps its
# own preferences folder so the user's real settings stay untouched.  Root
# reads the all-users scope, everyone else the user scope; the local service
# has no TLS listener, so its plain URL serves the secure calls too.  Only
# the two URL keys are set: saved sources, auto-imports, drive settings and
# the session of earlier runs stay as they were.
export KESTRUNE_PREFS_DIR="$ROOT/build/run-prefs"
TAB=$'\t'
set_service_url() {
  local file=$1 tmp="$1.tmp"
  ( umask 077
    { [ -f "$file" ] && grep -v -e "^svcurl$TAB" -e "^svcurlsecure$TAB" "$file" || true
      printf 'svcurl\t%s\nsvcurlsecure\t%s\n' "$SVCURL" "$SVCURL"; } > "$tmp" )
  mv -f "$tmp" "$file"
}
for scope in user anyuser; do
  mkdir -p "$KESTRUNE_PREFS_DIR/$scope" && chmod 700 "$KESTRUNE_PREFS_DIR" "$KESTRUNE_PREFS_DIR/$scope"
  for domain in com.kestrune.KestruneBackup com.kestrune.KestruneMonitor com.kestrune.vqdrive; do
    set_service_url "$KESTRUNE_PREFS_DIR/$scope/$domain.prefs"
  done
done

echo "account: $(sed -n 's/^email=//p' "$INFO")  password: $(sed -n 's/^password=//p' "$INFO")"

APP="$ROOT/build/KestruneBackup"
# The page renderer's sandbox cannot start for root inside a container; only
# there does this run go without it.
if [ "$(id -u)" -eq 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # A session signed in before starts with its window hidden.  The session
  # is in the credential file, or in a keyring this script cannot read.
  if grep -qs "^valtoken$TAB" "$KESTRUNE_PREFS_DIR/user/com.kestrune.KestruneBackup.credentials.prefs"; then
    echo "A saved session: KestruneBackup starts signed in with its window hidden."
  else
    echo "With a session saved by an earlier run, KestruneBackup starts with its window hidden."
  fi
  echo "To show it, run $APP again (it asks the running one to show itself),"
  echo "or choose Open Kestrune Backup in the tray menu."
  # The tray and the credential store live on the session bus: without one
  # (a plain xvfb-run) the run brings its own.
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
    echo "No session bus: running KestruneBackup on a private one (dbus-run-session)."
    status=0
    dbus-run-session -- "$APP" "$@" || status=$?
    exit $status
  fi
  status=0
  "$APP" "$@" || status=$?
  exit $status
fi
echo "No display here: KestruneBackup needs a desktop session (or: xvfb-run bash scripts/run.sh)."
echo "Checking the local service answers a signed-in call:"
curl -sS -X POST -H 'SoapAction: getUser' -H 'Content-Type: text/xml; charset="utf-8"' \
  --data "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><getUser><valtoken>$(sed -n 's/^valtoken=//p' "$INFO")</valtoken></getUser></soapenv:Body></soapenv:Envelope>" \
  "$SVCURL"
echo
