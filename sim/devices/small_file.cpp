/*
 * Reads a whole file into a byte vector only when the path is a regular file of at most `limit`
 * bytes, otherwise writing a one-line message to *error; the file's type is checked before it is
 * opened, then the size by reading.
 */
#include "sim/devices/small_file.h"

#include <filesystem>
#include <fstream>

namespace sim::devices {

bool ReadSmallFile(const std::string& path, std::size_t limit, std::vector<unsigned char>* bytes,
                   std::string* error) {
  // Each check fails through this lambda, which writes *error and returns false.
  auto fail = [error](std::string message) {
    *error = std::move(message);
    return false;
  };
  std::error_code code;
  // The error_code overload does not throw, so a failed lookup becomes "cannot open".
  const auto status = std::filesystem::status(path, code);
  if (code || !std::filesystem::exists(status)) return fail("cannot open " + path);
  if (std::filesystem::is_directory(status)) return fail(path + ": a folder, not a file");
  if (!std::filesystem::is_regular_file(status))
    return fail(path + ": not a regular file (a FIFO, socket or device node)");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  // One byte beyond the limit tells a file that is too large, even one that grew since the check.
  bytes->assign(limit + 1, 0);
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  if (in.bad()) return fail("cannot read " + path);
  // A file shorter than the buffer ends the read early without setting bad(); gcount trims the
  // vector to the bytes actually read.
  bytes->resize(static_cast<std::size_t>(in.gcount()));
  if (bytes->size() > limit) {
    // For example, a limit of 65536 reads "64 KiB", while a limit of 1000 reads "1000 bytes".
    const std::string size = limit % 1024 == 0 ? std::to_string(limit / 1024) + " KiB"
                                                : std::to_string(limit) + " bytes";
    return fail(path + ": larger than " + size);
  }
  return true;
}

}  // namespace sim::devices
