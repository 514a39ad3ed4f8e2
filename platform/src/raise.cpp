// Raised statuses and the expected-exception guard: a raise is a C++ exception carrying the
// NTSTATUS; SEH_EXCEPT catches it when its filter accepts it, SEH_FINALLY runs its clean-up and
// passes it on; anything that escapes a system thread is a bug check.

#include <exception>

#include "ki.h"

namespace platform::seh {

void* CaptureCurrentException() {
    return new std::exception_ptr(std::current_exception());
}

Frame::~Frame() {
    // An exception captured by SEH_FINALLY and then replaced by another one raised in the clean-up.
    delete static_cast<std::exception_ptr*>(pending_);
}

void Frame::Rethrow() {
    if (pending_ != nullptr) {
        auto* pending = static_cast<std::exception_ptr*>(pending_);
        std::exception_ptr exception = *pending;
        delete pending;
        pending_ = nullptr;
        std::rethrow_exception(exception);
    }
}

}  // namespace platform::seh

extern "C" VOID NTAPI ExRaiseStatus(NTSTATUS Status) {
    throw platform::seh::Raised{Status};
}

extern "C" VOID NTAPI ExRaiseAccessViolation(VOID) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

extern "C" VOID NTAPI ExRaiseDatatypeMisalignment(VOID) {
    ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
}

extern "C" BOOLEAN NTAPI FsRtlIsNtstatusExpected(NTSTATUS Exception) {
    switch (Exception) {
        case STATUS_DATATYPE_MISALIGNMENT:
        case STATUS_ACCESS_VIOLATION:
        case STATUS_ILLEGAL_INSTRUCTION:
        case STATUS_INSTRUCTION_MISALIGNMENT:
            return FALSE;
        default:
            return TRUE;
    }
}

extern "C" NTSTATUS NTAPI FsRtlNormalizeNtstatus(NTSTATUS Exception, NTSTATUS GenericException) {
    return FsRtlIsNtstatusExpected(Exception) ? Exception : GenericException;
}
