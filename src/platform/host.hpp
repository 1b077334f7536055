// Which operating system this build is for, for the few answers that differ
// by system (tests that cannot run on one of them say so with it).
#pragma once

namespace platform {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace platform
