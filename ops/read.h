// Read: every read of a file, cached, non-cached or paging, goes to the service, whose reply
// carries the data.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchRead;

// Applies the service's answer to a read: the handle's new context, the data copied into the
// caller's buffer, the file position of a synchronous handle; completes the request.
VOID PivraCompleteRead(IrpEntry* Entry, struct EventInformation* Reply);

// The system address of a request's MDL: its own mapping when it has one (mapped, or nonpaged
// pool), else a new kernel mapping (cached, normal priority, no-execute). Null when it cannot be
// mapped.
PVOID PivraMapCallerMdl(PMDL Mdl);

// Writes what mapped views hold modified of the FCB's stream in the range (Offset null: the whole
// stream) and, with Purge, then drops the stream's pages of that range. Does nothing unless the
// file object has section object pointers and a data section exists. Takes the FCB's main
// resource, then its paging-I/O resource, both exclusively, around the two calls, with the given
// site labels; releases them in reverse order, also when an exception leaves the calls.
VOID PivraFlushMappedRange(struct FCB* Fcb, PFILE_OBJECT FileObject, PLARGE_INTEGER Offset, ULONG Length,
                           BOOLEAN Purge, const char* MainSite, const char* PagingSite);
