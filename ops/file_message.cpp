// The message of a request on a handle that carries only the file's path: cleanup and close.

#include "ops/file_message.h"

#include "bridge/event_message.h"

// AllocateFileNameMessage: see the header. Reads the FCB's name under the caller's lock.
struct EventContext* AllocateFileNameMessage(struct DCB* Dcb, PIRP Irp, struct CCB* Ccb, struct FCB* Fcb) {
    ULONG nameLength = Fcb->FileName.Length;
    struct EventContext* message = AllocateEventContext(Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH + nameLength, Ccb);
    if (message == NULL) {
        return NULL;
    }
    message->Context = Ccb->UserContext;
    message->FileFlags = (uint32_t)Ccb->Flags;
    message->Operation.Cleanup.FileNameLength = nameLength;
    if (nameLength != 0) {
        RtlCopyMemory(message->Operation.Cleanup.FileName, Fcb->FileName.Buffer, nameLength);
    }
    return message;
}
