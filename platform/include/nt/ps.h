// Processes and threads: system threads and the identity of the current thread.
#pragma once

#include "nt/ob.h"

// KTHREAD is the first and only member, so a PETHREAD and its Tcb have the same address. The same
// holds for EPROCESS and its Pcb.
typedef struct _ETHREAD {
    KTHREAD Tcb;
} ETHREAD, *PETHREAD;

typedef struct _EPROCESS {
    KPROCESS Pcb;
} EPROCESS, *PEPROCESS;

// PsCreateSystemThread runs this routine with StartContext. A system thread ends itself by calling
// PsTerminateSystemThread.
typedef VOID NTAPI KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// Each of these is a pointer to the type pointer, so it is dereferenced (*PsThreadType) when
// passed as the ObjectType of ObReferenceObjectByHandle.
extern "C" POBJECT_TYPE* PsThreadType;
extern "C" POBJECT_TYPE* PsProcessType;
extern "C" PEPROCESS PsInitialSystemProcess;

// *ThreadHandle receives a handle the caller must close with ZwClose. Closing it does not stop the
// thread.
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                                PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                                PVOID StartContext);
NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(VOID);
NTKERNELAPI HANDLE NTAPI PsGetCurrentThreadId(VOID);
NTKERNELAPI PEPROCESS NTAPI PsGetCurrentProcess(VOID);
NTKERNELAPI HANDLE NTAPI PsGetCurrentProcessId(VOID);
NTKERNELAPI PEPROCESS NTAPI IoGetCurrentProcess(VOID);
NTKERNELAPI BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread);
NTKERNELAPI HANDLE NTAPI PsGetThreadId(PETHREAD Thread);
NTKERNELAPI HANDLE NTAPI PsGetProcessId(PEPROCESS Process);
NTKERNELAPI PEPROCESS NTAPI PsGetThreadProcess(PETHREAD Thread);

// The per-thread top-level IRP slot that file systems save, set and restore.
struct _IRP;
NTKERNELAPI struct _IRP* NTAPI IoGetTopLevelIrp(VOID);
NTKERNELAPI VOID NTAPI IoSetTopLevelIrp(struct _IRP* Irp);

// Small marker values, not IRP addresses, that can occupy the top-level slot. Any value at or
// below FSRTL_MAX_TOP_LEVEL_IRP_FLAG must be treated as a marker and never dereferenced as a
// struct _IRP.
#define FSRTL_FSP_TOP_LEVEL_IRP ((LONG_PTR)0x01)
#define FSRTL_CACHE_TOP_LEVEL_IRP ((LONG_PTR)0x02)
#define FSRTL_MOD_WRITE_TOP_LEVEL_IRP ((LONG_PTR)0x03)
#define FSRTL_FAST_IO_TOP_LEVEL_IRP ((LONG_PTR)0x04)
#define FSRTL_NETWORK1_TOP_LEVEL_IRP ((LONG_PTR)0x05)
#define FSRTL_NETWORK2_TOP_LEVEL_IRP ((LONG_PTR)0x06)
#define FSRTL_MAX_TOP_LEVEL_IRP_FLAG ((LONG_PTR)0xFFFF)
