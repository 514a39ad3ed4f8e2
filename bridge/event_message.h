// The messages the driver sends to the service: each EventContext lives in a message block, which
// holds the links by which it waits in a message list and the event set when it is delivered.
#pragma once

#include "base/kernel.h"
#include "include/events.h"
#include "bridge/irp_list.h"

struct DCB;
struct CCB;

// A message block: the queue header, then the message itself.
struct EventMessage {
    LIST_ENTRY ListEntry;   // in a message list, or pointing to itself
    PKEVENT DeliveryEvent;  // set once the message is copied to the service; null for most messages
    PSID OwnerSid;          // a global notice: the user whose mount it is about, a pool copy freed
                            // with the message (null: the system's, for privileged waits only)
    struct EventContext Context;  // the first EVENT_CONTEXT_FIXED_LENGTH bytes of Context.Length
};

// The block that holds a message.
#define EVENT_MESSAGE_OF(context) CONTAINING_RECORD((context), struct EventMessage, Context)

// A zeroed message of Length bytes (at least the fixed part) that belongs to no request; null when
// there is no memory or Length is below the fixed part.
struct EventContext* AllocateEventMessage(ULONG Length);

// A message for the request Irp of the mount Dcb, its header filled from the request and, when
// Ccb is given, from the handle; it takes the mount's next serial number. Null when there is no
// memory.
struct EventContext* AllocateEventContext(struct DCB* Dcb, PIRP Irp, ULONG Length, struct CCB* Ccb);

// Frees the block that holds the message (and its owner's SID).
VOID FreeEventContext(struct EventContext* Context);

// Appends the message to List and sets the list's not-empty event; the list owns it from then on.
// A closed list (its mount or the driver going away) takes nothing: the message is freed at once
// and FALSE returned.
BOOLEAN QueueEventContext(IrpList* List, struct EventContext* Context);

// Closes a message list for good and frees every message still queued in it. The unmount calls it
// once the mount's delivery thread has ended, the unload for the global list once every mount's
// has. Takes the list's spin lock.
VOID DiscardEventMessages(IrpList* List);

// Checks that a reply of InputLength bytes holds the whole EventInformation it describes: the
// fixed part and, beyond the header, BufferLength bytes of data. STATUS_BUFFER_TOO_SMALL when it
// does not; nothing beyond InputLength is read.
NTSTATUS CheckEventInformationLength(const struct EventInformation* Reply, ULONG InputLength);
