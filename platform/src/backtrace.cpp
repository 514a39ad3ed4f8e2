// Stack back-traces of the calling thread, from the host's unwinder.

#include <execinfo.h>

#include <vector>

#include "nt/rtl.h"

extern "C" __attribute__((noinline)) USHORT NTAPI RtlCaptureStackBackTrace(ULONG FramesToSkip, ULONG FramesToCapture,
                                                                          PVOID* BackTrace, PULONG BackTraceHash) {
    // The count is a USHORT: never ask for more than it can report.
    constexpr ULONG kMost = 0xFFFF;
    if (FramesToCapture > kMost) {
        FramesToCapture = kMost;
    }
    if (FramesToCapture == 0 || BackTrace == nullptr || FramesToSkip >= kMost) {
        if (BackTraceHash != nullptr) {
            *BackTraceHash = 0;
        }
        return 0;
    }
    // The host's unwinder starts somewhere inside this routine (or inside a wrapper of its own, as
    // a sanitizer's): the trace proper starts at the return address into this routine's caller.
    std::vector<void*> frames(static_cast<size_t>(FramesToSkip) + FramesToCapture + 8);
    int got = backtrace(frames.data(), static_cast<int>(frames.size()));
    void* intoCaller = __builtin_return_address(0);
    ULONG own = 0;
    while (own < static_cast<ULONG>(got) && frames[own] != intoCaller) {
        ++own;
    }
    if (own == static_cast<ULONG>(got)) {
        own = 1;
    }
    // Keeps the call above from becoming a tail call that would lose this routine's frame.
    asm volatile("" ::: "memory");
    ULONG first = own + FramesToSkip;
    ULONG captured = got > static_cast<int>(first) ? static_cast<ULONG>(got) - first : 0;
    if (captured > FramesToCapture) {
        captured = FramesToCapture;
    }
    ULONG hash = 0;
    for (ULONG i = 0; i < captured; ++i) {
        BackTrace[i] = frames[first + i];
        hash += static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(BackTrace[i]));
    }
    if (BackTraceHash != nullptr) {
        *BackTraceHash = hash;
    }
    return static_cast<USHORT>(captured);
}
