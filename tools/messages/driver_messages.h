// The driver image's message table in the Linux build, and its event source.
//
// On Windows the table is a resource of vintafs.sys (windows/build.sh links it in), and installing
// the driver names the image as its event source's message file. Here the build compiles the same
// driver/messages.mc into kTable, and InstallEventSource registers it with the platform's event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vintafs::messages {

// The event source of the driver's entries: the service name the driver is loaded under.
inline constexpr char kEventSource[] = "QuelmoVintaFS";

// The message table (MESSAGE_RESOURCE_DATA, language 0x409), generated at build time.
extern const unsigned char kTable[];
extern const std::size_t kTableSize;

inline std::span<const uint8_t> Table() {
    return {kTable, kTableSize};
}

// Registers the table for kEventSource, so that the event log renders the driver's entries with
// its texts. A table the event log refuses ends the program with the reason: it is a build fault.
void InstallEventSource();

}  // namespace vintafs::messages
