// A histogram with fixed upper bounds, as the Prometheus text format
// wants it: the blocker times its host-name look-ups and saves with it.
#pragma once

#include <cstdint>
#include <vector>

namespace common {

// buckets[i] counts the observations in (bounds[i-1], bounds[i]], the last
// bucket those above every bound.
struct Histogram {
  std::vector<double> bounds;     // ascending, without +Inf
  std::vector<uint64_t> buckets;  // bounds.size() + 1
  double sum = 0;
};
Histogram makeHistogram(std::vector<double> bounds);
void observe(Histogram& h, double value);
// Bounds fitting host-name look-ups and database saves, in seconds.
std::vector<double> defaultSecondsBounds();

}  // namespace common
