// The system interface the kit is written against: the Win32 calls (CreateFileW, DeviceIoControl,
// CloseHandle, CreateThread, VirtualAlloc, ...), NTSTATUS and its STATUS_* values, and the
// FILE_ATTRIBUTE_* bits. On Windows these are the system's own headers; elsewhere they are the
// simulated machine's client API. The wire records shared with the driver come with them.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// The full list of status values comes from <ntstatus.h>; <windows.h> must not define its subset.
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winioctl.h>
typedef LONG NTSTATUS;
#ifndef NT_SUCCESS
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#endif
#else
#include "client/win32.h"
#include "nt/ntstatus.h"
#endif

#include "include/events.h"
#include "include/public.h"
