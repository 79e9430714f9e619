// The module's statistics entries, created when the module loads.
#pragma once

#include "VireDiagnostics.h"

namespace VideoPlayerStatistics {

extern NoxStaticStatisticsEntry initialBuffering;  // ms spent in initial buffering, summed
extern NoxStaticStatisticsEntry buffering;         // ms spent re-buffering during playback, summed
extern NoxStaticStatisticsEntry destructorTime;    // time spent destroying controllers

}  // namespace VideoPlayerStatistics
