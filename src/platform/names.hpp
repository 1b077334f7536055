// Names that Windows cannot keep as plain file names. A request path reaches a
// Windows file system only when none of its elements is one of these: through
// the long path form they would create files other programs cannot open, open
// a device, or reach another file than the one named.
#pragma once

#include <string_view>

namespace platform {

// True when `rel` ("/"- or "\"-separated, relative to a root) starts like a
// device, namespace or UNC path (two separators), or has an element that is a
// reserved device name in any case with or without extension or trailing
// blanks ("con.txt", "NUL ", "COM1", "lpt¹.gz"), holds ':', one of <>"|?* or a
// control character, or ends with a dot or a blank ("." and ".." excepted).
[[nodiscard]] bool WindowsRefusesPath(std::string_view rel);

// True when the element `name` could be an 8.3 short name ("PROGRA~1"): a '~'
// followed by a digit. Such a name must turn out to be the file's long name.
[[nodiscard]] bool LooksLikeShortName(std::string_view name);

}  // namespace platform
