// Runs a complete detection on an image through the library's drivers and
// checks every reported region against the reference computations of
// bruteforce.h: pixel set, area, perimeter, run-length code, extended
// boundary, moments, the consistency of the records of one output, the
// selected thresholds re-derived from the region's area history, and the
// whole output against region growing followed step by step.
#ifndef PEAKLET_TESTS_ORACLE_CHECKS_H
#define PEAKLET_TESTS_ORACLE_CHECKS_H

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bruteforce.h"
#include "peaklet.h"
#include "records.h"

namespace oracle {

using peaklet::BoundaryRegion;
using peaklet::PeakletImage;
using peaklet::PeakletParams;
using peaklet::Region;
using peaklet::RLERegion;

// The outputs of one image for both polarities: first the image's own
// regions, second those of the inverted image.
struct Detection {
  std::pair<std::vector<RLERegion>, std::vector<RLERegion>> rle;  // getRLEPeaklet
  std::pair<std::vector<BoundaryRegion>, std::vector<BoundaryRegion>>
      boundary;  // getBoundaryPeaklet
  std::pair<std::vector<BoundaryRegion>, std::vector<BoundaryRegion>>
      ellipse;  // peakletBoundaryEllRegions
};

// Collects three outputs of the same image. The first two drivers return both polarities in one
// call, while the ellipse output is driven by hand: prepare the image, take the image's own
// regions, invert, take the regions of the inverted image, clean up.
inline Detection RunDetection(const PeakletParams& params, const PeakletImage& image) {
  Detection d;
  d.rle = peaklet::getRLEPeaklet(params, image, 3);
  d.boundary = peaklet::getBoundaryPeaklet(params, image, 3);
  peaklet::peakletPrepareImage(params, image);
  // The inversion has to come between the two calls, because the second call is meant to see the
  // complement. Whichever of the three steps throws, the cleanup still runs before the exception
  // goes on to the caller.
  try {
    peaklet::peakletBoundaryEllRegions(params, false, d.ellipse.first);
    peaklet::peakletInvertImage();
    peaklet::peakletBoundaryEllRegions(params, true, d.ellipse.second);
  } catch (...) {
    peaklet::peakletCleanup(false);
    throw;
  }
  peaklet::peakletCleanup(false);
  return d;
}

// Hands over the pixel pointer rather than a copy, so `image` must outlive the view and its pixel
// vector must not be resized while the view is in use.
inline PeakletImage ViewOf(const GreyImage& image) {
  return {static_cast<unsigned>(image.width), static_cast<unsigned>(image.height), 1,
          image.pixels.data()};
}

// The image the first pass (the dark regions) grows its regions on; the
// second pass grows on its complement.
inline GreyImage FirstPassImage(const GreyImage& channel, const PeakletParams& params) {
  // Works on a copy, so the caller's channel keeps its original pixels. CheckBothPasses takes the
  // complement of this result for the second pass, so a replacement is computed once and both
  // passes see the same replaced pixels.
  GreyImage seen = channel;
  if (params.replace_with_ext) ReplaceStrictExtrema(seen);
  return seen;
}

// Translates the library's parameters into the form the reference computations take. The image is
// needed for its size alone.
inline Selection SelectionOf(const PeakletParams& params, const GreyImage& image, bool inverted) {
  Selection s;
  // A relative margin is given in percent and becomes a fraction, 10 turning into 0.1; an absolute
  // one is passed on unchanged.
  s.min_margin = params.relative ? params.min_margin / 100.0 : params.min_margin;
  s.relative = params.relative;
  s.inverted = inverted;
  s.stability_method = params.stability_method;
  s.min_size = params.min_size;
  // The limit is a share of the image, cut down to whole pixels: a 10 x 10 image with max_area
  // 0.015 gives 1.5 and so a limit of 1 pixel.
  s.max_area_pixels =
      static_cast<int>(static_cast<double>(image.width * image.height) * params.max_area);
  s.suppress = params.suppress_multiple_thresholds;
  s.min_areadiff = params.min_areadiff;
  return s;
}

// ---- Descriptions for failure messages -------------------------------------

inline std::string DescribeParams(const PeakletParams& p) {
  std::ostringstream out;
  out << "params{relative=" << p.relative << " min_size=" << p.min_size
      << " max_area=" << p.max_area << " min_margin=" << p.min_margin
      << " min_areadiff=" << p.min_areadiff << " replace_with_ext=" << p.replace_with_ext
      << " stability_method=" << p.stability_method << " nms_method=" << p.nms_method
      << " suppress_multiple_thresholds=" << p.suppress_multiple_thresholds << "}";
  return out.str();
}

inline std::string DescribeImage(const GreyImage& image) {
  std::ostringstream out;
  out << "image " << image.width << " x " << image.height << " (rows):\n";
  for (int r = 0; r < image.height; ++r) {
    out << "  ";
    for (int c = 0; c < image.width; ++c)
      out << Value(image, r, c) << (c + 1 < image.width ? "," : "");
    out << "\n";
  }
  return out.str();
}

// `minimum_pos_x` is one index into the framed image, not a column, so the image is needed here to
// turn it back into a row and a column.
inline std::string DescribeRecord(const GreyImage& image, const Region& r) {
  std::ostringstream out;
  out << "{id=" << r.id << " label=" << r.label << " parent=" << r.parent_label
      << " min_int=" << r.minimum_int << " max_int=" << r.maximum_int << " margin=" << r.margin
      << " threshold=" << r.threshold << " pos=" << r.minimum_pos_x << " (row "
      << FramedRow(image, r.minimum_pos_x) << ", col " << FramedCol(image, r.minimum_pos_x)
      << ") area=" << r.area << " border=" << r.border << "}";
  return out.str();
}

// Collected problems of one detection; only the first few are kept verbatim.
struct Findings {
  // `count` includes the problems whose text was dropped, so it is never smaller than
  // `lines.size()`. Test `count` to see whether a detection passed.
  std::vector<std::string> lines;
  int count = 0;
};

inline void Note(Findings& f, const std::string& line) {
  // Past the twelfth line the text is dropped but still counted: 15 problems leave 12 lines, and
  // Summary adds "(3 more)".
  if (f.lines.size() < 12) f.lines.push_back(line);
  f.count += 1;
}

inline std::string Summary(const Findings& f) {
  std::ostringstream out;
  for (const auto& line : f.lines) out << "  - " << line << "\n";
  if (f.count > static_cast<int>(f.lines.size())) {
    out << "  (" << f.count - static_cast<int>(f.lines.size()) << " more)\n";
  }
  return out.str();
}

// ---- Checks of one pass ----------------------------------------------------

// Counts of what the threshold re-derivation met.
struct Tally {
  int selections = 0;  // labels whose thresholds were re-derived
  int merged = 0;      // of them, with a threshold merged by suppression
  int open = 0;        // of them, with more than one possible outcome
};

// Both strides must be at least 1. CheckPass advances its record loop by `record_stride`, so 0
// would never end, and it takes remainders by both strides, which is undefined for 0. A null
// `tally` means that nothing is counted.
struct OracleOptions {
  int record_stride = 1;      // check the pixels of every n-th record
  int selection_stride = 1;   // re-derive the thresholds of every n-th label
  bool follow_growth = true;  // compare the whole output with followed region growing
  Tally* tally = nullptr;
};

// The tolerance is absolute up to an expected size of 1 and relative above it: for 2000 a
// difference of 2e-6 still passes. A NaN in `got` makes the comparison false and so counts as a
// mismatch.
inline bool Near(double expected, double got) {
  return std::fabs(expected - got) <= 1e-9 * std::max(1.0, std::fabs(expected));
}

inline std::string Where(const char* output, const GreyImage& image, const Region& r) {
  return std::string(output) + " " + DescribeRecord(image, r) + ": ";
}

// Pixel-level checks of one record against the flood fill at its threshold.
// Returns the flood fill (empty when the record is unusable).
inline PixelSet CheckRecordPixels(const GreyImage& seen, const Selection& sel, bool inverted,
                                  int nms_method, const RLERegion& rle, const BoundaryRegion& bnd,
                                  const BoundaryRegion& ell, Findings& f) {
  // Findings about the boundary and ellipse outputs also show the rle record; CheckPass has
  // already compared the statistics of the three.
  auto where = [&](const char* output) { return Where(output, seen, rle); };
  // Thresholds are reported on the grey scale of the original image, but the second pass grows on
  // the complement. A reported 200 is therefore level 55 in `seen`.
  int level = inverted ? 255 - rle.threshold : rle.threshold;
  int root = rle.minimum_pos_x;
  // Nothing can be flood filled from a bad level or root pixel, so the record is given up here.
  // The empty set returned makes CheckPass leave it out of the overlap test.
  if (level < 0 || level > 255 || root < 0 || root >= FramedSize(seen) || !IsInterior(seen, root)) {
    Note(f, where("rle") + "threshold or root pixel out of range");
    return {};
  }
  // This is noted without returning: the level is still a valid grey value, so the flood fill
  // below can show what else differs.
  if (rle.minimum_int < 0 || rle.maximum_int > 255 || level < rle.minimum_int ||
      level > rle.maximum_int) {
    Note(f, where("rle") + "threshold level " + std::to_string(level) +
                " outside minimum_int..maximum_int");
  }
  // The root pixel has to belong to the region from its lowest level on, so its value may not
  // exceed `minimum_int`.
  if (ValueAt(seen, root) > rle.minimum_int) {
    Note(f, where("rle") + "root pixel value " + std::to_string(ValueAt(seen, root)) +
                " above minimum_int");
  }
  // The x field already holds the whole framed index of the root pixel, which leaves nothing for
  // the y field to carry.
  if (rle.minimum_pos_y != 0) Note(f, where("rle") + "minimum_pos_y is not 0");

  PixelSet set = Component(seen, root, level);
  int area = static_cast<int>(set.positions.size());
  // This list serves twice: its length is the expected border, and its entries, in order, are the
  // expected extended boundary points.
  std::vector<int> cracks = Cracks(seen, set);
  if (rle.area != area) {
    Note(f, where("rle") + "area, flood fill has " + std::to_string(area));
  }
  if (rle.border != static_cast<int>(cracks.size())) {
    Note(f, where("rle") + "border, flood fill has " + std::to_string(cracks.size()) + " cracks");
  }
  // The area limits are not demanded when method 0 runs with suppression, the one combination for
  // which CheckSelection counts merged thresholds.
  bool area_rule = nms_method != 0 || !sel.suppress;
  if (area_rule && !Acceptable(sel, rle.area)) {
    Note(f, where("rle") +
                "area not within min_size < area <= " + std::to_string(sel.max_area_pixels));
  }

  std::vector<PixelRun> runs = Runs(seen, set);
  bool same_runs = runs.size() == rle.rle.size();
  // `same_runs` is part of the loop condition, so the comparison stops at the first mismatch, and
  // lists of different length are never indexed.
  for (size_t i = 0; same_runs && i < runs.size(); ++i) {
    same_runs = runs[i] == PixelRun{rle.rle[i].row, rle.rle[i].col_first, rle.rle[i].col_last};
  }
  if (!same_runs) {
    std::ostringstream out;
    out << "rle has " << rle.rle.size() << " runs, flood fill " << runs.size() << ":";
    // Prints at most eight pairs, reported run first and flood fill run second. Where one list is
    // shorter its side stays blank, as in "[ vs 3:0..4]".
    for (size_t i = 0; i < std::max(runs.size(), rle.rle.size()) && i < 8; ++i) {
      out << " [";
      if (i < rle.rle.size()) {
        out << rle.rle[i].row << ":" << rle.rle[i].col_first << ".." << rle.rle[i].col_last;
      }
      out << " vs ";
      if (i < runs.size()) out << runs[i].row << ":" << runs[i].first << ".." << runs[i].last;
      out << "]";
    }
    Note(f, where("rle") + out.str());
  }

  for (const BoundaryRegion* b : {&bnd, &ell}) {
    const char* name = b == &bnd ? "boundary" : "ellipse";
    bool same = b->extboundary.size() == cracks.size();
    // The loop steps once more after a mismatch, so the differing index is `first_bad - 1`: a
    // mismatch at index 2 leaves 3 here and prints 2. Lists of different length skip the loop, and
    // the message then gives index 0.
    size_t first_bad = 0;
    for (; same && first_bad < cracks.size(); ++first_bad) {
      same = b->extboundary[first_bad].row == FramedRow(seen, cracks[first_bad]) &&
             b->extboundary[first_bad].col == FramedCol(seen, cracks[first_bad]);
    }
    if (!same) {
      std::ostringstream out;
      out << "extboundary has " << b->extboundary.size() << " points, flood fill " << cracks.size()
          << " cracks; first difference at index " << (first_bad == 0 ? 0 : first_bad - 1);
      Note(f, where(name) + out.str());
    }
  }

  // An empty flood fill has no centroid to compare with.
  if (area > 0) {
    Moments m = PixelMoments(seen, set);
    // Both records are viewed through their common base, so one comparison serves the two types.
    // The boundary record's moments are not compared here.
    for (const Region* r : {static_cast<const Region*>(&rle), static_cast<const Region*>(&ell)}) {
      const char* name = r == &rle ? "rle" : "ellipse";
      if (!Near(m.cx, r->cx) || !Near(m.cy, r->cy) || !Near(m.sxx, r->sxx) ||
          !Near(m.sxy, r->sxy) || !Near(m.syy, r->syy)) {
        std::ostringstream out;
        // The default of six digits would print equal numbers for many differences that Near
        // rejects.
        out.precision(12);
        out << "moments (cx cy sxx sxy syy) " << r->cx << " " << r->cy << " " << r->sxx << " "
            << r->sxy << " " << r->syy << ", expected " << m.cx << " " << m.cy << " " << m.sxx
            << " " << m.sxy << " " << m.syy;
        Note(f, where(name) + out.str());
      }
    }
  }
  return set;
}

// Whether the runs of `outer` cover every run of `inner`.
inline bool ReportedContains(const GreyImage& image, const RLERegion& outer,
                             const RLERegion& inner) {
  // Compares the reported runs themselves rather than flood fills, so it also works for records
  // that `record_stride` skips. Runs are marked in a table by framed index, and then each pixel of
  // `inner` is looked up there. An `inner` without runs counts as contained.
  std::vector<char> covered(FramedSize(image), 0);
  for (const auto& run : outer.rle) {
    for (int col = run.col_first; col <= run.col_last; ++col) {
      // The range test must come before FramedIndex, or a bad run would write outside the table.
      // Such a run makes the whole answer false.
      if (run.row < 0 || run.row >= image.height || col < 0 || col >= image.width) return false;
      covered[FramedIndex(image, run.row, col)] = 1;
    }
  }
  for (const auto& run : inner.rle) {
    for (int col = run.col_first; col <= run.col_last; ++col) {
      if (run.row < 0 || run.row >= image.height || col < 0 || col >= image.width) return false;
      if (!covered[FramedIndex(image, run.row, col)]) return false;
    }
  }
  return true;
}

using records::SameStatistics;

inline std::string DescribeList(const std::vector<Threshold>& list) {
  std::ostringstream out;
  out << "[";
  for (const Threshold& t : list) out << " (t=" << t.threshold << " margin=" << t.margin << ")";
  out << " ]";
  return out.str();
}

// Re-derives the thresholds of one record (all records of one label) from
// the area history of its root pixel's component.
inline void CheckSelection(const GreyImage& seen, const Selection& sel, int nms_method,
                           bool inverted, const std::vector<RLERegion>& out, size_t first,
                           size_t end, Tally* tally, Findings& f) {
  // The caller passes the range from `first` up to but not including `end`, in which all records
  // carry one label, so the first one can speak for the shared levels and root pixel.
  const RLERegion& head = out[first];
  int lo = head.minimum_int;
  int hi = head.maximum_int;
  if (lo < 0 || hi > 255 || lo > hi) return;  // reported by the record checks
  LevelProfile profile = ProfileOf(seen, head.minimum_pos_x);
  std::vector<Threshold> reported;
  for (size_t i = first; i < end; ++i) {
    // Brings the thresholds back to the levels of `seen`. In the inverted pass, reported values
    // 200 and 190 become 55 and 65, which is the increasing order the expected lists are compared
    // in.
    reported.push_back({inverted ? 255 - out[i].threshold : out[i].threshold, -1, out[i].margin});
  }
  std::vector<std::vector<Threshold>> outcomes;
  // Methods 0 and 1 have a single expected list. The others return alternatives computed from the
  // range TopAreaRange gives, and the record passes when it matches one of them.
  switch (nms_method) {
    case 0:
      outcomes.push_back(MarginMaximaThresholds(profile, sel, lo, hi));
      break;
    case 1:
      outcomes.push_back(IsophoteThresholds(profile, sel, lo, hi));
      break;
    case 2:
      outcomes = GrowthRateAlternatives(profile, sel, lo, hi, TopAreaRange(profile, lo, hi));
      break;
    default:
      outcomes = AreaOverlapAlternatives(profile, sel, lo, hi, TopAreaRange(profile, lo, hi));
      break;
  }
  if (tally) {
    tally->selections += 1;
    tally->open += outcomes.size() > 1;
    // Merging is detected by deriving the thresholds again without suppression. A threshold that
    // is missing from that plain list, or has another margin there, came from a merge. The label
    // is counted once, however many of its thresholds were merged.
    if (nms_method == 0 && sel.suppress) {
      Selection plain = sel;
      plain.suppress = false;
      std::vector<Threshold> unmerged = MarginMaximaThresholds(profile, plain, lo, hi);
      for (const Threshold& t : outcomes[0]) {
        bool kept = false;
        for (const Threshold& u : unmerged)
          kept = kept || (u.threshold == t.threshold && u.margin == t.margin);
        if (!kept) {
          tally->merged += 1;
          break;
        }
      }
    }
  }
  bool matched = false;
  for (const auto& expected : outcomes) matched = matched || SameLevelAndMargin(expected, reported);
  if (!matched) {
    std::ostringstream msg;
    msg << "label " << head.label << " (lo=" << lo << " hi=" << hi << "): thresholds "
        << DescribeList(reported) << " (levels as detection sees them), expected";
    for (size_t i = 0; i < outcomes.size(); ++i) {
      msg << (i ? " or " : " ") << DescribeList(outcomes[i]);
    }
    Note(f, msg.str());
  }
  if (nms_method == 0 && !sel.suppress) {
    // Every threshold is the middle of a stable interval whose margin it reports.
    for (const Threshold& t : reported) {
      bool found = false;
      // Tries each start level below `hi`. With integer division, a threshold of 50 with margin 21
      // fits a stable interval starting at 40, since 40 + 21 / 2 is 50.
      for (int start = lo; start < hi && !found; ++start) {
        found =
            MarginAt(profile, sel, start, hi) == t.margin && start + t.margin / 2 == t.threshold;
      }
      if (!found) {
        Note(f, "label " + std::to_string(head.label) + ": threshold " +
                    std::to_string(t.threshold) + " with margin " + std::to_string(t.margin) +
                    " is not the middle of a stable interval of that margin");
      }
    }
  }
}

// The whole output of a pass against the records that region growing,
// followed step by step, gives: which records are reported, in which order,
// with which levels of life, root pixel, parent and thresholds.
inline void CheckGrowth(const GreyImage& seen, const Selection& sel, int nms_method, bool inverted,
                        const std::vector<RLERegion>& out, Findings& f) {
  // GrowRegions yields one record per region with a list of thresholds, while the library reports
  // one record per threshold. The loops below flatten the first form into the second, keeping its
  // order, and a region without thresholds adds nothing.
  std::vector<GrowthRecord> records = GrowRegions(seen, sel, nms_method);
  std::vector<Region> expected;
  for (const GrowthRecord& r : records) {
    for (const Threshold& t : r.thresholds) {
      Region e;
      e.label = r.label;
      // `parent` is an index into `records` and has to be translated into that record's label; a
      // negative index becomes the label -1, meaning no parent.
      e.parent_label = r.parent >= 0 ? records[r.parent].label : -1;
      e.minimum_int = r.lo;
      e.maximum_int = r.hi;
      e.minimum_pos_x = r.root;
      e.threshold = inverted ? 255 - t.threshold : t.threshold;
      e.margin = t.margin;
      expected.push_back(e);
    }
  }
  // Compares just the fields filled in above. Area, border, id and moments are left out because
  // the expected records do not set them.
  auto same = [](const Region& a, const Region& b) {
    return a.label == b.label && a.parent_label == b.parent_label &&
           a.minimum_int == b.minimum_int && a.maximum_int == b.maximum_int &&
           a.minimum_pos_x == b.minimum_pos_x && a.threshold == b.threshold && a.margin == b.margin;
  };
  int differences = 0;
  // Runs to the longer of the two lists, so surplus records on either side show up as "nothing" on
  // the other. It stops after three differences, because one missing record shifts all those
  // behind it and would flood the findings.
  for (size_t i = 0; i < std::max(expected.size(), out.size()) && differences < 3; ++i) {
    bool have_expected = i < expected.size();
    bool have_out = i < out.size();
    if (have_expected && have_out && same(expected[i], out[i])) continue;
    ++differences;
    std::string line = "record " + std::to_string(i) + ": got ";
    line += have_out ? DescribeRecord(seen, out[i]) : "nothing";
    line += ", region growing gives ";
    line += have_expected ? DescribeRecord(seen, expected[i]) : "nothing";
    Note(f, line + " (area and border not compared here)");
  }
  // Reported separately, since the loop above may have stopped long before the end of the lists.
  if (expected.size() != out.size()) {
    Note(f, "region growing gives " + std::to_string(expected.size()) + " records, got " +
                std::to_string(out.size()));
  }
}

// Every check of one pass (one polarity). `seen` is the image as this pass's
// region growing sees it.
inline void CheckPass(const GreyImage& seen, const PeakletParams& params, bool inverted,
                      const std::vector<RLERegion>& rle, const std::vector<BoundaryRegion>& bnd,
                      const std::vector<BoundaryRegion>& ell, const OracleOptions& options,
                      Findings& f) {
  Selection sel = SelectionOf(params, seen, inverted);
  // Everything below reads the three outputs with one index, so unequal lengths end the pass here.
  if (rle.size() != bnd.size() || rle.size() != ell.size()) {
    Note(f, "record counts differ: rle " + std::to_string(rle.size()) + ", boundary " +
                std::to_string(bnd.size()) + ", ellipse " + std::to_string(ell.size()));
    return;
  }
  // This loop ignores the strides: ids and agreement between the outputs are cheap to compare for
  // each record. Ids count from 0 within a pass.
  for (size_t i = 0; i < rle.size(); ++i) {
    if (rle[i].id != static_cast<int>(i)) {
      Note(f, Where("rle", seen, rle[i]) + "id is not " + std::to_string(i));
    }
    if (!SameStatistics(rle[i], bnd[i]) || !SameStatistics(rle[i], ell[i])) {
      Note(f, Where("rle", seen, rle[i]) + "differs from boundary " + DescribeRecord(seen, bnd[i]) +
                  " or ellipse " + DescribeRecord(seen, ell[i]));
    }
  }

  if (options.follow_growth) CheckGrowth(seen, sel, params.nms_method, inverted, rle, f);

  // One slot per record, so indices stay aligned with `rle`. Records skipped by the stride keep an
  // empty set.
  std::vector<PixelSet> sets(rle.size());
  for (size_t i = 0; i < rle.size(); i += options.record_stride) {
    sets[i] = CheckRecordPixels(seen, sel, inverted, params.nms_method, rle[i], bnd[i], ell[i], f);
  }

  // Records of one label: consecutive, with shared fields, thresholds in
  // increasing order of level and nested pixel sets.
  std::map<int, size_t> first_of_label;
  int label_count = 0;
  for (size_t first = 0; first < rle.size();) {
    // Afterwards the records from `first` up to but not including `end` form one group with the
    // same label.
    size_t end = first + 1;
    while (end < rle.size() && rle[end].label == rle[first].label) ++end;
    const RLERegion& head = rle[first];
    // Labels must rise from group to group. A label that turns up again later, after other labels,
    // breaks this and is noted.
    if (head.label < 0 || first_of_label.count(head.label) ||
        (first > 0 && head.label <= rle[first - 1].label)) {
      Note(f, Where("rle", seen, head) + "label repeated, negative or not increasing");
    }
    first_of_label[head.label] = first;
    for (size_t i = first + 1; i < end; ++i) {
      const RLERegion& r = rle[i];
      if (r.minimum_int != head.minimum_int || r.maximum_int != head.maximum_int ||
          r.minimum_pos_x != head.minimum_pos_x || r.parent_label != head.parent_label) {
        Note(f, Where("rle", seen, r) + "differs in its region fields from " +
                    DescribeRecord(seen, head));
      }
      // Converted to levels of `seen` first, because reported thresholds fall in the inverted pass
      // while the levels rise. Two equal levels in a row are not objected to here.
      int previous = inverted ? 255 - rle[i - 1].threshold : rle[i - 1].threshold;
      int current = inverted ? 255 - r.threshold : r.threshold;
      if (current < previous) Note(f, Where("rle", seen, r) + "thresholds out of order");
      // Raising the level can only add pixels to a component, so each region has to contain the
      // one before it.
      if (!ReportedContains(seen, r, rle[i - 1])) {
        Note(f, Where("rle", seen, r) + "does not contain the region at the previous threshold");
      }
    }
    // Counts groups rather than label values, starting with the first: a stride of 4 re-derives
    // groups 0, 4, 8 and so on.
    if (label_count++ % options.selection_stride == 0) {
      CheckSelection(seen, sel, params.nms_method, inverted, rle, first, end, options.tally, f);
    }
    first = end;
  }

  // Parents: present in the output, and their region at the child's death
  // level holds the child.
  for (const auto& [label, index] : first_of_label) {
    // The stride applies to the position of the label's first record. With a stride of 2, a child
    // whose first record is at index 3 is passed over.
    if (index % options.record_stride != 0) continue;
    const RLERegion& child = rle[index];
    if (child.parent_label < -1) Note(f, Where("rle", seen, child) + "parent label below -1");
    if (child.parent_label < 0) continue;
    auto parent = first_of_label.find(child.parent_label);
    if (parent == first_of_label.end()) {
      Note(f, Where("rle", seen, child) + "parent label not in the output");
      continue;
    }
    const RLERegion& p = rle[parent->second];
    // The parent's levels must include the child's last one. A child living from 20 to 60 fits a
    // parent living from 10 to 200, and the parent's component at level 60 must then contain the
    // child's root pixel. The flood fill comes last in the condition, so it runs only when the
    // ranges fit.
    if (p.label == child.label || p.minimum_int > child.maximum_int ||
        p.maximum_int < child.maximum_int ||
        !Component(seen, p.minimum_pos_x, child.maximum_int).Has(child.minimum_pos_x)) {
      Note(f, Where("rle", seen, child) + "parent " + DescribeRecord(seen, p) +
                  " does not hold it at its death level");
    }
  }

  // Regions of different records at one level are disjoint below the level
  // at which either of them merged away.
  std::map<int, std::vector<size_t>> by_level;
  for (size_t i = 0; i < rle.size(); ++i) {
    // Records without a flood fill are left out, as an empty set could not show an overlap.
    if (!sets[i].positions.empty())
      by_level[inverted ? 255 - rle[i].threshold : rle[i].threshold].push_back(i);
  }
  for (const auto& [level, indices] : by_level) {
    for (size_t a = 0; a < indices.size(); ++a) {
      for (size_t b = a + 1; b < indices.size(); ++b) {
        const RLERegion& x = rle[indices[a]];
        const RLERegion& y = rle[indices[b]];
        // From its `maximum_int` on, a region may share its component with the one it merged into,
        // so an overlap there is no error. Records of the same label naturally have the same
        // component at the same level.
        if (x.label == y.label || level >= x.maximum_int || level >= y.maximum_int) continue;
        // One pixel is enough: two components at the same level are either identical or disjoint,
        // so they overlap exactly when x's set holds y's root pixel.
        if (sets[indices[a]].Has(y.minimum_pos_x)) {
          Note(f, Where("rle", seen, x) + "overlaps " + DescribeRecord(seen, y));
        }
      }
    }
  }
}

// Checks both passes of a detection of `channel` (the image before any
// replacement); the second pass's findings are marked as such.
inline void CheckBothPasses(const GreyImage& channel, const PeakletParams& params,
                            const Detection& d, const OracleOptions& dark_options,
                            const OracleOptions& bright_options, Findings& f) {
  GreyImage first = FirstPassImage(channel, params);
  // The complement is taken after any replacement of extrema, so both passes describe the same
  // picture: a pixel of 200 in the first is 55 in the second.
  GreyImage inverted = Complement(first);
  CheckPass(first, params, false, d.rle.first, d.boundary.first, d.ellipse.first, dark_options, f);
  // A separate list lets the second pass's lines be marked before they join `f`, where the limit
  // of twelve lines applies to both passes together.
  Findings inverted_findings;
  CheckPass(inverted, params, true, d.rle.second, d.boundary.second, d.ellipse.second,
            bright_options, inverted_findings);
  for (auto& line : inverted_findings.lines) Note(f, "inverted pass: " + line);
  // Note has already added one for each copied line, so only the dropped ones are added here: of
  // 20 problems, 12 come through Note and 8 through this line.
  f.count += inverted_findings.count - static_cast<int>(inverted_findings.lines.size());
}

}  // namespace oracle

#endif
