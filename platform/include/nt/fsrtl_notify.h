// The change-notification package: the synchronisation record a file system keeps per volume.
#pragma once

#include "nt/ntbase.h"

typedef PVOID PNOTIFY_SYNC;

// Allocates a notify synchronisation record into *NotifySync; raises STATUS_INSUFFICIENT_RESOURCES
// when there is no memory.
NTKERNELAPI VOID NTAPI FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync);

// Frees the record and sets *NotifySync to null; a null record is left alone.
NTKERNELAPI VOID NTAPI FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync);
