#!/bin/bash
# kdinkoraserver.sh: keeps the signing service running. Starts KDInkwise and starts it again
# whenever it ends (the tray's restart action only ends the program); the tray's exit action
# kills this script by name first, so the program then stays ended.
#
# It stops, saying so once, when the program ends with status 3 (this user's service already
# runs) or 4 (another program, or another user's service, holds the port): starting it again
# would only fail again. It also stops, with status 0, when the program or the web pages are gone
# (the package was removed): there is nothing left to start. After an upgrade the program ends
# by itself once no capture runs, and this script starts the new version.
#
# KDInkwise serves the files of its working directory to the browser, so it is started in the
# directory of the web pages.
#   --autostart       (the desktop's autostart entry) leave at once when the systemd user unit
#                     inkwise.service is enabled or running: the unit keeps the service running
#   INKWISE_PROGRAM   the program (default: KDInkwise beside this script, else ../../bin/KDInkwise
#                     as installed in <prefix>/lib/inkwise, else ../bin/KDInkwise)
#   INKWISE_WEB_ROOT  the directory to serve (default: ../../share/inkwise/web as installed, else
#                     ../web beside this script's directory)
# The program is started without arguments and by its full path: that is the command line its
# single-instance check counts.
set -u

if [ "${1:-}" = "--autostart" ] && command -v systemctl >/dev/null 2>&1; then
  if systemctl --user --quiet is-enabled inkwise.service 2>/dev/null ||
     systemctl --user --quiet is-active inkwise.service 2>/dev/null; then
    exit 0
  fi
fi

here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)

program=${INKWISE_PROGRAM:-}
if [ -z "$program" ]; then
  for candidate in "$here/KDInkwise" "$here/../../bin/KDInkwise" "$here/../bin/KDInkwise"; do
    if [ -x "$candidate" ]; then program=$candidate; break; fi
  done
fi
if [ -z "$program" ] || [ ! -x "$program" ]; then
  echo "kdinkoraserver.sh: KDInkwise not found (set INKWISE_PROGRAM)" >&2
  exit 1
fi
program=$(readlink -f "$program")

web_root=${INKWISE_WEB_ROOT:-}
if [ -z "$web_root" ]; then
  web_root=$here/../web
  [ -d "$here/../../share/inkwise/web" ] && web_root=$here/../../share/inkwise/web
fi
if [ ! -d "$web_root" ]; then
  echo "kdinkoraserver.sh: web root $web_root is not a directory (set INKWISE_WEB_ROOT)" >&2
  exit 1
fi
web_root=$(cd "$web_root" && pwd)

# Pause between two starts, so that a program that cannot start does not spin.
restart_delay=${INKWISE_RESTART_DELAY:-1}

while true; do
  if [ ! -x "$program" ] || [ ! -d "$web_root" ]; then
    echo "kdinkoraserver.sh: $program or $web_root is gone (the package was removed?); not starting KDInkwise again" >&2
    exit 0
  fi
  (cd "$web_root" && exec "$program")
  status=$?
  case $status in
    3)
      echo "kdinkoraserver.sh: KDInkwise already runs for this user; not starting it again" >&2
      exit 3 ;;
    4)
      echo "kdinkoraserver.sh: port 12351 is held by another program or another user's service (see 'inkwise-cli status'); not starting KDInkwise again" >&2
      exit 4 ;;
  esac
  echo "kdinkoraserver.sh: KDInkwise ended with status $status, starting it again"
  sleep "$restart_delay"
done
