// System threads of a mount: the long-running ones it keeps a reference to, and the short ones
// that do one job in the System process and are waited for.
#pragma once

#include "base/kernel.h"

// Starts Routine(Context) on a system thread created with a kernel handle and stores a reference
// to the thread in *Thread; the handle is closed at once. When the thread runs but cannot be
// referenced, StopEvent is set so that it ends by itself, and the failure is returned.
NTSTATUS StartReferencedSystemThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT StopEvent, PKTHREAD* Thread);

// Runs Routine(Context) on a new system thread (kernel handle) and waits for it to end; returns
// the creation's status. Code that must act in the global device namespace or own a handle of
// the System process runs this way.
NTSTATUS RunInSystemThread(PKSTART_ROUTINE Routine, PVOID Context);
