// The records shared with a service, as a service sees them: built from include/ alone, without
// any kernel header (the layouts themselves are pinned where they are declared).

#include <gtest/gtest.h>

#include <cstring>

#include "include/events.h"

namespace {

TEST(WireRecords, TheDriverIdentifierHasTheStandardGuidBytes) {
    const WireGuid id = PIVRA_DRIVER_ID_INITIALIZER;
    const uint8_t expected[16] = {0x52, 0x34, 0x01, 0x17, 0xBB, 0x98, 0xCD, 0x34,
                                  0xAA, 0x0E, 0x3A, 0x74, 0xE8, 0xD0, 0xA0, 0x41};
    EXPECT_EQ(std::memcmp(&id, expected, sizeof(expected)), 0);
}

}  // namespace
