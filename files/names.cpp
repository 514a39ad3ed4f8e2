// Name routines of create and of the file control blocks.

#include "files/names.h"

// PivraNameStartsWith: an exact, case-sensitive prefix test on counted names. Reads only the
// characters the two lengths cover.
BOOLEAN PivraNameStartsWith(PCUNICODE_STRING Name, PCUNICODE_STRING Prefix) {
    if (Prefix == NULL || Prefix->Length == 0) {
        return TRUE;
    }
    if (Name == NULL || Name->Length < Prefix->Length) {
        return FALSE;
    }
    USHORT chars = Prefix->Length / sizeof(WCHAR);
    for (USHORT i = 0; i < chars; i++) {
        if (Name->Buffer[i] != Prefix->Buffer[i]) {
            return FALSE;
        }
    }
    return TRUE;
}
