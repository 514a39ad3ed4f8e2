// Flushing what the cache and memory managers hold of a file, before cleanup and rename.
#pragma once

#include "base/control_blocks.h"

// Has the memory manager write out the file's image section and the cache manager flush and purge
// its data section; with a file object, also ends that file object's cache map.
VOID FlushFcb(struct FCB* Fcb, PFILE_OBJECT FileObject);

// FlushFcb for a file, or for every open file whose path begins with a directory's path (the
// directory itself aside).
VOID FlushAllCachedFcb(struct FCB* Fcb, PFILE_OBJECT FileObject);
