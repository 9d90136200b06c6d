// The references of bruteforce.h restricted to a mask: a pixel outside the
// mask is in no component, never grown, and borders a component next to it
// as a frame pixel does. Written for clarity, not speed; uses nothing of the
// library.
#ifndef PEAKLET_TESTS_MASK_BRUTEFORCE_H
#define PEAKLET_TESTS_MASK_BRUTEFORCE_H

#include <algorithm>
#include <array>
#include <vector>

#include "bruteforce.h"

namespace oracle {

// A mask of an image's size, row by row: nonzero inside.
typedef std::vector<unsigned char> Mask;

inline bool Inside(const GreyImage& image, const Mask& mask, int pos) {
  return IsInterior(image, pos) &&
         mask[FramedRow(image, pos) * image.width + FramedCol(image, pos)] != 0;
}

// The 4-connected component of the masked pixels with value <= level that
// holds `root`.
inline PixelSet MaskedComponent(const GreyImage& image, const Mask& mask, int root, int level) {
  return Fill(image, root,
              [&](int q) { return Inside(image, mask, q) && ValueAt(image, q) <= level; });
}

// Area and perimeter of the root's masked component at every level 0..top,
// one flood fill per level.
inline LevelProfile MaskedProfile(const GreyImage& image, const Mask& mask, int root, int top) {
  LevelProfile profile;
  for (int level = 0; level <= top; ++level) {
    PixelSet set = MaskedComponent(image, mask, root, level);
    profile.area[level] = static_cast<int>(set.positions.size());
    profile.border[level] = static_cast<int>(Cracks(image, set).size());
  }
  return profile;
}

inline std::vector<Threshold> MaskedThresholds(const GreyImage& image, const Mask& mask,
                                               const Selection& s, int nms_method,
                                               const GrowthRecord& r) {
  if (nms_method != 1 && r.final_area < s.min_size) return {};
  LevelProfile p = MaskedProfile(image, mask, r.root, r.hi);
  p.area[r.hi] = r.final_area;
  TopArea exact{r.final_area, r.final_area};
  switch (nms_method) {
    case 0:
      return MarginMaximaThresholds(p, s, r.lo, r.hi);
    case 1:
      return IsophoteThresholds(p, s, r.lo, r.hi);
    case 2:
      return GrowthRateAlternatives(p, s, r.lo, r.hi, exact).front();
    default:
      return AreaOverlapAlternatives(p, s, r.lo, r.hi, exact).front();
  }
}

// GrowRegions of bruteforce.h over the masked pixels only. At the end every
// remaining component (the mask may leave several) has its record, if it
// has one, evaluated.
inline std::vector<GrowthRecord> MaskedGrowRegions(const GreyImage& image, const Mask& mask,
                                                   const Selection& s, int nms_method) {
  const int promotion = std::min(10000, s.min_size);
  std::vector<int> component(FramedSize(image), -1);
  std::vector<int> merged_into;
  std::vector<int> comp_area;
  std::vector<int> comp_root;
  std::vector<int> comp_record;
  std::vector<GrowthRecord> records;
  auto find = [&](int c) {
    while (merged_into[c] != c) c = merged_into[c];
    return c;
  };
  auto area_before = [&](int c, int level) {
    const GrowthRecord& r = records[comp_record[c]];
    return r.touched == level ? r.area_before : comp_area[c];
  };
  auto grow = [&](int c, int by, int level) {
    if (comp_record[c] >= 0) {
      GrowthRecord& r = records[comp_record[c]];
      if (r.touched != level) r.area_before = comp_area[c];
      r.touched = level;
    }
    comp_area[c] += by;
  };
  auto evaluate = [&](GrowthRecord& r) {
    r.thresholds = MaskedThresholds(image, mask, s, nms_method, r);
  };
  std::array<std::vector<int>, 256> by_value;
  for (int p = 0; p < FramedSize(image); ++p)
    if (Inside(image, mask, p)) by_value[ValueAt(image, p)].push_back(p);
  for (int level = 0; level < 256; ++level) {
    for (int p : by_value[level]) {
      std::vector<int> roots;
      for (int q : Neighbours(image, p)) {
        if (component[q] < 0) continue;
        int c = find(component[q]);
        if (std::find(roots.begin(), roots.end(), c) == roots.end()) roots.push_back(c);
      }
      if (roots.empty()) {
        component[p] = static_cast<int>(comp_area.size());
        merged_into.push_back(component[p]);
        comp_area.push_back(1);
        comp_root.push_back(p);
        comp_record.push_back(-1);
        continue;
      }
      int survivor = roots[0];
      bool any_record = false;
      for (int c : roots) {
        if (comp_record[c] < 0) continue;
        if (!any_record || area_before(c, level) > area_before(survivor, level)) survivor = c;
        any_record = true;
      }
      for (int c : roots) {
        if (c == survivor) continue;
        if (comp_record[c] >= 0) {
          GrowthRecord& r = records[comp_record[c]];
          r.hi = level;
          r.final_area = comp_area[c];
          if (s.relative || s.min_margin < level - r.lo + 1) {
            r.parent = comp_record[survivor];
            evaluate(r);
            auto at_death = [&](const Threshold& t) { return t.threshold == level; };
            r.thresholds.erase(std::remove_if(r.thresholds.begin(), r.thresholds.end(), at_death),
                               r.thresholds.end());
          }
        }
        grow(survivor, comp_area[c], level);
        merged_into[c] = survivor;
      }
      grow(survivor, 1, level);
      component[p] = survivor;
      if (comp_record[survivor] >= 0) {
        records[comp_record[survivor]].hi = level;
      } else if (comp_area[survivor] >= promotion) {
        GrowthRecord r;
        r.lo = r.hi = level;
        r.root = comp_root[survivor];
        r.touched = level;
        comp_record[survivor] = static_cast<int>(records.size());
        records.push_back(r);
      }
    }
  }
  for (size_t c = 0; c < comp_area.size(); ++c) {
    if (merged_into[c] != static_cast<int>(c) || comp_record[c] < 0) continue;
    GrowthRecord& r = records[comp_record[c]];
    r.final_area = comp_area[c];
    evaluate(r);
  }
  int label = 0;
  for (GrowthRecord& r : records)
    if (!r.thresholds.empty()) r.label = label++;
  return records;
}

}  // namespace oracle

#endif
