// The file and handle control blocks' routines: finding, making and freeing FCBs and CCBs, the
// history notes kept for post-mortem analysis, and the name routines of create.
#pragma once

#include "base/control_blocks.h"

// The names of the two files whose requests never reach the service.
#define PIVRA_KEEPALIVE_FILE_NAME L"\\__vinta_fs_keepalive"
#define PIVRA_NOTIFICATION_FILE_NAME L"\\vinta_fs_notification"

// HistOplockFsctls: one bit per kind of oplock control request.
#define HIST_OPLOCK_FSCTL_OTHER 0x10000

// Returns a referenced FCB of the name (LengthBytes bytes in Name), made when there is none. Name is a
// pool block (PIVRA_POOL_TAG) that passes to this routine in every case: it becomes the new FCB's
// FileName or is freed. Null when no FCB can be made. Takes the VCB resource exclusively.
struct FCB* PivraGetFCB(struct VCB* Vcb, PWCHAR Name, USHORT LengthBytes, BOOLEAN CaseSensitive);

// A new FCB of the name, linked into the VCB's list with no reference; null without memory. The
// caller holds the VCB resource exclusively.
struct FCB* PivraNewFCB(struct VCB* Vcb, PWCHAR Name, USHORT LengthBytes);

// Drops one reference and frees the FCB with the last one. STATUS_INVALID_PARAMETER (logged, nothing
// changed) for a VCB that is not one, an FCB that cannot come from the volume, or a block that is not
// a live FCB. Takes the VCB resource, then the FCB's main resource; the caller holds neither of the
// FCB's resources.
NTSTATUS PivraFreeFCB(struct VCB* Vcb, struct FCB* Fcb);

// A new CCB linked into the FCB, or null. The caller holds the FCB's main resource exclusively.
struct CCB* PivraNewCCB(struct DCB* Dcb, struct FCB* Fcb);

// Unlinks and frees a CCB, once: a CCB already unlinked is left alone. Takes the FCB's main
// resource (recursively when the caller holds it).
NTSTATUS PivraFreeCCB(struct CCB* Ccb);

// Gives the FCB a new name: Name, a pool block (PIVRA_POOL_TAG) of LengthBytes bytes that passes to
// the FCB. The old name's buffer becomes the caller's. The FCB moves to the end of the VCB's list, as
// a new FCB would be, and the name index follows. The caller holds the VCB resource exclusively and
// the FCB's main resource exclusively.
VOID PivraRenameFCB(struct VCB* Vcb, struct FCB* Fcb, PWCHAR Name, USHORT LengthBytes);

// A referenced FCB whose name is Name or begins with Name and a backslash; null when there is none.
// Takes the VCB resource exclusively.
struct FCB* PivraFindFCBWithPrefix(struct VCB* Vcb, PCUNICODE_STRING Name, BOOLEAN CaseSensitive);

// Whether a request on the handle may still be served: the CCB belongs to this mount and its
// volume is not being unmounted.
BOOLEAN PivraCcbIsCurrent(struct DCB* Dcb, struct CCB* Ccb);

// The history of an FCB, written atomically and never read back by the driver.
VOID PivraNoteMajorFunction(struct FCB* Fcb, UCHAR MajorFunction);
VOID PivraNoteCreateMessage(struct FCB* Fcb, ACCESS_MASK DesiredAccess, ULONG ShareAccess);
VOID PivraNoteOplockOpen(struct FCB* Fcb);
VOID PivraNoteOplockProcess(struct FCB* Fcb);
VOID PivraNoteOplockRequest(struct FCB* Fcb, ULONG FsControlCode, ULONG RequestedLevel);
VOID PivraNoteEvent(struct FCB* Fcb, ULONG Event);
