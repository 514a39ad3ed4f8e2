// memfs as a program: serves an empty in-memory volume at the drive letter given (M: by default)
// until the volume is unmounted.

#include "memfs.h"
#include "vintafs/mount.h"

int main(int argc, char** argv) {
    vintafs::memfs::Memfs memfs;
    vintafs::MountOptions options;
    options.MountPoint = u"M:";
    if (argc > 1 && argv[1][0] != '\0') {
        options.MountPoint[0] = static_cast<char16_t>(argv[1][0]);
    }
    vintafs::Mount mount(memfs, options);
    if (!NT_SUCCESS(mount.Start())) {
        return 1;
    }
    mount.Wait();
    return 0;
}
