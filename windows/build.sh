#!/usr/bin/env bash
# The Windows build of the driver: build/windows/vintafs.sys.
#
# Compiles every source of driver/ base/ bridge/ mount/ files/ ops/ (the folders' own *.cpp, as the
# Linux build takes them) and base/windows/device_secure.cpp for x64 Windows with clang, against
# the kit headers of Debian's mingw-w64 (base/kernel.h brings them through
# base/windows/compat.h), and links them with lld into a native-subsystem driver whose entry is
# DriverEntry and whose only imports are ntoskrnl.exe routines: those of the kit's import library
# and those of base/windows/ntoskrnl-extra.def, the routines that it lacks. Then prints the
# import table and fails when the image imports from any other module. The driver's event-log
# messages (driver/messages.mc) go in as a message-table resource, compiled by our message compiler
# (platform/tools) built for this machine; the image's table is then checked against the source.
#
# Usage: windows/build.sh [--out DIR] [SOURCE...]
#   With no SOURCE, builds the driver folders into build/windows (`make windows` installs the tools
#   first). With SOURCEs, builds those files with device_secure.cpp instead: a way to try the
#   toolchain on a file of one's own.
#
# The functions below are also used by windows/check-build.sh, which shows that driver code using
# something only our platform has does not build for Windows.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/windows"
KIT=/usr/x86_64-w64-mingw32
JOBS="${JOBS:-$(nproc)}"

# The toolchain: clang and lld 19 (Debian's clang-19 and lld-19 packages); clang 14, the image's
# default, does not cover faults in the guarded block's own code (see -fasync-exceptions below).
CXX=clang++-19
LINK=lld-link-19

# Compile flags, and why:
#   --target=x86_64-pc-windows-msvc
#                              the Windows kernel's own ABI and exception model; for this target
#                              clang compiles __try/__except/__finally into the x64 scope tables
#                              that __C_specific_handler (an ntoskrnl.exe export) walks
#   -fasync-exceptions         a guarded block covers every instruction in it, as on Windows: a fault
#                              on a user buffer that the block touches directly reaches its
#                              __except (without it, only faults inside called routines would)
#   -fms-extensions            __try, __except, __finally, __leave and GetExceptionCode()
#   -fgnuc-version=4.2.1       the kit's headers are written for GCC: this makes them take their GCC
#                              branches (inline assembly, attributes) under this target
#   -ffreestanding             no hosted C library: the kernel exports the few C routines that code
#                              and compiler call (memcpy, memset, _vsnwprintf, ...)
#   -fno-exceptions -fno-rtti  driver code has neither
#   -std=c++20, -Wall -Wextra -Werror -Wno-multichar -fno-strict-aliasing
#                              as the Linux build (pool tags are multi-character constants)
#   -Wframe-larger-than=4096   a larger frame needs the stack probe routine __chkstk, which the kit's
#                              import library does not list; kernel stacks are small anyway
#   -isystem .../ddk, .../include
#                              the kit's headers, whose own warnings are not ours
CXXFLAGS=(
    --target=x86_64-pc-windows-msvc -fasync-exceptions -fms-extensions -fgnuc-version=4.2.1
    -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-strict-aliasing
    -Wall -Wextra -Werror -Wno-multichar -Wframe-larger-than=4096
    -isystem "$KIT/include/ddk" -isystem "$KIT/include" -I "$ROOT"
)

# Link flags: a driver image (/driver), native subsystem, entry DriverEntry, no default libraries
# (no C run-time), relocatable (the kernel loads drivers at any address).
LDFLAGS=(
    /nologo /machine:x64 /driver /subsystem:native /entry:DriverEntry /nodefaultlib
    /dynamicbase /nxcompat /tsaware:no /opt:ref /opt:icf
)

# The driver's sources, relative to ROOT.
driver_sources() {
    (cd "$ROOT" && for dir in driver base bridge mount files ops; do
        if [ -d "$dir" ]; then find "$dir" -maxdepth 1 -name '*.cpp' -type f; fi
    done | sort
    echo base/windows/device_secure.cpp)
}

# compile_one SOURCE OBJECT: one translation unit.
compile_one() {
    mkdir -p "$(dirname "$2")"
    "$CXX" -x c++ "${CXXFLAGS[@]}" -c "$1" -o "$2"
}

# precompile_kernel_header DIR: every source includes base/kernel.h, and the kit's headers are
# most of each compilation; they are parsed once, into a precompiled header that each later
# compilation starts from.
precompile_kernel_header() {
    mkdir -p "$1"
    "$CXX" -x c++-header "${CXXFLAGS[@]}" "$ROOT/base/kernel.h" -o "$1/kernel.pch"
    CXXFLAGS+=(-include-pch "$1/kernel.pch")
}

# compile_all OBJDIR SOURCE...: every source, in parallel; lists the objects in OBJDIR/objects.
compile_all() {
    local objdir="$1"
    shift
    mkdir -p "$objdir"
    : >"$objdir/objects"
    local src obj
    for src in "$@"; do
        obj="$objdir/${src%.cpp}.o"
        echo "$obj" >>"$objdir/objects"
        printf '%s\0%s\0' "$src" "$obj"
    done | xargs -0 -n 2 -P "$JOBS" bash -c "$(declare -p CXX CXXFLAGS); $(declare -f compile_one)"$'\n'"compile_one \"\$0\" \"\$1\""
}

# check_objects OBJECT...: fails when an object has initialisers that would need a C run-time to
# call them (global constructors, thread-local storage).
check_objects() {
    local obj found=0
    for obj in "$@"; do
        if grep -Eq '\.ctors|\.dtors|\.CRT.X|\.init_array|\.tls' <<<"$(llvm-objdump -h "$obj")"; then
            echo "error: $obj has global constructors, destructors or thread-local data" >&2
            found=1
        fi
    done
    return $found
}

# has_entry OBJECT...: true when one of the objects defines DriverEntry.
has_entry() {
    grep -Eq ' T DriverEntry$' <<<"$(llvm-nm --defined-only "$@" 2>/dev/null)"
}

# import_library OUTDIR: one import library for ntoskrnl.exe, so that the image has one import
# descriptor: made from the names of the kit's import library (its data exports marked DATA) and
# those of base/windows/ntoskrnl-extra.def. Prints its path.
import_library() {
    local def="$1/ntoskrnl.def" lib="$1/libntoskrnl.a"
    {
        echo "LIBRARY ntoskrnl.exe"
        echo "EXPORTS"
        {
            sed -e '1,/^EXPORTS/d' -e 's/;.*//' "$ROOT/base/windows/ntoskrnl-extra.def"
            llvm-nm --defined-only "$KIT/lib/libntoskrnl.a" 2>/dev/null | awk '
                $2 == "T" { code[$3] = 1 }
                $2 == "I" { sub(/^__imp_/, "", $3); imported[$3] = 1 }
                END { for (name in imported) print name (name in code ? "" : " DATA") }'
        } | awk 'NF && !seen[$1]++ { $1 = $1; print "    " $0 }'
    } >"$def"
    llvm-dlltool -m i386:x86-64 -d "$def" -l "$lib" || return 1
    echo "$lib"
}

# link_image IMAGE OBJECT...: links the driver image and stamps its checksum.
link_image() {
    local image="$1"
    shift
    local library
    library="$(import_library "$(dirname "$image")")" || return 1
    "$LINK" "${LDFLAGS[@]}" "/out:$image" "$@" "$library" || return 1
    stamp_checksum "$image"
}

# host_tool NAME FILE...: builds a program for this machine from the .cpp files among FILEs (paths
# relative to ROOT; every FILE counts for rebuilding) into OUT/tools/NAME, unless it is newer than
# all of them. Prints its path.
host_tool() {
    local tool="$OUT/tools/$1" file stale=0 sources=()
    shift
    [ -x "$tool" ] || stale=1
    for file in "$@"; do
        [ "$ROOT/$file" -nt "$tool" ] && stale=1
        [[ "$file" == *.cpp ]] && sources+=("$ROOT/$file")
    done
    if [ "$stale" = 1 ]; then
        mkdir -p "$(dirname "$tool")"
        "$CXX" -std=c++20 -O2 -fshort-wchar -Wall -Wextra -Werror -I "$ROOT/platform/include" \
            -I "$ROOT/platform/tools" "${sources[@]}" -o "$tool" >&2 || return 1
    fi
    echo "$tool"
}

# The message compiler's files, which the tools below share.
MESSAGE_COMPILER=(platform/tools/message_compiler.cpp platform/tools/message_compiler.h
                  platform/src/message_table.cpp platform/include/platform/message_table.h)

# stamp_checksum IMAGE: writes the image checksum, which Windows requires of drivers.
stamp_checksum() {
    local tool
    tool="$(host_tool pe-checksum windows/pe_checksum.cpp)" || return 1
    "$tool" "$1"
}

# message_resources RES: compiles driver/messages.mc, the driver's event-log messages, into a
# resource file with its message table (type 11, name 1, language 0x409), which the link takes
# as an input and puts in the image's resource section.
message_resources() {
    local mc
    mc="$(host_tool vintafs-mc platform/tools/mc.cpp "${MESSAGE_COMPILER[@]}")" || return 1
    "$mc" "$ROOT/driver/messages.mc" --res "$1"
}

# check_message_table IMAGE: prints the image's message table; fails unless it holds exactly what
# driver/messages.mc compiles to.
check_message_table() {
    local tool
    tool="$(host_tool message-resource windows/message_resource.cpp "${MESSAGE_COMPILER[@]}")" || return 1
    "$tool" "$1" "$ROOT/driver/messages.mc" | sed "s|$ROOT/||"
    return "${PIPESTATUS[0]}"
}

# check_imports IMAGE: prints the import table; fails when a module other than ntoskrnl.exe is
# imported. Names the platform notes do not mention are listed, as a reminder.
check_imports() {
    local image="$1"
    local table modules
    table="$(llvm-readobj --coff-imports "$image")"
    modules="$(awk '/^  Name: / {print $2}' <<<"$table" | sort -u)"
    echo "== imports of ${image#"$ROOT"/}"
    awk '/^  Name: / {print $2} /^  Symbol: / {print "    " $2}' <<<"$table"
    if [ "$modules" != "ntoskrnl.exe" ]; then
        echo "error: the driver must import from ntoskrnl.exe only; it imports from: ${modules//$'\n'/ }" >&2
        return 1
    fi
    local notes="$ROOT/../shared/platform-notes"
    if [ -d "$notes" ]; then
        local name unlisted=()
        while read -r name; do
            grep -qw -- "$name" "$notes"/*.md || unlisted+=("$name")
        done < <(awk '/^  Symbol: / {print $2}' <<<"$table")
        if [ ${#unlisted[@]} -gt 0 ]; then
            echo "note: imports the platform notes do not mention: ${unlisted[*]}"
        fi
    fi
}

main() {
    local sources=()
    while [ $# -gt 0 ]; do
        case "$1" in
        --out) OUT="$(mkdir -p "$2" && cd "$2" && pwd)"; shift 2 ;;
        *) sources+=("$(realpath --relative-base="$ROOT" "$1")"); shift ;;
        esac
    done
    for tool in "$CXX" "$LINK" llvm-dlltool llvm-readobj llvm-nm llvm-objdump; do
        command -v "$tool" >/dev/null || { echo "error: $tool is missing (make windows installs it)" >&2; exit 1; }
    done
    [ -f "$KIT/include/ddk/ntifs.h" ] || { echo "error: the mingw-w64 kit headers are missing (make windows installs them)" >&2; exit 1; }

    cd "$ROOT"
    local driver_build=0
    if [ ${#sources[@]} -eq 0 ]; then
        driver_build=1
        mapfile -t sources < <(driver_sources)
    else
        sources+=(base/windows/device_secure.cpp)
    fi
    rm -rf "$OUT/obj" "$OUT/vintafs.sys"
    precompile_kernel_header "$OUT/obj"
    echo "== compiling ${#sources[@]} sources for x64 Windows"
    compile_all "$OUT/obj" "${sources[@]}" || { echo "error: the Windows build did not compile" >&2; exit 1; }
    mapfile -t objects <"$OUT/obj/objects"
    check_objects "${objects[@]}"

    if ! has_entry "${objects[@]}"; then
        echo "== no source defines DriverEntry yet: compiled ${#sources[@]} files, vintafs.sys not linked"
        return 0
    fi
    local resources=()
    if [ "$driver_build" = 1 ]; then
        message_resources "$OUT/obj/messages.res"
        resources=("$OUT/obj/messages.res")
    fi
    link_image "$OUT/vintafs.sys" "${objects[@]}" "${resources[@]}"
    check_imports "$OUT/vintafs.sys"
    if [ "$driver_build" = 1 ]; then
        check_message_table "$OUT/vintafs.sys"
    fi
    echo "== built ${OUT#"$ROOT"/}/vintafs.sys ($(stat -c %s "$OUT/vintafs.sys") bytes)"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi
