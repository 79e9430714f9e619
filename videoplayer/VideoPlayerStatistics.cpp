#include "VideoPlayerStatistics.h"

namespace VideoPlayerStatistics {

// Type 0 entries sum the values added; type 3 entries are fed by a statistics stopwatch.
NoxStaticStatisticsEntry initialBuffering("VideoPlayer/initialBuffering", false, 0,
                                          "total initial buffering time in MS");
NoxStaticStatisticsEntry buffering("VideoPlayer/buffering", false, 0, "total during-playback buffering time in MS");
NoxStaticStatisticsEntry destructorTime("VideoPlayer/destructorTime", false, 3, "time to destroy a controller");

}  // namespace VideoPlayerStatistics
