#!/usr/bin/env bash
# Builds both packages in a clean folder and tests them as a user gets them:
#   - the Debian package of the Linux program (cpack -G DEB): its name, control fields, dependencies
#     and files, its copyright file and changelog, and lintian's verdict (no error, no warning); unpacked with dpkg-deb -x into a temporary root, its manual page lints clean
#     (scripts/lint-man) and its program serves a file and a listing on a free loopback port;
#   - the zip of the Windows programs (cpack -G ZIP): its name and files, programs that import system
#     DLLs only (statically linked) and carry their icon, version information and manifest, the text
#     on how to start them, the user's guide (plain text with every option of --help: scripts/lint-guide)
#     and the licence; unpacked, its console program
#     serves the same under Wine, in a fresh Wine prefix.
#
#   scripts/packages.sh                              folder build-packages beside this script's tree
#   QD_PACKAGES_BUILD=/path scripts/packages.sh      another folder (emptied first)
#
# Missing packages (mingw-w64 and Wine among them) are installed when run as root; anyone else is told
# which to install and the script stops with status 1. Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${QD_PACKAGES_BUILD:-$top/build-packages}
jobs=${QD_JOBS:-$(nproc 2>/dev/null || echo 2)}

. "$top/scripts/ensure-packages"
ensure_packages cmake ninja-build g++ python3 dpkg-dev mandoc groff-base man-db bsdextrautils lintian

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# expect_lines LABEL EXPECTED ACTUAL: the two texts must hold the same lines.
expect_lines() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}
# served PROGRAM [PREFIX]: the unpacked program serves a file and a listing and stops cleanly.
served() {
  PYTHONPATH="$top/tests/packages" python3 "$top/tests/blackbox/run.py" --program "$1" --prefix "${2:-}" \
    test_unpacked || fail "the unpacked $(basename "$1") did not serve as it should"
}

rm -rf "$out"
mkdir -p "$out"

echo "=== the Debian package"
linux="$out/linux"
cmake -S "$top" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_TESTS=OFF -DQD_WERROR="${QD_WERROR:-ON}" >/dev/null
cmake --build "$linux" -j "$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $linux/CMakeCache.txt" >&2; exit 1; }
(cd "$linux" && cpack -G DEB)
arch=$(dpkg --print-architecture)
deb="$linux/quarrydock_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "cpack made no $deb" >&2; ls "$linux"/*.deb >&2 || true; exit 1; }
dpkg-deb -I "$deb"

for pair in "Package=quarrydock" "Version=$version" "Architecture=$arch" "Section=httpd" "Priority=optional"; do
  name=${pair%%=*}
  [ "$(dpkg-deb -f "$deb" "$name")" = "${pair#*=}" ] || fail "control field $name is not ${pair#*=}"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer field"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 3 ] || fail "no extended description"
# Run-time dependencies: the C runtime, and the C++ runtime with its support library, nothing else.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | sed '/^$/d' | sort)
expect_lines "Depends names the C and C++ runtimes only" "$(printf '%s\n' libc6 libgcc-s1 libstdc++6)" "$depends"

listing=$(dpkg-deb -c "$deb")
files=$(awk '$6 !~ /\/$/ {print $6}' <<<"$listing" | sort)
expect_lines "the package's files" "$(printf '%s\n' ./usr/bin/quarrydock ./usr/share/doc/quarrydock/README.md \
  ./usr/share/doc/quarrydock/changelog.gz ./usr/share/doc/quarrydock/copyright \
  ./usr/share/man/man1/quarrydock.1.gz)" "$files"
awk '$2 != "root/root" {bad = 1; print "not owned by root: " $0} END {exit bad}' <<<"$listing" >&2 ||
  fail "files not owned by root in the package"
grep -q '^-rwxr-xr-x .* \./usr/bin/quarrydock$' <<<"$listing" || fail "usr/bin/quarrydock is not mode 0755"

root="$out/deb-root"
dpkg-deb -x "$deb" "$root"
program="$root/usr/bin/quarrydock"
# The libraries it loads are those the dependencies provide (libm is part of libc6).
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
for lib in $needed; do
  case "$lib" in
    libc.so.6|libm.so.6|libstdc++.so.6|libgcc_s.so.1) ;;
    *) fail "the program needs $lib, which its dependencies do not provide" ;;
  esac
done
doc="$root/usr/share/doc/quarrydock"
# The copyright file in Debian's machine-readable format, with the licence of LICENSE; the changelog's
# newest entry is this version.
[ "$(head -n 1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file names no Expat (MIT) licence"
expect_lines "the copyright file holds the licence of LICENSE" \
  "$(sed -n '/^Permission is hereby granted/,$p' "$top/LICENSE" | sed 's/^$/./; s/^/ /')" \
  "$(sed -n '/^ Permission is hereby granted/,$p' "$doc/copyright")"
changelog_version=$(gzip -dc "$doc/changelog.gz" | sed -n '1s/^quarrydock (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] ||
  fail "the changelog's newest entry is for \"$changelog_version\", not $version (add one to packaging/debian/changelog)"
echo "--- lintian"
# No error and no warning; the pedantic and informational tags are shown. The one left is
# "spelling-error-in-binary Tempory": the 307 reason phrase is sent as the status table has it.
lintian --fail-on error,warning --info --pedantic --display-level '>=pedantic' "$deb" ||
  fail "lintian finds errors or warnings in $(basename "$deb")"
echo "--- the manual page"
"$top/scripts/lint-man" "$root/usr/share/man/man1/quarrydock.1.gz" "$program" || fail "the manual page"
echo "--- the unpacked program"
served "$program"

echo "=== the zip of the Windows programs"
ensure_packages g++-mingw-w64-x86-64-posix wine wine64 icoutils
windows="$out/windows"
cmake -S "$top" -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQD_TESTS=OFF -DQD_WERROR="${QD_WERROR:-ON}" >/dev/null
cmake --build "$windows" -j "$jobs"
(cd "$windows" && cpack -G ZIP)
folder="quarrydock-${version}-win64"
zip="$windows/$folder.zip"
[ -f "$zip" ] || { echo "cpack made no $zip" >&2; exit 1; }
names=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")
echo "$names"
expect_lines "the zip's files" "$(printf "$folder/%s\n" LICENSE.txt README.txt START.txt quarrydock.exe quarrydockw.exe)" "$names"
python3 -m zipfile -e "$zip" "$out/zip-root"
unpacked="$out/zip-root/$folder"

for exe in quarrydock.exe quarrydockw.exe; do
  # Statically linked: only DLLs that come with Windows (ntdll.dll for the file index the open asks
  # of the system directly).
  dlls=$(x86_64-w64-mingw32-objdump -p "$unpacked/$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || fail "$exe lists no imported DLL"
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll|ntdll.dll|msvcrt.dll|user32.dll|shell32.dll|ws2_32.dll|advapi32.dll|gdi32.dll) ;;
      *) fail "$exe imports $dll, which Windows does not provide" ;;
    esac
  done
done
# Each program carries the project's icon, its name, its own description, the project's version and
# the application manifest (asInvoker, Windows 10 and 11, long paths, PerMonitorV2, common controls 6).
for pair in "quarrydock.exe=console" "quarrydockw.exe=windowless"; do
  exe=${pair%%=*}
  python3 "$top/tests/packages/check_resources.py" "$unpacked/$exe" "$version" \
    "Quarrydock static-file web server (${pair#*=})" "$top/packaging/windows/quarrydock.ico" ||
    fail "the resources of $exe"
done
start="$unpacked/START.txt"
for phrase in "quarrydock.exe" "quarrydockw.exe" "command prompt" "shortcut" "Quarrydock $version" \
  'taskkill /IM quarrydockw.exe' '"Stop"' '-r "C:\My Site\" -p 80'; do
  grep -qiF -- "$phrase" "$start" || fail "START.txt does not mention \"$phrase\""
done
# The zip's README.txt is the user's guide for Windows, not the developers' README.md.
guide="$unpacked/README.txt"
for phrase in "user's guide" 'taskkill /F /IM' 'shell:startup' '-r "C:\My Site\" -p 80' 'HTTPS' 'all interfaces'; do
  grep -qF -- "$phrase" "$guide" || fail "README.txt does not mention \"$phrase\""
done
if grep -qF 'scripts/test.sh' "$guide"; then
  fail "README.txt is the developers' README, not the user's guide"
fi
cmp -s <(tr -d '\r' <"$unpacked/LICENSE.txt") "$top/LICENSE" || fail "LICENSE.txt is not the project's LICENSE"
for text in START.txt README.txt LICENSE.txt; do
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); sys.exit(d.count(b"\n") != d.count(b"\r\n"))' \
    "$unpacked/$text" || fail "$text has lines that do not end in CR LF"
done

echo "--- the unpacked quarrydock.exe under Wine"
export WINEPREFIX="$out/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if ! timeout 600 "$top/scripts/wine-run" wineboot -i >"$out/wineboot.log" 2>&1; then
  cat "$out/wineboot.log" >&2
  fail "wineboot"
else
  served "$unpacked/quarrydock.exe" "$top/scripts/wine-run"
  echo "--- the user's guide"
  # Plain text for Notepad, and every option of the usage text with its entry.
  "$top/scripts/lint-guide" "$unpacked/README.txt" "$top/scripts/wine-run" "$unpacked/quarrydock.exe" ||
    fail "the user's guide README.txt"
fi

if [ "$failures" -gt 0 ]; then
  echo "Packages: $failures check(s) FAILED" >&2
  exit 1
fi
echo "Packages: passed ($(basename "$deb")${zip:+ and $(basename "$zip")})"
