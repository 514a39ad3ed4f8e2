// The oplock check before a request's message goes to the service, and the routines handed to the
// oplock package with it.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

// When the volume grants oplocks, asks the FCB's oplock whether the request may go on: STATUS_SUCCESS
// (go on now), STATUS_PENDING (the package holds the request and Message until the break is over,
// then calls CompletionRoutine(Message, Irp)), or the package's failure. On a volume without
// oplocks: STATUS_SUCCESS at once, the oplock untouched. Without a message and routines the
// calling thread waits for the break.
NTSTATUS PivraCheckFcbOplock(struct FCB* Fcb, PIRP Irp, struct EventContext* Message,
                             POPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine, POPLOCK_FS_PREPOST_IRP PostIrpRoutine);

// The completion routine of every oplock check that carries a message (the context): parks the
// request with its message once the break is over, or completes it with the failure it carries.
VOID NTAPI PivraOplockCompletion(PVOID Context, PIRP Irp);

// The post routine: marks the request pending, so that its dispatch may return STATUS_PENDING.
VOID NTAPI PivraOplockPost(PVOID Context, PIRP Irp);
