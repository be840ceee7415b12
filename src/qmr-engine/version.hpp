// The engine's version text, shown in the snapshot, the watchdog's status message and the
// info answer. It comes from the project's version in the top-level CMakeLists.txt, so a
// release changes it in one place.
#pragma once

#include <string_view>

#ifndef QMR_VERSION
#error "QMR_VERSION is set by the build (project version)"
#endif

namespace qmr::engine {

inline constexpr std::string_view kEngineVersion = QMR_VERSION;

}  // namespace qmr::engine
