// Expected exceptions: raised statuses, the guard that catches them, probes of user buffers.
//
// Kernel code guards with the SEH_ macros, which read like the structured-exception blocks they
// stand for:
//
//     SEH_TRY {                                   SEH_TRY {
//         ...                                         ...          (SEH_LEAVE jumps to the end)
//     } SEH_EXCEPT(filter) {                      } SEH_FINALLY {
//         ... GetExceptionCode() ...                  ... runs however the block ends ...
//     } SEH_END                                   } SEH_END
//
// Here a raise (ExRaiseStatus, a failed probe, an allocation with a raise flag) is a C++ exception
// carrying the status. The filter sees GetExceptionCode() and GetExceptionInformation(); when it
// does not return EXCEPTION_EXECUTE_HANDLER the exception goes on to the next guard. A guarded
// block must not return from inside: it leaves with SEH_LEAVE or by falling off its end.
#pragma once

#include "nt/ex.h"

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define EXCEPTION_MAXIMUM_PARAMETERS 15

typedef struct _EXCEPTION_RECORD {
    NTSTATUS ExceptionCode;
    ULONG ExceptionFlags;
    struct _EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    ULONG NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The register context of a raise; the platform records none of it.
typedef struct _CONTEXT {
    ULONG64 Rip;
    ULONG64 Rsp;
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

NTKERNELAPI BOOLEAN NTAPI FsRtlIsNtstatusExpected(NTSTATUS Exception);
NTKERNELAPI NTSTATUS NTAPI FsRtlNormalizeNtstatus(NTSTATUS Exception, NTSTATUS GenericException);
NTKERNELAPI VOID NTAPI ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment);
NTKERNELAPI VOID NTAPI ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment);

namespace platform::seh {

// What a raise throws.
struct Raised {
    NTSTATUS Status;
};

// What SEH_LEAVE throws; every guard absorbs it.
struct Leave {};

// The state of one guarded block.
class Frame {
public:
    void Enter(const Raised& raised) {
        record_ = EXCEPTION_RECORD{};
        record_.ExceptionCode = raised.Status;
        pointers_.ExceptionRecord = &record_;
        pointers_.ContextRecord = &context_;
    }
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame();
    NTSTATUS Code() const { return record_.ExceptionCode; }
    PEXCEPTION_POINTERS Pointers() { return &pointers_; }
    // Decides on a filter's answer: true to run the handler.
    static bool Accept(LONG disposition) { return disposition == EXCEPTION_EXECUTE_HANDLER; }
    void Capture(void* pending) { pending_ = pending; }
    void Rethrow();

    bool Handled = false;

private:
    EXCEPTION_RECORD record_{};
    CONTEXT context_{};
    EXCEPTION_POINTERS pointers_{};
    void* pending_ = nullptr;  // an exception caught by SEH_FINALLY, thrown again at SEH_END
};

void* CaptureCurrentException();

}  // namespace platform::seh

#define SEH_TRY                          \
    {                                    \
        ::platform::seh::Frame sehFrame_; \
        try

#define SEH_EXCEPT(filter)                                               \
    catch (const ::platform::seh::Leave&) {                              \
    }                                                                    \
    catch (const ::platform::seh::Raised& sehRaised_) {                  \
        sehFrame_.Enter(sehRaised_);                                     \
        if (!::platform::seh::Frame::Accept((LONG)(filter))) {           \
            throw;                                                       \
        }                                                                \
        sehFrame_.Handled = true;                                        \
    }                                                                    \
    if (sehFrame_.Handled)

#define SEH_FINALLY                                                      \
    catch (const ::platform::seh::Leave&) {                              \
    }                                                                    \
    catch (...) {                                                        \
        sehFrame_.Capture(::platform::seh::CaptureCurrentException());   \
    }

#define SEH_END            \
    sehFrame_.Rethrow();   \
    }

#define SEH_LEAVE throw ::platform::seh::Leave()

#define GetExceptionCode() ((ULONG)sehFrame_.Code())
#define GetExceptionInformation() (sehFrame_.Pointers())
