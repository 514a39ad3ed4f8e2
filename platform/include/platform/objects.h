// What the object manager and the I/O manager hold, for tests and tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nt/io.h"

namespace platform::objects {

struct NamedObject {
    std::string Name;    // full name, such as "\Device\X"
    std::string Kind;    // "directory", "link", "Device", "Driver", ...
    std::string Target;  // what a link points to
};

// Every name below `directory` ("" for the whole namespace), depth first.
std::vector<NamedObject> List(std::string_view directory = "");

// The registered file systems of a file-system device type, in the order mounts try them.
std::vector<PDEVICE_OBJECT> RegisteredFileSystems(DEVICE_TYPE fileSystemType);

// The name a device was created with ("" for unnamed devices).
std::string DeviceName(PDEVICE_OBJECT device);

}  // namespace platform::objects
