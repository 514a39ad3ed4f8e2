// Change reports: a path of a volume changed, for the directory watches of that volume.

#include "ops/change_report.h"

// PivraFindLastChar: see the header. Reads only.
ULONG PivraFindLastChar(PCUNICODE_STRING String, WCHAR Character, ULONG Limit, ULONG Mode) {
    ULONG length = String->Length / sizeof(WCHAR);
    if (Limit > length) {
        Limit = length;
    }
    for (ULONG index = Limit; index > 0; --index) {
        if (String->Buffer[index - 1] == Character) {
            return Mode == 1 ? index : index - 1;
        }
    }
    return 0;
}

// PivraReportPathChange: the name is what follows the last backslash before the path's final
// character; the notify package takes the volume's notify sync itself. Takes no lock of the driver.
VOID PivraReportPathChange(struct FCB* Fcb, PUNICODE_STRING Path, ULONG Filter, ULONG Action) {
    ULONG characters = Path->Length / sizeof(WCHAR);
    ULONG nameOffset = characters == 0 ? 0 : PivraFindLastChar(Path, L'\\', characters - 1, 1);
    FsRtlNotifyFullReportChange(Fcb->Vcb->NotifySync, &Fcb->Vcb->DirNotifyList, (PSTRING)Path,
                                (USHORT)(nameOffset * sizeof(WCHAR)), NULL, NULL, Filter, Action, NULL);
}

// PivraReportFcbChange: see the header. Takes no lock of the driver.
VOID PivraReportFcbChange(struct FCB* Fcb, ULONG Filter, ULONG Action) {
    PivraReportPathChange(Fcb, &Fcb->FileName, Filter, Action);
}
