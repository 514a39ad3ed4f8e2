// hello as a program: serves the volume at the drive letter given (H: by default) until the
// volume is unmounted.

#include "hello.h"
#include "vintafs/mount.h"

int main(int argc, char** argv) {
    HelloFs hello;
    vintafs::MountOptions options;
    options.MountPoint = u"H:";
    if (argc > 1 && argv[1][0] != '\0') {
        options.MountPoint[0] = static_cast<char16_t>(argv[1][0]);
    }
    options.Flags = PIVRA_EVENT_WRITE_PROTECT;
    vintafs::Mount mount(hello, options);
    NTSTATUS status = mount.Start();
    if (!NT_SUCCESS(status)) {
        return 1;
    }
    mount.Wait();
    return 0;
}
