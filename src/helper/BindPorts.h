// Which ports the bind helper may bind: the ones root lists in a file.
//
// The file holds one port a line (1 to 65535); blanks around it are
// ignored, and '#' starts a comment that runs to the end of the line. A
// missing file (or folder) allows port 80 only. The file allows nothing
// when it is not a regular file owned by root, is writable by its group or
// by others, is a symbolic link, or when a folder on its path (from / down)
// is not owned by root, is writable by its group or by others, or is a
// symbolic link: then someone other than root could have chosen the ports.
// So does a file that cannot be read, is longer than 64 KiB or holds a line
// that is no port.
#pragma once

#include <cstdint>
#include <string>

#include "net/server/BindHelper.h"  // kBindPortsFile, the file the installed helper reads

namespace korimo {

// The port a missing file allows.
inline constexpr uint16_t kDefaultBindPort = 80;

// True when the file at `path` (absolute) allows `port`. Otherwise false,
// with `why` saying why in one line of English (the failing call and the
// platform's text where a call failed). Opens each folder and the file
// without following links and checks what it opened, so a path changed
// meanwhile is never read.
bool PortAllowed(const char* path, uint16_t port, std::string& why);

}  // namespace korimo
