// The notifying unmount: the notice on the driver's global message list, a short wait for the
// service to collect it, and the release of the volume.

#include "mount/unmount_notice.h"

#include "bridge/event_message.h"
#include "base/caller_rights.h"
#include "mount/release.h"
#include "mount/text.h"

// The unmount waits this long for the service to collect its notice (100-ns units, relative).
#define UNMOUNT_NOTICE_WAIT (-100000LL)

// FindNoticeMessage: whether Message is still queued on List; List's spin lock is held. Only
// addresses are compared: a message that was delivered is freed and must not be read.
static BOOLEAN FindNoticeMessage(IrpList* List, struct EventMessage* Message) {
    for (PLIST_ENTRY link = List->ListHead.Flink; link != &List->ListHead; link = link->Flink) {
        if (link == &Message->ListEntry) {
            return TRUE;
        }
    }
    return FALSE;
}

// WriteNoticeDeviceName: the notice names the volume by the last component of the DCB's global
// link ("\Volume{...}"), cut to the field.
static VOID WriteNoticeDeviceName(struct EventContext* Notice, struct DCB* Dcb) {
    PUNICODE_STRING link = Dcb->SymbolicLinkName;
    if (link == NULL) {
        return;
    }
    USHORT chars = link->Length / sizeof(WCHAR);
    USHORT tail = 0;
    for (USHORT i = 0; i < chars; i++) {
        if (link->Buffer[i] == L'\\') {
            tail = i;
        }
    }
    CopyField(Notice->Operation.Unmount.DeviceName, RTL_NUMBER_OF(Notice->Operation.Unmount.DeviceName),
              link->Buffer + tail, (SIZE_T)(chars - tail));
}

// UnmountWithNotice: see the header. The notice carries a copy of the mount's owner, by which its
// delivery is limited to that user's global waits (and privileged ones); a notice whose owner
// cannot be copied is not sent, as one without memory is not. The notice's delivery event is
// waited for at most 10 ms; a notice still queued then is unhooked from the event under the
// list's spin lock (which delivery holds when it sets the event) before the event is freed, also
// when an exception leaves the release. Owns the event, and the notice until it is queued.
VOID UnmountWithNotice(struct DCB* Dcb) {
    struct VCB* vcb = Dcb->Vcb;
    PivraGlobal* global = Dcb->Global;
    PKEVENT delivered = NULL;

    SEH_TRY {
        struct EventContext* notice = AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH);
        struct EventMessage* message = notice != NULL ? EVENT_MESSAGE_OF(notice) : NULL;
        if (message != NULL && Dcb->OwnerSid != NULL) {
            message->OwnerSid = CopyPivraSid(Dcb->OwnerSid);
            if (message->OwnerSid == NULL) {
                FreeEventContext(notice);
                notice = NULL;
                message = NULL;
            }
        }
        if (notice != NULL) {
            delivered = (PKEVENT)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KEVENT), PIVRA_POOL_TAG);
            if (delivered != NULL) {
                KeInitializeEvent(delivered, NotificationEvent, FALSE);
                message->DeliveryEvent = delivered;
            }
            WriteNoticeDeviceName(notice, Dcb);
            if (!QueueEventContext(&global->NotifyService, notice)) {
                // The driver is unloading: the list took nothing and freed the notice.
                message = NULL;
            }
            if (delivered != NULL && message != NULL) {
                LARGE_INTEGER timeout;
                timeout.QuadPart = UNMOUNT_NOTICE_WAIT;
                KeWaitForSingleObject(delivered, Executive, KernelMode, FALSE, &timeout);
                KIRQL oldIrql;
                KeAcquireSpinLock(&global->NotifyService.SpinLock, &oldIrql);
                if (FindNoticeMessage(&global->NotifyService, message)) {
                    message->DeliveryEvent = NULL;
                }
                KeReleaseSpinLock(&global->NotifyService.SpinLock, oldIrql);
            }
        }
        if (vcb != NULL) {
            PivraEventRelease(vcb->DeviceObject, NULL);
        }
    } SEH_FINALLY {
        if (delivered != NULL) {
            ExFreePoolWithTag(delivered, PIVRA_POOL_TAG);
        }
    } SEH_END
}
