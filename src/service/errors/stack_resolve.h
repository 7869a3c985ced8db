// Turns recorded return addresses into readable stack lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace service::errors {

// One line per frame, "\t0x... function at file:line", falling back to the
// module and offset ("\t0x... (libc.so.6+0x2724a)") where no name is known.
// Names and lines come from one addr2line run per module (binutils); without
// it the lines keep module and offset, which can be resolved later.
std::string ResolveFrames(const std::vector<std::uintptr_t>& frames);

}  // namespace service::errors
