// Deferred deletion of the devices of unmounted volumes.

#include "mount/device_deletion.h"

#include "mount/unmount.h"

// DeviceDeletionRoutine: the device-deletion thread. A synchronization timer wakes it at once and
// then every 5000 ms; KillDeleteDeviceEvent ends it; every other wake-up is one pass over the
// devices waiting for deletion. Owns its timer; takes the global resource only in the pass, never
// waiting for it.
VOID NTAPI DeviceDeletionRoutine(PVOID Context) {
    PivraGlobal* global = (PivraGlobal*)Context;
    KTIMER timer;
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = 0;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimerEx(&timer, dueTime, 5000, NULL);
    PVOID objects[2] = {&global->KillDeleteDeviceEvent, &timer};
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (status == STATUS_WAIT_0) {
            break;
        }
        SweepDeletedDevices(global);
    }
    KeCancelTimer(&timer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
