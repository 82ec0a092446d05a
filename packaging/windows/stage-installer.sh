#!/usr/bin/env bash
# Stages what the installer carries (kroparvolta.nsi) and runs makensis. Called by the
# kp_installer target: stage-installer.sh STAGE OUTFILE VERSION NSI FILE...
# FILEs are copied as they are, the executables stripped; the licence texts get Windows
# line ends.
set -euo pipefail
stage=$1 outfile=$2 version=$3 nsi=$4
shift 4
rm -rf "$stage"
mkdir -p "$stage/licencas"
crlf() { sed 's/\r\?$/\r/' "$1" >"$2"; }
for f in "$@"; do
  case $f in
    *.exe) x86_64-w64-mingw32-strip -o "$stage/$(basename "$f")" "$f" ;;
    *.txt) crlf "$f" "$stage/$(basename "$f")" ;;
    *) cp "$f" "$stage/" ;;
  esac
done
# The copyright files of the Debian packages whose sources the static libraries were built
# from (the same versions), under the source package's name.
while read -r name package; do
  crlf "/usr/share/doc/$package/copyright" "$stage/licencas/$name.txt"
done <<LIST
qt6-base libqt6core6
libsodium libsodium23
libpng1.6 libpng16-16
zlib zlib1g
qrencode libqrencode4
sqlite3 libsqlite3-0
shapelib libshp2
pxlib pxlib1
libmicrohttpd libmicrohttpd12
mingw-w64 mingw-w64-common
gcc gcc-mingw-w64-base
LIST
for l in LGPL-2.1 LGPL-3 GPL-2 GPL-3 Apache-2.0; do
  crlf "/usr/share/common-licenses/$l" "$stage/licencas/$l.txt"
done
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$outfile" "$nsi"
