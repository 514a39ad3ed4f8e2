// mirror as a program: serves a host folder at the drive letter given until the volume is
// unmounted.
//
//     mirror <folder> [letter]

#include <cstdio>

#include "mirror.h"
#include "vintafs/mount.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [drive letter]\n", argv[0]);
        return 2;
    }
    vintafs::mirror::MirrorOptions mirrorOptions;
    mirrorOptions.Root = argv[1];
    NTSTATUS status = STATUS_SUCCESS;
    auto mirror = vintafs::mirror::Mirror::Create(mirrorOptions, status);
    if (mirror == nullptr) {
        std::fprintf(stderr, "%s: cannot open %s (status 0x%08X)\n", argv[0], argv[1], static_cast<unsigned>(status));
        return 1;
    }
    vintafs::MountOptions options;
    options.MountPoint = u"R:";
    if (argc > 2 && argv[2][0] != '\0') {
        options.MountPoint[0] = static_cast<char16_t>(argv[2][0]);
    }
    vintafs::Mount mount(*mirror, options);
    status = mount.Start();
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "%s: cannot mount (status 0x%08X)\n", argv[0], static_cast<unsigned>(status));
        return 1;
    }
    mount.Wait();
    return 0;
}
