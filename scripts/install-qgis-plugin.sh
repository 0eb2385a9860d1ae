#!/usr/bin/env bash
# Installs the gmmsig plug-in into a QGIS profile and enables it: QGIS's Processing toolbox then
# has the provider "gmmsig" (fit, classify, accuracy, segment), in the desktop application and
# in qgis_process. The algorithms call the gmmsig Python package, which must be importable by
# QGIS's Python (/usr/bin/python3): install it first (README, "Python").
#   scripts/install-qgis-plugin.sh [PROFILE_FOLDER]
# PROFILE_FOLDER: the QGIS profile (default ~/.local/share/QGIS/QGIS3/profiles/default).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
profile=${1:-$HOME/.local/share/QGIS/QGIS3/profiles/default}
plugins=$profile/python/plugins
mkdir -p "$plugins"
rm -rf "$plugins/gmmsig_processing"
cp -r "$here/qgis/gmmsig_processing" "$plugins/"
if ! /usr/bin/python3 -c 'import gmmsig' 2>/dev/null; then
  echo "install-qgis-plugin: note: the gmmsig Python package is not importable by /usr/bin/python3;" \
       "install it before running the algorithms" >&2
fi
# Debian's qgis_process wrapper passes an option the runner refuses: call the runner itself.
runner=$(command -v qgis_process.bin || command -v qgis_process || true)
if [ -n "$runner" ]; then
  QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$runner" plugins enable gmmsig_processing >/dev/null
fi
echo "gmmsig plug-in installed in $plugins/gmmsig_processing"
