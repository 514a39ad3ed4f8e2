// Who is asking: the user behind a request and whether it may act for every user. The control
// surface of the driver uses it so that no process reaches another user's mounts or the global
// namespace beyond what the system lets it do directly.
#pragma once

#include "base/kernel.h"

// The rights of a request's caller.
struct CallerRights {
    PSID UserSid;        // a pool copy of the user of the caller's effective token; null for the kernel
    BOOLEAN Privileged;  // the kernel, the system (LocalSystem) or an administrator
};

// Fills Rights for the caller of Irp, which runs in the caller's thread (dispatch of a user-mode
// request): the effective token's user and whether it is privileged. A kernel-mode request is
// privileged without a user. STATUS_INSUFFICIENT_RESOURCES when the user cannot be copied; Rights
// is then empty and unprivileged.
NTSTATUS CaptureCallerRights(PIRP Irp, struct CallerRights* Rights);

// Frees what CaptureCallerRights copied; an empty record is allowed.
VOID ReleaseCallerRights(struct CallerRights* Rights);

// Whether the caller may act on what belongs to OwnerSid: a privileged caller always, any other
// only when OwnerSid is its own user. A null OwnerSid belongs to the system.
BOOLEAN CallerActsFor(const struct CallerRights* Rights, PSID OwnerSid);

// For a request that acts on what belongs to OwnerSid: STATUS_SUCCESS when its caller may
// (CallerActsFor), STATUS_ACCESS_DENIED when not, or the status of a failed capture. Runs in the
// caller's thread; takes no lock.
NTSTATUS CheckCallerActsFor(PIRP Irp, PSID OwnerSid);

// A pool copy of a SID, or null when there is no memory; freed with FreePivraSid (null allowed).
PSID CopyPivraSid(PSID Sid);
VOID FreePivraSid(PSID Sid);
