// Win32 errors as a person reads them: the error's name, its number and its message text.
#pragma once

#include <cstdint>
#include <string>

namespace vintafs::cli {

// "ERROR_SHARING_VIOLATION" for 32; "error 12345" for a number the table lacks.
std::string Win32ErrorName(uint32_t error);

// The message text of the error (one sentence), or an empty string for a number the table lacks.
std::string Win32ErrorText(uint32_t error);

// "The process cannot access the file because it is being used by another process.
// (ERROR_SHARING_VIOLATION, 32)": the text with the name and number after it.
std::string DescribeWin32Error(uint32_t error);

}  // namespace vintafs::cli
