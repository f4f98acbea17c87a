// The road of a run as a picture: for each case, the parts of the updater's run up to the
// relaunch (and the removal after it) and the parts of the baseline, as stacked bars on one
// scale, so that a reader sees where the time goes without reading the table.
#pragma once

#include <string>
#include <vector>

namespace bench {

/// One part of a road: its key (as Span::key; the baseline's parts are attach, copy, flush)
/// and its median time.
struct RoadPart {
  std::string key;
  double seconds = 0;
};

struct RoadCase {
  std::string label;
  std::vector<RoadPart> updater;  ///< the traced runs' parts up to the relaunch; empty when
                                  ///< no trace split the run
  double updaterUntraced = 0;     ///< the untraced runs' median time to relaunch
  double removal = 0;             ///< from the relaunch to the run's end, traced
  std::vector<RoadPart> baseline;
};

/// Writes the cases as an SVG image at `path`, under the caption `caption`. Throws
/// std::runtime_error when the file cannot be written.
void writeRoad(const std::string& path, const std::string& caption,
               const std::vector<RoadCase>& cases);

}  // namespace bench
