// The detection input of the fuzz targets: a small image, a region type and
// any parameter values, read from the fuzzer's bytes.
//
// Layout (missing bytes read as 0; make_corpus.cpp writes seeds):
//   0      width % 65            1      height % 65
//   2      channel count, kChannels[b % 8]
//   3      region type b % 16: 0..13 a row of region_types, 14 and 15 the
//          preprocessing code of byte 4 with the polarity of flag bit 7
//   4      preprocessing code (signed)
//   5      flags: 0 relative, 1 replace_with_ext, 2 no suppression,
//          3 stability method from byte 6, 4 any nms_method (else b % 5),
//          7 inverted (types 14, 15)
//   6      stability method (signed)   7  nms_method (signed when bit 4)
//   8      region_statistics (signed)
//   9..12  min_size, int32 little-endian
//   13..   max_area, min_margin, min_areadiff, export scale: 9 bytes each,
//          a selector (below 16: kSpecial[selector]) and a raw double
//   49..   pixels, repeated to fill the image
// Under nms_method 4 the bytes of unused settings give its parameters: delta
// byte 6 (signed with flag 3, else 1 + b % 20), max_variation the
// min_areadiff value, min_diversity the min_margin value.
#ifndef PEAKLET_FUZZ_DETECT_INPUT_H
#define PEAKLET_FUZZ_DETECT_INPUT_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "peaklet.h"

namespace detect_input {

using namespace peaklet;

const unsigned kChannels[8] = {1, 3, 1, 3, 1, 3, 4, 0};
const double kInf = std::numeric_limits<double>::infinity();
const double kSpecial[16] = {0.01,   1.0,   0.5, 0.0, -1.0, std::nan(""), kInf, -kInf,
                             1e-300, 1e300, 2.0, 0.2, 10.0, 0.999,        1.5,  255.0};

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  uint8_t Byte() { return pos < size ? data[pos++] : (pos++, 0); }
  int32_t Int() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(Byte()) << (8 * k);
    int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
  }
  double Real() {
    uint8_t selector = Byte();
    uint8_t raw[8];
    for (uint8_t& b : raw) b = Byte();
    if (selector < 16) return kSpecial[selector];
    double v;
    std::memcpy(&v, raw, sizeof v);
    return v;
  }
};

struct Case {
  PeakletParams params;
  bool invert = false;
  bool standard = true;  // a combination the library must accept
  double scale = 1;
  unsigned width = 0, height = 0, channels = 1;
  std::vector<unsigned char> pixels;

  PeakletImage view() const { return {width, height, channels, pixels.data()}; }
};

inline Case Parse(const uint8_t* data, size_t size) {
  Reader in{data, size};
  Case c;
  c.width = in.Byte() % 65;
  c.height = in.Byte() % 65;
  c.channels = kChannels[in.Byte() % 8];
  int type = in.Byte() % 16;
  int preprocess = static_cast<int8_t>(in.Byte());
  uint8_t flags = in.Byte();
  int stability = static_cast<int8_t>(in.Byte());
  uint8_t nms = in.Byte();
  int statistics = static_cast<int8_t>(in.Byte());
  PeakletParams& p = c.params;
  p.min_size = in.Int();
  p.max_area = in.Real();
  p.min_margin = in.Real();
  p.min_areadiff = in.Real();
  c.scale = in.Real();
  p.relative = flags & 1;
  p.replace_with_ext = flags & 2;
  p.suppress_multiple_thresholds = !(flags & 4);
  p.nms_method = flags & 16 ? static_cast<int8_t>(nms) : nms % 5;
  if (p.nms_method == 4) {
    p.delta = flags & 8 ? static_cast<int8_t>(stability) : 1 + static_cast<uint8_t>(stability) % 20;
    p.max_variation = p.min_areadiff;
    p.min_diversity = p.min_margin;
  }
  p.region_statistics = statistics;
  if (type < REGION_TYPE_COUNT) {
    const s_region_type& row = region_types[type];
    p.preprocess = c.channels == 1 ? 0 : row.preprocess;
    p.stability_method = row.stability_method;
    c.invert = row.invert == 1;
  } else {
    p.preprocess = preprocess;
    c.invert = flags & 128;
    c.standard = false;
  }
  if (flags & 8) p.stability_method = stability;
  if (c.channels != 1 && c.channels != 3) c.standard = false;
  // Never an empty buffer: a null pointer is no image.
  size_t count = size_t(c.width) * c.height * c.channels;
  c.pixels.assign(count ? count : 1, 0);
  if (in.pos < size)
    for (size_t i = 0; i < count; ++i) c.pixels[i] = data[in.pos + i % (size - in.pos)];
  return c;
}

}  // namespace detect_input

#endif
