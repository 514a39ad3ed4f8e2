// What the object manager and the I/O manager hold, for tests and tools.

#include "platform/objects.h"

#include "iop.h"

namespace platform::objects {

std::vector<NamedObject> List(std::string_view directory) {
    std::vector<NamedObject> names;
    for (const auto& entry : io::ListNames(io::ToU16(directory))) {
        names.push_back(NamedObject{io::ToUtf8(entry.Name), entry.Kind, io::ToUtf8(entry.Target)});
    }
    return names;
}

std::vector<PDEVICE_OBJECT> RegisteredFileSystems(DEVICE_TYPE fileSystemType) {
    return io::FileSystemQueue(fileSystemType);
}

std::string DeviceName(PDEVICE_OBJECT device) {
    return io::ToUtf8(io::DeviceName(device));
}

}  // namespace platform::objects
