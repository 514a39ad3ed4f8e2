// SHA-256 of a byte string, as lower-case hex: the demo checks copies made through the client
// calls with the digest sha256sum prints.
#pragma once

#include <string>
#include <string_view>

namespace vintafs::demo {

std::string Sha256Hex(std::string_view data);

}  // namespace vintafs::demo
