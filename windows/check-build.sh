#!/usr/bin/env bash
# A check of the Windows build itself: driver code that uses something only our platform has does
# not build for Windows.
#
# Each case is a one-file driver written to a temporary folder (never to the driver folders) and
# built with the same flags, libraries and link as vintafs.sys. A control case that uses only kernel
# routines must build; each case that reaches for a platform-only helper must fail, at compile or at
# link time, with the expected message. The compiler's message is shown for each.
set -euo pipefail

# The flags and the compile and link steps of the build; its main does not run when sourced.
# shellcheck source=windows/build.sh
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"

WORK="$(mktemp -d /tmp/vintafs-windows-check.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
precompile_kernel_header "$WORK"
passed=0
failed=0

# expect NAME OUTCOME PATTERN: builds $WORK/NAME.cpp as a driver. OUTCOME is builds, compile-fails,
# rejected (compiled, but the build refuses the object) or link-fails; a failure must print PATTERN.
expect() {
    local name="$1" outcome="$2" pattern="$3" got log="$WORK/$1.log"
    if ! compile_one "$WORK/$name.cpp" "$WORK/$name.o" >"$log" 2>&1; then
        got=compile-fails
    elif ! check_objects "$WORK/$name.o" >>"$log" 2>&1; then
        got=rejected
    elif ! link_image "$WORK/$name.sys" "$WORK/$name.o" >>"$log" 2>&1; then
        got=link-fails
    else
        got=builds
    fi
    local message
    message="$(grep -m1 -E 'error' "$log" | sed "s|$WORK/||g" || true)"
    if [ "$got" = "$outcome" ] && { [ -z "$pattern" ] || grep -q -- "$pattern" "$log"; }; then
        passed=$((passed + 1))
        echo "ok   $name: $got${message:+: $message}"
    else
        failed=$((failed + 1))
        echo "FAIL $name: expected $outcome${pattern:+ ($pattern)}, got $got"
        sed "s|$WORK/||g" "$log"
    fi
}

# A driver whose DriverEntry runs BODY.
driver() {
    cat >"$WORK/$1.cpp" <<EOF
#include "base/kernel.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
$2
    return STATUS_SUCCESS;
}
EOF
}

# The control: kernel routines only, with both guard forms.
driver control '    NTSTATUS Status = STATUS_SUCCESS;
    SEH_TRY {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER
                                                            : EXCEPTION_CONTINUE_SEARCH) {
        Status = GetExceptionCode();
    } SEH_END
    SEH_TRY {
        DbgPrint("status %x\n", Status);
    } SEH_FINALLY {
        KeMemoryBarrier();
    } SEH_END'
expect control builds ''

# A guarded block whose body only touches memory, with no call: the block must still get its
# exception handler, so that a fault on a bad user buffer reaches the __except.
cat >"$WORK/guarded-access.cpp" <<'EOF'
#include "base/kernel.h"

extern "C" NTSTATUS ReadUserWord(PVOID UserBuffer, PULONG Word) {
    NTSTATUS Status = STATUS_SUCCESS;
    SEH_TRY {
        *Word = *(volatile ULONG*)UserBuffer;
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        Status = GetExceptionCode();
    } SEH_END
    return Status;
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    ULONG Word = 0;
    UNREFERENCED_PARAMETER(RegistryPath);
    return ReadUserWord(DriverObject, &Word);
}
EOF
expect guarded-access builds ''
if grep -q '__C_specific_handler' <<<"$(llvm-objdump -r "$WORK/guarded-access.o")"; then
    passed=$((passed + 1))
    echo "ok   guarded-access: a guarded block without calls has its exception handler"
else
    failed=$((failed + 1))
    echo "FAIL guarded-access: a guarded block without calls has no exception handler"
fi

# The platform's own namespace, which its kernel headers bring on Linux.
driver platform-namespace '    ::platform::seh::Raised Raised = {STATUS_UNSUCCESSFUL};
    UNREFERENCED_PARAMETER(Raised);'
expect platform-namespace compile-fails "no member named 'platform' in the global namespace"

# A helper that the platform's kernel headers declare and Windows does not have.
driver platform-routine '    LIST_ENTRY Head;
    InitializeListHead(&Head);
    RtlpReportCorruptListEntry("DriverEntry", &Head, "check");'
expect platform-routine compile-fails "use of undeclared identifier 'RtlpReportCorruptListEntry'"

# A header of the platform's controls.
driver platform-header '' && sed -i '1a #include "platform/fault.h"' "$WORK/platform-header.cpp"
expect platform-header compile-fails "'platform/fault.h' file not found"

# A global object with a constructor: there is no C run-time to call it.
driver global-constructor ''
sed -i '1a struct Counter { Counter() { KeMemoryBarrier(); } };\nstatic Counter GlobalCounter;' "$WORK/global-constructor.cpp"
expect global-constructor rejected "has global constructors"

# A frame too large for a kernel stack without the stack probe that the kernel does not export.
driver large-frame '    CHAR Buffer[8192];
    RtlFillMemory(Buffer, sizeof(Buffer) - 1, 0x78);
    Buffer[sizeof(Buffer) - 1] = 0;
    DbgPrint("%s\n", Buffer);'
expect large-frame compile-fails "stack frame size"

# A routine declared by hand that ntoskrnl.exe does not export: it compiles, the link refuses it.
driver unexported-routine '    KiReportMisalignedInterlocked(DriverObject, sizeof(PVOID));'
sed -i '1a extern "C" NTKERNELAPI VOID NTAPI KiReportMisalignedInterlocked(const volatile void* Address, SIZE_T Size);' \
    "$WORK/unexported-routine.cpp"
expect unexported-routine link-fails "undefined symbol: __declspec(dllimport) KiReportMisalignedInterlocked"

echo "windows-build: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
