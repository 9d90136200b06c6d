// The region types of the MATLAB function and the command-line tool: id 1..14
// is row id - 1. A type fixes the channel (preprocessing code), the polarity
// (invert 1: the regions brighter than their surroundings, found on the
// inverted channel; 0: the darker ones) and the stability criterion.
#ifndef PEAKLET_REGIONTYPES_H
#define PEAKLET_REGIONTYPES_H

namespace peaklet {

struct s_region_type {
  const char* name;
  int preprocess;
  int invert;
  int stability_method;
  int region_statistics;
};

const int REGION_TYPE_COUNT = 14;
extern const s_region_type region_types[REGION_TYPE_COUNT];

// True for a region type id, 1..REGION_TYPE_COUNT.
inline bool IsRegionType(int id) {
  return id >= 1 && id <= REGION_TYPE_COUNT;
}

}  // namespace peaklet

#endif
