// Raised statuses: a raise is a C++ exception carrying the NTSTATUS, caught only by the
// expected-exception guard; anything that escapes a system thread is a bug check.

#include "ki.h"

extern "C" VOID NTAPI ExRaiseStatus(NTSTATUS Status) {
    throw platform::ki::RaisedStatus{Status};
}

extern "C" VOID NTAPI ExRaiseAccessViolation(VOID) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

extern "C" VOID NTAPI ExRaiseDatatypeMisalignment(VOID) {
    ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
}
