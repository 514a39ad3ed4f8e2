// The kernel interface that driver code includes: everything the platform provides.
#pragma once

#include "nt/ntbase.h"
#include "nt/ntstatus.h"
#include "nt/lists.h"
#include "nt/interlocked.h"
#include "nt/ke.h"
#include "nt/pool.h"
#include "nt/ex.h"
#include "nt/ob.h"
#include "nt/ps.h"
#include "nt/se.h"
#include "nt/rtl.h"
#include "nt/io.h"
#include "nt/fsrtl.h"
#include "nt/mountmgr.h"
#include "nt/mountdev.h"
#include "nt/except.h"
