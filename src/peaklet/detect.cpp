// The detection of every requested region type of one image: one channel
// conversion per run of consecutive types on the same channel, inverted in
// place between the polarities.
#include "detect.h"

#include <cstring>
#include <string>

#include "preprocess.h"
#include "regionTypes.h"

namespace peaklet {

namespace {

// The channel attached to the detection state.
struct s_attached_channel {
  int code = -1;  // preprocessing code; -1: none attached
  int region_statistics = 0;
  bool inverted = false;
};

void AttachChannel(const ChannelConverter& convert, int code, const PeakletParams& params) {
  if (g_preprocessed_image) peakletCleanup(false);
  BAry* channel = convert(code);
  if (!channel) throw PeakletError("Can't preprocess image.");
  try {
    peakletAttachImage(params, channel);
  } catch (...) {
    DestFramedImage(channel);
    throw;
  }
}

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

TypeRegions DetectType(const ChannelConverter& convert, bool grey, int id,
                       const PeakletParams& params, const DetectSettings& settings,
                       s_attached_channel& attached) {
  const s_region_type& row = region_types[id - 1];
  TypeRegions out;
  out.type = id;
  out.bright = row.invert == 1;
  out.t_begin = get_time();
  PeakletParams p = params;
  p.preprocess = grey ? 0 : row.preprocess;
  p.stability_method = row.stability_method;
  p.region_statistics = row.region_statistics;
  out.fresh_channel =
      p.preprocess != attached.code || p.region_statistics != attached.region_statistics;
  if (out.fresh_channel) {
    attached = s_attached_channel();
    AttachChannel(convert, p.preprocess, p);
    attached.code = p.preprocess;
    attached.region_statistics = p.region_statistics;
  }
  out.inverted_channel = attached.inverted != out.bright;
  if (out.inverted_channel) {
    peakletInvertImage();
    attached.inverted = out.bright;
  }
  if (settings.find_regions) RunDriver(settings.output, p, attached.inverted, out);
  out.seconds = get_time() - out.t_begin;
  out.stats = *peakletStats();
  if (settings.keep_channels) CopyChannel(g_preprocessed_image, out.channel);
  return out;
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
}

}  // namespace

void CheckRegionTypes(const std::vector<int>& types) {
  for (int id : types)
    if (id < 1 || id > REGION_TYPE_COUNT)
      throw PeakletError("Region type " + std::to_string(id) + " is not a type id 1..14.");
}

std::vector<TypeRegions> detectChannels(const ChannelConverter& convert, bool grey,
                                        const std::vector<int>& types, const PeakletParams& params,
                                        const DetectSettings& settings) {
  CheckRegionTypes(types);
  if (g_preprocessed_image)
    throw PeakletError("Preprocessed image already assigned. Missing call to peakletCleanup?");
  std::vector<TypeRegions> results;
  results.reserve(types.size());
  s_attached_channel attached;
  try {
    for (int id : types)
      results.push_back(DetectType(convert, grey, id, params, settings, attached));
  } catch (...) {
    peakletCleanup(false);
    throw;
  }
  peakletCleanup(false);
  return results;
}

std::vector<TypeRegions> detect(const ImageView& image, const std::vector<int>& types,
                                const PeakletParams& params, RegionOutput output) {
  CheckView(image);
  const PeakletImage pixels = {static_cast<unsigned int>(image.width),
                               static_cast<unsigned int>(image.height),
                               static_cast<unsigned int>(image.channels), image.data};
  const bool bgr = image.order == ChannelOrder::BGR;
  const InterleavedLayout layout = {
      image.stride != 0 ? image.stride : static_cast<std::ptrdiff_t>(image.width) * image.channels,
      bgr ? 2u : 0u, bgr ? 0u : 2u};
  DetectSettings settings;
  settings.output = output;
  return detectChannels(
      [&](int code) {
        BAry* channel = nullptr;
        PreprocessInterleaved(pixels, layout, code, channel);
        return channel;
      },
      image.channels == 1, types, params, settings);
}

}  // namespace peaklet
