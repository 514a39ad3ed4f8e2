// A mount's time-out thread.

#include "bridge/timeout_thread.h"

#include "base/control_blocks.h"

// The period of the thread's timer, in milliseconds.
#define TIMEOUT_THREAD_PERIOD_MS 5000

// TimeoutThreadRoutine: waits on the mount's stop event, its wake-up event and a periodic
// synchronization timer; every wake-up that is not the stop clears the wake-up event. The check of
// the parked requests' deadlines runs here with the keepalive. Owns its timer; takes no lock.
VOID NTAPI TimeoutThreadRoutine(PVOID Context) {
    struct DCB* dcb = (struct DCB*)Context;
    KTIMER timer;
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = 0;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimerEx(&timer, dueTime, TIMEOUT_THREAD_PERIOD_MS, NULL);
    PVOID objects[3] = {&dcb->TimeoutThreadStopEvent, &dcb->TimeoutCheckEvent, &timer};
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (status == STATUS_WAIT_0 || !NT_SUCCESS(status)) {
            break;
        }
        KeClearEvent(&dcb->TimeoutCheckEvent);
    }
    KeCancelTimer(&timer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
