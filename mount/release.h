// The release of a volume: the one teardown that ends every mount, whichever trigger started it.
#pragma once

#include "mount/control_blocks.h"

// Unmounts the volume of a volume device, once: removes the mount point, marks the volume and the
// disk device as going away, fails every request waiting on the service, stops the mount's
// threads, waits for running disk-device requests and queues the devices for deletion. Request is
// the request that asked for it (its remove-lock tag), or null. A user-mode Request is refused
// with STATUS_ACCESS_DENIED unless its caller is the user who mounted the volume, an
// administrator or the system.
NTSTATUS PivraEventRelease(PDEVICE_OBJECT DeviceObject, PIRP Request);

// PivraEventRelease for a caller that has already settled who asks (the unmount by mount point
// checks its caller while the global resource keeps the mount from going): the same unmount,
// without the check of Request's caller.
NTSTATUS ReleaseVolume(PDEVICE_OBJECT DeviceObject, PIRP Request);

// The teardown of a volume whose unmount the caller has claimed (set VCB_RELEASE_CLAIMED): every
// step of the release after its checks.
NTSTATUS ReleaseClaimedVolume(struct VCB* Vcb, PIRP Request);

// Whether the caller of Request may unmount the mount of Dcb: STATUS_SUCCESS for a kernel-mode
// request (or none), for the user who mounted it, an administrator or the system;
// STATUS_ACCESS_DENIED for anyone else. Dcb->OwnerSid must stay valid during the call.
NTSTATUS CheckReleaseCaller(PIRP Request, struct DCB* Dcb);

// Tell the mount's time-out and delivery threads to stop and wait until they have ended, then drop
// the references to them. A thread that runs the unmount itself is not waited for: it ends by
// itself once it sees its stop event, and its reference stays for the deletion of the devices.
VOID StopTimeoutThread(struct DCB* Dcb);
VOID StopDeliveryThread(struct DCB* Dcb);
