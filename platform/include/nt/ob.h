// Object manager: references, handles and object types.
#pragma once

#include "nt/ke.h"

typedef struct _OBJECT_TYPE* POBJECT_TYPE;

// Filled by ObReferenceObjectByHandle only when the caller passes a non-NULL HandleInformation. It
// holds the handle's attributes and the access the handle actually grants, which can be more than
// DesiredAccess asked for.
typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// On success *Object holds a referenced object, and the caller must release it with
// ObDereferenceObject. Passing an ObjectType makes the lookup fail for a handle to an object of
// another type.
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                                     PVOID* Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                                      POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode);
NTKERNELAPI LONG_PTR NTAPI ObfReferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR NTAPI ObfDereferenceObject(PVOID Object);
NTKERNELAPI VOID NTAPI ObDereferenceObjectDeferDelete(PVOID Object);
// The short names are only macros over the Obf routines, so both names act on the same reference
// count.
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

NTKERNELAPI NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState,
                                                 ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                 KPROCESSOR_MODE AccessMode, PHANDLE Handle);
// Closes a kernel handle, such as the one ObOpenObjectByPointer or PsCreateSystemThread returns.
NTKERNELAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);
