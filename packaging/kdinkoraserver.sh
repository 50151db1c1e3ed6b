#!/bin/bash
# kdinkoraserver.sh: keeps the signing service running. Starts KDInkwise and starts it again
# whenever it ends (the tray's restart action only ends the program); the tray's exit action
# kills this script by name first, so the program then stays ended.
#
# KDInkwise serves the files of its working directory to the browser, so it is started in the
# directory of the web pages.
#   INKWISE_PROGRAM   the program (default: KDInkwise beside this script, else ../../bin/KDInkwise
#                     as installed in <prefix>/lib/inkwise, else ../bin/KDInkwise)
#   INKWISE_WEB_ROOT  the directory to serve (default: ../../share/inkwise/web as installed, else
#                     ../web beside this script's directory)
# The program is started without arguments and by its full path: that is the command line its
# single-instance check counts.
set -u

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
  (cd "$web_root" && exec "$program")
  echo "kdinkoraserver.sh: KDInkwise ended with status $?, starting it again"
  sleep "$restart_delay"
done
