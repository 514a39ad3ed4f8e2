// Time-outs of parked requests.

#include "bridge/reply.h"

#include "bridge/pending.h"
#include "base/global.h"
#include "base/control_blocks.h"

// The longest time-out the service can give one request, in milliseconds.
#define RESET_TIMEOUT_LIMIT_MS 300000

// The input of IOCTL_RESET_TIMEOUT: an EventInformation-shaped record of which the serial number
// and the time-out (at the operation field) are read.
#define RESET_TIMEOUT_INPUT_LENGTH (FIELD_OFFSET(struct EventInformation, Operation) + sizeof(ULONG))

// ResetPendingTimeout: under the mount's PendingIrp spin lock, gives the first parked request of
// the serial number a deadline of the requested milliseconds from now (at most 300000; 0 makes it
// due at the next check). A number that names no parked request changes nothing and succeeds; an
// input too short to hold the time-out is refused with STATUS_BUFFER_TOO_SMALL.
NTSTATUS ResetPendingTimeout(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    struct EventInformation* input = (struct EventInformation*)Irp->AssociatedIrp.SystemBuffer;
    if (input == NULL ||
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength < RESET_TIMEOUT_INPUT_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG timeout = input->Operation.Timeout;
    if (timeout > RESET_TIMEOUT_LIMIT_MS) {
        timeout = RESET_TIMEOUT_LIMIT_MS;
    }
    IrpList* list = &vcb->Dcb->PendingIrp;
    KIRQL oldIrql;
    KeAcquireSpinLock(&list->SpinLock, &oldIrql);
    IrpEntry* entry = FindIrpEntry(list, input->SerialNumber);
    if (entry != NULL) {
        SetDeadline(entry, timeout);
    }
    KeReleaseSpinLock(&list->SpinLock, oldIrql);
    return STATUS_SUCCESS;
}
