#!/usr/bin/env bash
# The Windows build of the service kit and its samples: build/windows/service/<sample>.exe.
#
# The kit (service/src) reaches the driver only through Win32 calls, so the same sources build as
# x64 Windows user-mode programs against the system's own headers and libraries: mingw-w64's g++
# (Debian's g++-mingw-w64-x86-64-posix) compiles them, the C++ and GCC run-time libraries are linked
# in statically, and each program's import table is then checked: it may name system DLLs only.
# The mirror sample serves a Linux folder and is not built here.
#
# Usage: windows/build-service.sh [--out DIR]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/windows/service"
JOBS="${JOBS:-$(nproc)}"
UNICODE_DATA="${VINTAFS_UNICODE_DATA:-/usr/share/unicode/UnicodeData.txt}"
while [ $# -gt 0 ]; do
    case "$1" in
    --out) OUT="$2"; shift 2 ;;
    *) echo "usage: $0 [--out DIR]" >&2; exit 2 ;;
    esac
done

CXX=x86_64-w64-mingw32-g++-posix
OBJDUMP=x86_64-w64-mingw32-objdump
# The samples that are Windows programs: each is its folder's sources with the kit.
SAMPLES=(hello memfs)
# The modules a program may import from: the system's own.
SYSTEM_DLLS='^(kernel32|kernelbase|ntdll|advapi32|user32|msvcrt|ucrtbase|ws2_32|api-ms-win-[a-z0-9-]+)\.dll$'

# Flags as the Linux build has them (warnings are errors), for the Windows ABI: wchar_t is 16 bits
# there already. Unicode entry points are the only ones the kit calls.
CXXFLAGS=(
    -std=c++20 -O2 -Wall -Wextra -Werror -Wno-multichar -fno-strict-aliasing -DUNICODE -D_UNICODE
    -I "$ROOT" -I "$ROOT/service/include" -I "$ROOT/service/src"
)
# Static C++ and GCC run-times and the POSIX-threads layer: the program needs no DLL of the toolchain.
LDFLAGS=(-static -static-libgcc -static-libstdc++)

mkdir -p "$OUT/obj"

# The kit's case table is generated from the Unicode character database by the same generator as
# the Linux build's, built here for this machine.
GENERATED="$OUT/generated"
mkdir -p "$GENERATED"
g++ -std=c++20 -O2 -o "$GENERATED/upcase-table" "$ROOT/platform/tools/upcase_table.cpp"
"$GENERATED/upcase-table" "$UNICODE_DATA" "$GENERATED/upcase_table.inc"
CXXFLAGS+=(-I "$GENERATED")

# compile SOURCE OBJECT [FLAGS...]
compile() {
    local src="$1" obj="$2"
    shift 2
    mkdir -p "$(dirname "$obj")"
    "$CXX" "${CXXFLAGS[@]}" "$@" -c "$src" -o "$obj"
}

# compile_all OBJDIR EXTRA_FLAGS SOURCE...: in parallel; prints the objects.
compile_all() {
    local objdir="$1" extra="$2"
    shift 2
    local src
    for src in "$@"; do
        printf '%s\0%s\0' "$src" "$objdir/$(basename "${src%.cpp}").o"
    done | xargs -0 -n 2 -P "$JOBS" bash -c "$(declare -p CXX CXXFLAGS); $(declare -f compile)"$'\n'"compile \"\$0\" \"\$1\" $extra"
    for src in "$@"; do
        echo "$objdir/$(basename "${src%.cpp}").o"
    done
}

# check_imports PROGRAM: lists the DLLs it imports from; fails when one is not the system's.
check_imports() {
    local program="$1" dll bad=0
    while read -r dll; do
        if [[ "${dll,,}" =~ $SYSTEM_DLLS ]]; then
            echo "    imports $dll"
        else
            echo "error: $(basename "$program") imports from $dll, which is not a system DLL" >&2
            bad=1
        fi
    done < <("$OBJDUMP" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
    return $bad
}

mapfile -t KIT_SOURCES < <(find "$ROOT/service/src" -maxdepth 1 -name '*.cpp' | sort)
mapfile -t KIT_OBJECTS < <(compile_all "$OUT/obj/kit" "" "${KIT_SOURCES[@]}")

built=0
failed=0
for sample in "${SAMPLES[@]}"; do
    dir="$ROOT/service/samples/$sample"
    if [ ! -d "$dir" ]; then
        echo "error: service/samples/$sample is missing" >&2
        failed=$((failed + 1))
        continue
    fi
    mapfile -t sources < <(find "$dir" -maxdepth 1 -name '*.cpp' | sort)
    mapfile -t objects < <(compile_all "$OUT/obj/$sample" "-I $dir" "${sources[@]}")
    program="$OUT/$sample.exe"
    "$CXX" "${LDFLAGS[@]}" -o "$program" "${objects[@]}" "${KIT_OBJECTS[@]}"
    echo "built $program"
    if check_imports "$program"; then
        built=$((built + 1))
    else
        failed=$((failed + 1))
    fi
done
echo "windows-service-build: $built programs built with system imports only, $failed failed"
[ "$failed" -eq 0 ]
