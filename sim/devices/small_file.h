// Reading the small text and descriptor files a user hands the simulator, safely: only a regular file is
// opened (a FIFO would block the open, a device node such as /dev/zero never ends) and no more than a
// limit is read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim::devices {

// The whole of the regular file at `path` when it holds at most `limit` bytes; otherwise false with a
// one-line *error that names the path and the problem.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::vector<unsigned char>* bytes,
                   std::string* error);

}  // namespace sim::devices
