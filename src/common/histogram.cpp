/*
 * Counts each value in exactly one bucket, not cumulatively, and adds it to a running sum.
 */
#include "common/histogram.h"

#include <algorithm>

namespace common {

Histogram makeHistogram(std::vector<double> bounds) {
  Histogram h;
  h.buckets.assign(bounds.size() + 1, 0);
  h.bounds = std::move(bounds);
  return h;
}

void observe(Histogram& h, double value) {
  if (h.buckets.size() != h.bounds.size() + 1) h.buckets.resize(h.bounds.size() + 1, 0);
  // The first bound not below the value: with bounds 1, 2.5 and 5, 2.5 goes to bucket 1 and 7 to
  // bucket 3.
  size_t i = static_cast<size_t>(std::lower_bound(h.bounds.begin(), h.bounds.end(), value) -
                                 h.bounds.begin());
  ++h.buckets[i];
  h.sum += value;
}

std::vector<double> defaultSecondsBounds() {
  return {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace common
