// The one kernel header that driver code includes.
//
// On Linux it brings our platform's kernel interface; on Windows the Driver Kit's headers, with the
// small compatibility layer that fills their gaps. The guard macros have their structured-exception
// forms on Windows:
//
//     SEH_TRY { ... } SEH_EXCEPT(filter) { ... } SEH_END
//     SEH_TRY { ... } SEH_FINALLY { ... } SEH_END
//
// A guarded block never returns from inside; it leaves with SEH_LEAVE or by falling off its end.
#pragma once

#if defined(_WIN32)

#include "windows/compat.h"

#define SEH_TRY __try
#define SEH_EXCEPT(filter) __except (filter)
#define SEH_FINALLY __finally
#define SEH_END
#define SEH_LEAVE __leave

// The advanced FCB header as the kernel lays it out from version 2 on: the kit's declaration stops
// before the stream's oplock and the reserved context.
struct PIVRA_FCB_HEADER : FSRTL_ADVANCED_FCB_HEADER {
    PVOID Oplock;
    PVOID ReservedContext;
};
static_assert(sizeof(PIVRA_FCB_HEADER) == 104, "the version 3 layout of the advanced FCB header");

#else

#include "nt/except.h"
#include "nt/io.h"
#include "nt/kernel.h"
#include "nt/rtl.h"

// The advanced FCB header, version 3 layout.
typedef FSRTL_ADVANCED_FCB_HEADER PIVRA_FCB_HEADER;

#endif
