// The detection of every requested region type of one image: one channel
// conversion per run of consecutive types on the same channel, inverted in
// place between the polarities. The types are the list of passes given to
// the executor (executor.h), which runs them at once or in turn.
#include "detect.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "cancel.h"
#include "executor.h"
#include "pass.h"
#include "preprocess.h"
#include "pyramid.h"
#include "regionTypes.h"
#include "sortPixels.h"
#include "testHooks.h"
#include "threads.h"

namespace peaklet {

namespace {

void RunDriver(RegionOutput output, const PeakletParams& params, bool inverted, TypeRegions& out) {
  switch (output) {
    case RegionOutput::RLE:
      return peakletRLERegions(params, inverted, out.rle);
    case RegionOutput::Boundary:
      return peakletBoundaryRegions(params, inverted, out.boundary);
    case RegionOutput::BoundaryEll:
      return peakletBoundaryEllRegions(params, inverted, out.boundary);
  }
}

void CopyChannel(const BAry* image, std::vector<unsigned char>& out) {
  const int width = image->cols - 2, height = image->rows - 2;
  out.resize(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r)
    std::memcpy(out.data() + static_cast<size_t>(r) * width, image->row_ptr[r], width);
}

PeakletParams TypeParams(const PeakletParams& params, bool grey, int id) {
  const s_region_type& row = region_types[id - 1];
  PeakletParams p = params;
  p.preprocess = grey ? 0 : row.preprocess;
  p.stability_method = row.stability_method;
  p.region_statistics = row.region_statistics;
  return p;
}

bool SameChannel(const PeakletParams& a, const PeakletParams& b) {
  return a.preprocess == b.preprocess && a.region_statistics == b.region_statistics;
}

std::string Bytes(std::ptrdiff_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

void CheckView(const ImageView& image) {
  if (image.width < 0 || image.height < 0)
    throw PeakletError("Image size " + std::to_string(image.width) + " x " +
                       std::to_string(image.height) + " is negative.");
  if (image.channels != 1 && image.channels != 3)
    throw PeakletError("Unsupported number of colour channels!");
  if (!image.data && image.width > 0 && image.height > 0)
    throw PeakletError("Image data pointer is null.");
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(image.width) * image.channels;
  if (image.stride != 0 && image.stride < row)
    throw PeakletError("Row stride of " + Bytes(image.stride) + " is smaller than a row of " +
                       Bytes(row) + ".");
  if (image.mask && image.mask_stride != 0 && image.mask_stride < image.width)
    throw PeakletError("Mask row stride of " + Bytes(image.mask_stride) +
                       " is smaller than a mask row of " + Bytes(image.width) + ".");
  if (image.use_roi) CheckImageRect(image.roi, image.width, image.height);
}

std::string RectText(const ImageRect& r) {
  return "x " + std::to_string(r.x) + ", y " + std::to_string(r.y) + ", " +
         std::to_string(r.width) + " x " + std::to_string(r.height);
}

void MoveRuns(std::vector<RLEItem>& runs, const ImageRect& roi) {
  for (RLEItem& run : runs) {
    run.row += roi.y;
    run.col_first += roi.x;
    run.col_last += roi.x;
  }
}

void MoveRegion(Region& r, bool centroids, const ImageRect& roi, int image_width) {
  const PixelXY root = RootPixel(r, roi.width);
  MoveRootPixel(r, int64_t{root.x} + roi.x, int64_t{root.y} + roi.y, image_width);
  if (centroids) {
    r.cx += roi.x;
    r.cy += roi.y;
  }
}

// Every record's coordinates from the rectangle `roi` into the frame of an
// image `image_width` pixels wide; the centroids too when `centroids`.
void MoveRecords(std::vector<TypeRegions>& types, bool centroids, const ImageRect& roi,
                 int image_width) {
  for (TypeRegions& t : types) {
    for (RLERegion& r : t.rle) {
      MoveRegion(r, centroids, roi, image_width);
      MoveRuns(r.rle, roi);
    }
    for (BoundaryRegion& r : t.boundary) {
      MoveRegion(r, centroids, roi, image_width);
      MoveRuns(r.rle, roi);
      for (BoundaryPoint& p : r.extboundary) {
        p.row += roi.y;
        p.col += roi.x;
      }
    }
  }
}

// `levels` holds the pyramid level of each type (pyramid.h).
typedef std::function<BAry*(int level, int preprocess)> LevelConverter;

// The types as the executor's list of passes: one channel for every run of
// consecutive types on one level and one channel, each type a pass on it.
std::vector<TypeRegions> DetectTypes(const LevelConverter& convert_level,
                                     const std::vector<int>& levels, bool grey,
                                     const std::vector<int>& types, const PeakletParams& params,
                                     const DetectSettings& settings, int threads, double pixels,
                                     const std::vector<const s_pass_mask*>& level_masks = {}) {
  const size_t n = types.size();
  std::vector<TypeRegions> results(n);
  s_job_list list;
  for (size_t i = 0; i < n; ++i) {
    const PeakletParams p = TypeParams(params, grey, types[i]);
    if (i == 0 || levels[i] != levels[i - 1] ||
        !SameChannel(p, TypeParams(params, grey, types[i - 1]))) {
      const int level = levels[i], code = p.preprocess;
      const s_pass_mask* mask = level_masks.empty() ? nullptr : level_masks[level];
      list.channels.push_back(
          {[&convert_level, level, code] { return convert_level(level, code); }, p, mask});
    }
    TypeRegions& out = results[i];
    out.type = types[i];
    out.bright = region_types[types[i] - 1].invert == 1;
    s_job job;
    job.channel = list.channels.size() - 1;
    job.bright = out.bright;
    // Without find_regions a type's pass finds nothing but still counts as
    // one, so that the channels of several types are converted at once:
    // measured faster from four threads on (all 14 types of a 1024 x 768
    // photograph), for a copy of the channel for each later type on it.
    job.pass = [&settings, &out, p] {
      if (settings.find_regions) RunDriver(settings.output, p, out.bright, out);
    };
    if (settings.keep_channels)
      job.keep = [&out] { CopyChannel(g_preprocessed_image, out.channel); };
    list.jobs.push_back(job);
  }
  const s_list_stamps stamps = RunJobs(list, threads, pixels, params);
  for (size_t i = 0; i < n; ++i) {
    const s_job_stamps& st = stamps.jobs[i];
    results[i].t_begin = st.begin;
    results[i].seconds = st.seconds;
    results[i].stats = st.stats;
    results[i].fresh_channel = st.fresh_channel;
    results[i].inverted_channel = st.inverted_channel;
  }
  return results;
}

int ThreadsFor(const DetectSettings& settings) {
  if (InWorkerThread()) return 1;
  return settings.threads > 0 ? settings.threads : getNumThreads();
}

// The levels of every channel of one detection, each made once from the
// level below it when a pass first asks for it; passes get copies.
struct s_pyramids {
  const ChannelConverter& convert;
  std::mutex mutex;
  std::map<int, std::vector<BAry*>> levels;  // by preprocessing code

  explicit s_pyramids(const ChannelConverter& c) : convert(c) {}
  ~s_pyramids() {
    for (auto& code : levels)
      for (BAry* level : code.second) DestFramedImage(level);
  }

  BAry* Level(int level, int code) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<BAry*>& pyramid = levels[code];
    if (pyramid.empty()) {
      BAry* channel = convert(code);
      if (!channel) return nullptr;
      pyramid.push_back(channel);
    }
    while (static_cast<int>(pyramid.size()) <= level) {
      BAry* next = HalveChannel(pyramid.back());
      pyramid.push_back(next);
    }
    return CopyFramedImage(pyramid[level]);
  }
};

template <class Record>
void AppendLevel(std::vector<Record>& out, std::vector<Record>& level, int octave, int width) {
  for (Record& r : level) ScaleToImage(r, octave, width >> octave, width);
  const size_t first = out.size();
  AppendNewRegions(out, level);
  for (size_t i = first; i < out.size(); ++i) out[i].id = static_cast<int>(i);
}

// The types of `per_level` (level after level, the types in order on each)
// merged into one record per type.
std::vector<TypeRegions> MergeLevels(std::vector<TypeRegions>& per_level, size_t types, int width) {
  std::vector<TypeRegions> out(types);
  for (size_t t = 0; t < types; ++t) {
    out[t] = std::move(per_level[t]);
    for (size_t k = 1; k * types + t < per_level.size(); ++k) {
      TypeRegions& level = per_level[k * types + t];
      const int octave = static_cast<int>(k);
      AppendLevel(out[t].rle, level.rle, octave, width);
      AppendLevel(out[t].boundary, level.boundary, octave, width);
      out[t].seconds += level.seconds;
    }
  }
  return out;
}

std::vector<TypeRegions> DetectPyramid(const ChannelConverter& convert, bool grey,
                                       const std::vector<int>& types, const PeakletParams& params,
                                       const DetectSettings& settings, double pixels) {
  s_pyramids pyramids(convert);
  const LevelConverter convert_level = [&](int level, int code) {
    return pyramids.Level(level, code);
  };
  if (types.empty()) return std::vector<TypeRegions>();
  BAry* first = convert_level(0, TypeParams(params, grey, types[0]).preprocess);
  if (!first) throw PeakletError("Can't preprocess image.");
  const int width = first->cols - 2, height = first->rows - 2;
  DestFramedImage(first);
  const int levels = PyramidLevels(width, height, settings.octaves);
  // The caller's mask on level 0, halved with the channel for the others.
  std::vector<s_pass_mask> halved(PassMask() ? levels - 1 : 0);
  std::vector<const s_pass_mask*> level_masks(levels, PassMask());
  for (size_t k = 0; k < halved.size(); ++k) {
    HalveMask(*level_masks[k], halved[k]);
    level_masks[k + 1] = &halved[k];
  }
  std::vector<int> all_types, level_of;
  for (int k = 0; k < levels; ++k)
    for (int id : types) all_types.push_back(id), level_of.push_back(k);
  const int threads = ThreadsFor(settings);
  std::vector<TypeRegions> per_level = DetectTypes(convert_level, level_of, grey, all_types, params,
                                                   settings, threads, pixels, level_masks);
  for (size_t i = types.size(); i < per_level.size(); ++i) per_level[i].channel.clear();
  return MergeLevels(per_level, types.size(), width);
}

std::atomic<bool> g_crop_to_mask{true};

// A masked detection runs on the smallest rectangle holding the mask's
// inside pixels: every pixel outside it is outside the mask, which borders
// the regions as the frame of the rectangle does, so the records are those
// of the whole channel once moved back. A mask with every pixel inside is
// left out. The kept channels are the whole image's, and a conversion alone
// has no work to save.
bool CropsToMask(const DetectSettings& settings) {
  return settings.mask.data && settings.find_regions && !settings.keep_channels &&
         settings.octaves == 1 && g_crop_to_mask.load(std::memory_order_relaxed);
}

void CheckMaskView(const MaskView& m) {
  if (m.width < 0 || m.height < 0 || (m.stride != 0 && m.stride < m.width))
    throw PeakletError("Mask of " + std::to_string(m.width) + " x " + std::to_string(m.height) +
                       " pixels with a row stride of " + Bytes(m.stride) + " is not a mask.");
}

std::ptrdiff_t MaskStride(const MaskView& m) {
  return m.stride != 0 ? m.stride : m.width;
}

// The first nonzero byte of p[0 .. n-1] (n when none is), 32 bytes at a
// time over the zeros.
int FirstNonzero(const unsigned char* p, int n) {
  int k = 0;
  for (; k + 32 <= n; k += 32) {
    uint64_t w[4];
    std::memcpy(w, p + k, sizeof w);
    if (w[0] | w[1] | w[2] | w[3]) break;
  }
  while (k < n && !p[k]) ++k;
  return k;
}

// One past the last nonzero byte of p[0 .. n-1] (0 when none is).
int EndOfNonzero(const unsigned char* p, int n) {
  int k = n;
  for (; k >= 32; k -= 32) {
    uint64_t w[4];
    std::memcpy(w, p + k - 32, sizeof w);
    if (w[0] | w[1] | w[2] | w[3]) break;
  }
  while (k > 0 && !p[k - 1]) --k;
  return k;
}

struct s_bounds {
  int top = INT32_MAX, bottom = -1, left = INT32_MAX, right = -1;  // inclusive
};

const int BOUNDS_ROWS_PER_TASK = 64;

// The smallest rectangle holding every nonzero byte of the mask, its rows
// in blocks on `threads` threads; 0 x 0 at (0, 0) when there is none.
ImageRect MaskBounds(const MaskView& m, int threads) {
  const std::ptrdiff_t stride = MaskStride(m);
  const int blocks = (m.height + BOUNDS_ROWS_PER_TASK - 1) / BOUNDS_ROWS_PER_TASK;
  std::vector<s_bounds> found(blocks);
  ParallelFor(blocks, threads, [&](int b) {
    s_bounds& f = found[b];
    const int end = std::min(m.height, (b + 1) * BOUNDS_ROWS_PER_TASK);
    for (int r = b * BOUNDS_ROWS_PER_TASK; r < end; ++r) {
      const unsigned char* row = m.data + r * stride;
      const int past = EndOfNonzero(row, m.width);
      if (past == 0) continue;
      f.top = std::min(f.top, r);
      f.bottom = r;
      f.right = std::max(f.right, past - 1);
      f.left = FirstNonzero(row, std::min(m.width, f.left));
    }
  });
  s_bounds all;
  for (const s_bounds& f : found) {
    if (f.bottom < 0) continue;
    all.top = std::min(all.top, f.top);
    all.bottom = std::max(all.bottom, f.bottom);
    all.left = std::min(all.left, f.left);
    all.right = std::max(all.right, f.right);
  }
  if (all.bottom < 0) return ImageRect();
  return {all.left, all.top, all.right - all.left + 1, all.bottom - all.top + 1};
}

// Whether a row of n bytes holds a zero, 8 bytes at a time.
bool HasZero(const unsigned char* p, int n) {
  const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t v;
    std::memcpy(&v, p + k, 8);
    if ((v - ones) & ~v & highs) return true;
  }
  for (; k < n; ++k)
    if (!p[k]) return true;
  return false;
}

// Whether every pixel of the mask is inside (the rows in blocks on
// `threads` threads): such a mask detects what no mask does.
bool AllInside(const MaskView& m, int threads) {
  const std::ptrdiff_t stride = MaskStride(m);
  const int blocks = (m.height + BOUNDS_ROWS_PER_TASK - 1) / BOUNDS_ROWS_PER_TASK;
  std::atomic<bool> zero{false};
  ParallelFor(blocks, threads, [&](int b) {
    const int end = std::min(m.height, (b + 1) * BOUNDS_ROWS_PER_TASK);
    for (int r = b * BOUNDS_ROWS_PER_TASK; r < end && !zero.load(std::memory_order_relaxed); ++r)
      if (HasZero(m.data + r * stride, m.width)) zero.store(true, std::memory_order_relaxed);
  });
  return !zero.load();
}

bool Covers(const ImageRect& r, int width, int height) {
  return r.x == 0 && r.y == 0 && r.width == width && r.height == height;
}

MaskView MaskWithin(const MaskView& m, const ImageRect& r) {
  return {m.data + r.y * MaskStride(m) + r.x, r.width, r.height, MaskStride(m)};
}

// Where a masked detection runs: the smallest rectangle of the mask's image
// holding its inside pixels, and the mask within it, none when every pixel
// is inside.
struct s_mask_crop {
  ImageRect bounds;
  MaskView mask;
  bool cropped = false;   // the rectangle is smaller than the image
  long image_pixels = 0;  // the image's pixel count, max_area's base, when cropped; else 0
};

s_mask_crop CropToMask(const MaskView& m, int threads) {
  s_mask_crop crop;
  crop.bounds = MaskBounds(m, threads);
  crop.cropped = !Covers(crop.bounds, m.width, m.height);
  if (crop.cropped) {
    crop.mask = MaskWithin(m, crop.bounds);
    crop.image_pixels = static_cast<long>(m.width) * m.height;
  } else if (!AllInside(m, threads)) {
    crop.mask = m;
  }
  return crop;
}

// The rectangle `r` of a framed channel, framed.
BAry* CropChannel(const BAry* channel, const ImageRect& r) {
  BAry* out = ConsFramedImage(r.width, r.height);
  for (int y = 0; y < r.height; ++y)
    std::memcpy(out->row_ptr[y], channel->row_ptr[r.y + y] + r.x, r.width);
  return out;
}

const size_t MOMENTS_PER_TASK = 256;

// The moments of records[0 .. n-1] from their runs, in tasks of
// MOMENTS_PER_TASK records on `threads` threads.
template <class Record>
void RecomputeMoments(Record* records, size_t n, int threads) {
  const int tasks = static_cast<int>((n + MOMENTS_PER_TASK - 1) / MOMENTS_PER_TASK);
  ParallelFor(tasks, threads, [&](int k) {
    const size_t end = std::min(n, (k + 1) * MOMENTS_PER_TASK);
    for (size_t i = k * MOMENTS_PER_TASK; i < end; ++i) {
      Record& g = records[i];
      RLE2Ellipse(g.rle, g.cx, g.cy, g.sxx, g.sxy, g.syy);
    }
  });
}

// Records detected on the rectangle `r` of a mask's image (`width` pixels
// wide) into the image's frame; the moments are those of the moved runs,
// as a pass on the whole image computes them (a centroid moved by the
// rectangle's offset may differ in its last bit), made on `threads`
// threads.
void MoveFromMaskBounds(std::vector<TypeRegions>& types, RegionOutput output, const ImageRect& r,
                        int width, int threads) {
  MoveRecords(types, false, r, width);
  if (output == RegionOutput::Boundary) return;
  for (TypeRegions& t : types) {
    RecomputeMoments(t.rle.data(), t.rle.size(), threads);
    RecomputeMoments(t.boundary.data(), t.boundary.size(), threads);
  }
}

// detectChannels on channels that are the rectangle of an image of
// `image_pixels` pixels (0: the channels are the image) holding the mask.
std::vector<TypeRegions> DetectWithin(const ChannelConverter& convert, bool grey,
                                      const std::vector<int>& types, const PeakletParams& params,
                                      const DetectSettings& settings, double pixels,
                                      long image_pixels) {
  CheckRegionTypes(types);
  if (settings.octaves < 1)
    throw PeakletError("Octaves " + std::to_string(settings.octaves) +
                       " is not a level count of 1 or more.");
  RequireNothingAttached();
  // A detection inside a cancellable one stays cancellable.
  s_cancel_scope cancel(settings.cancel ? settings.cancel : CancelFlag());
  s_pass_mask framed_mask;
  if (settings.mask.data) {
    const MaskView& m = settings.mask;
    CheckMaskView(m);
    FramePassMask(m.data, MaskStride(m), m.width, m.height, framed_mask, ThreadsFor(settings));
    framed_mask.image_pixels = image_pixels;
  }
  s_pass_mask_scope mask_scope(settings.mask.data ? &framed_mask : nullptr);
  const int threads = ThreadsFor(settings);
  if (settings.octaves > 1) return DetectPyramid(convert, grey, types, params, settings, pixels);
  return DetectTypes([&](int, int code) { return convert(code); },
                     std::vector<int>(types.size(), 0), grey, types, params, settings, threads,
                     pixels);
}

}  // namespace

void SetTestMaskCropping(bool crop) {
  g_crop_to_mask.store(crop);
}

void CheckImageRect(const ImageRect& roi, int width, int height) {
  const bool within = roi.x >= 0 && roi.y >= 0 && roi.width >= 0 && roi.height >= 0 &&
                      roi.x <= width - roi.width && roi.y <= height - roi.height;
  if (!within)
    throw PeakletError("Region of interest (" + RectText(roi) + ") is not within the image of " +
                       std::to_string(width) + " x " + std::to_string(height) + " pixels.");
}

void MoveToImageFrame(std::vector<TypeRegions>& types, RegionOutput output, const ImageRect& roi,
                      int image_width) {
  // Boundary output has no moments: its cx and cy are 0 or the statistics.
  MoveRecords(types, output != RegionOutput::Boundary, roi, image_width);
}

void CheckRegionTypes(const std::vector<int>& types) {
  for (int id : types)
    if (!IsRegionType(id))
      throw PeakletError("Region type " + std::to_string(id) + " is not a type id 1..14.");
}

std::vector<TypeRegions> detectChannels(const ChannelConverter& convert, bool grey,
                                        const std::vector<int>& types, const PeakletParams& params,
                                        const DetectSettings& settings, double pixels) {
  s_worker_pool_scope workers;
  if (!CropsToMask(settings))
    return DetectWithin(convert, grey, types, params, settings, pixels, 0);
  const MaskView& m = settings.mask;
  CheckMaskView(m);
  const s_mask_crop cut = CropToMask(m, ThreadsFor(settings));
  if (!cut.cropped && cut.mask.data)
    return DetectWithin(convert, grey, types, params, settings, pixels, 0);
  const bool whole = !cut.cropped;
  const ImageRect& bounds = cut.bounds;
  DetectSettings within = settings;
  within.mask = cut.mask;
  const ChannelConverter crop = [&](int code) -> BAry* {
    BAry* channel = convert(code);
    if (!channel) return nullptr;
    const int width = channel->cols - 2, height = channel->rows - 2;
    if (width != m.width || height != m.height) {
      DestFramedImage(channel);
      throw PeakletError(MaskSizeMismatch(m.width, m.height, width, height));
    }
    if (whole) return channel;
    BAry* part = nullptr;
    try {
      part = CropChannel(channel, bounds);
    } catch (...) {
      DestFramedImage(channel);
      throw;
    }
    DestFramedImage(channel);
    return part;
  };
  if (whole) return DetectWithin(crop, grey, types, params, within, pixels, 0);
  std::vector<TypeRegions> found =
      DetectWithin(crop, grey, types, params, within,
                   static_cast<double>(bounds.width) * bounds.height, cut.image_pixels);
  MoveFromMaskBounds(found, settings.output, bounds, m.width, ThreadsFor(settings));
  return found;
}

std::vector<TypeRegions> detect(const ImageView& image, const std::vector<int>& types,
                                const PeakletParams& params, RegionOutput output) {
  DetectSettings settings;
  settings.output = output;
  return detect(image, types, params, settings);
}

std::vector<TypeRegions> detect(const ImageView& image, const std::vector<int>& types,
                                const PeakletParams& params, const DetectSettings& settings) {
  CheckView(image);
  s_worker_pool_scope workers;
  const std::ptrdiff_t stride =
      image.stride != 0 ? image.stride : static_cast<std::ptrdiff_t>(image.width) * image.channels;
  const std::ptrdiff_t mask_stride = image.mask_stride != 0 ? image.mask_stride : image.width;
  ImageRect area = {0, 0, image.width, image.height};
  if (image.use_roi) area = image.roi;
  const bool bgr = image.order == ChannelOrder::BGR;
  const InterleavedLayout layout = {stride, bgr ? 2u : 0u, bgr ? 0u : 2u};
  DetectSettings s = settings;
  if (image.mask)
    s.mask = {image.mask + area.y * mask_stride + area.x, area.width, area.height, mask_stride};
  if (s.mask.data) CheckMaskView(s.mask);
  // The mask's rectangle within the area, converted alone.
  s_mask_crop cut;
  cut.bounds = {0, 0, area.width, area.height};
  cut.mask = s.mask;
  if (CropsToMask(s) && s.mask.width == area.width && s.mask.height == area.height)
    cut = CropToMask(s.mask, ThreadsFor(s));
  s.mask = cut.mask;
  const ImageRect& bounds = cut.bounds;
  const bool cropped = cut.cropped;
  const unsigned char* data = image.data;
  if (data)
    data += (area.y + bounds.y) * stride +
            static_cast<std::ptrdiff_t>(area.x + bounds.x) * image.channels;
  const PeakletImage pixels = {static_cast<unsigned int>(bounds.width),
                               static_cast<unsigned int>(bounds.height),
                               static_cast<unsigned int>(image.channels), data};
  std::vector<TypeRegions> found = DetectWithin(
      [&](int code) {
        BAry* channel = nullptr;
        PreprocessInterleaved(pixels, layout, code, channel);
        return channel;
      },
      image.channels == 1, types, params, s, static_cast<double>(bounds.width) * bounds.height,
      cut.image_pixels);
  if (cropped) MoveFromMaskBounds(found, settings.output, bounds, area.width, ThreadsFor(s));
  if (image.use_roi) MoveToImageFrame(found, settings.output, area, image.width);
  return found;
}

}  // namespace peaklet
