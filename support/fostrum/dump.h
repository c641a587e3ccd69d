// Writing one core dump into the dump directory: the file name from the time stamp, pid and
// process name, and the copy from the descriptor the kernel's handler passed.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>

namespace bwc::fostrum {

// The directory argument as the prefix of every dump file: with a "/" added when it has none,
// so that the files stay inside it.
std::string directory_prefix(std::string dir);

// "<prefix><name>_<pid>_%04d%02d%02d_%02d%02d%02d.core" in UTC. The time stamp is a signed
// decimal number at the start of `timestamp` ("12ab" is 12); without digits the error is
// "Invalid timestamp", out of range the range error's text.
Result<std::string> dump_file_name(const std::string& prefix, const std::string& name,
                                   const std::string& pid, const std::string& timestamp);

// Creates (or truncates) `path` with mode 0640 and copies `in` into it in 4096-byte blocks until
// the end of the input, retrying interrupted reads and writes. A failed read or write removes the
// partial file. Returns the bytes copied after checking them against the file's size.
Result<uint64_t> save_dump(const std::string& path, int in, const std::string& name);

} // namespace bwc::fostrum
