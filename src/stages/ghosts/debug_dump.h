#pragma once

// Where the ghost stages write their debug images (at log level 6 and above): folder/prefix_step_WxH.
// The engine names both at the start of a run.

namespace vorta::ghost_dump {

inline const char* GlobalDumpPath = ".";
inline const char* GlobalDumpName = "vorta";

}  // namespace vorta::ghost_dump
