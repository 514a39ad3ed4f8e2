// System threads of a mount.

#include "mount/system_thread.h"

// CreateKernelThread: a system thread running Routine, with a kernel handle to it: the callers run
// in the service's thread, and a handle made there without OBJ_KERNEL_HANDLE would land in the
// service's own handle table.
static NTSTATUS CreateKernelThread(PKSTART_ROUTINE Routine, PVOID Context, PHANDLE Handle) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    return PsCreateSystemThread(Handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Routine, Context);
}

// StartReferencedSystemThread: see the header.
NTSTATUS StartReferencedSystemThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT StopEvent, PKTHREAD* Thread) {
    HANDLE handle = NULL;
    NTSTATUS status = CreateKernelThread(Routine, Context, &handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID thread = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &thread, NULL);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        KeSetEvent(StopEvent, IO_NO_INCREMENT, FALSE);
        return status;
    }
    *Thread = (PKTHREAD)thread;
    return STATUS_SUCCESS;
}

// RunInSystemThread: see the header. A thread that cannot be referenced cannot be waited for; its
// creation's status is still returned, as the job itself reports nothing.
NTSTATUS RunInSystemThread(PKSTART_ROUTINE Routine, PVOID Context) {
    HANDLE handle = NULL;
    NTSTATUS status = CreateKernelThread(Routine, Context, &handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID thread = NULL;
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &thread, NULL))) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread);
    }
    ZwClose(handle);
    return status;
}
