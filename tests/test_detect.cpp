// The one-call detection: its records equal those of the region drivers run
// type by type, for any row stride and channel order of the caller's view;
// its refusals; and the polarity it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peaklet.h"
#include "support/records.h"
#include "support/test_support.h"

namespace {

using peaklet_test::AllTypes;

using peaklet::ImageView;
using peaklet::RegionOutput;
using peaklet::TypeRegions;
using peaklet_test::Netpbm;
using peaklet_test::ReadTestImage;
using peaklet_test::ViewOf;

// A grey photograph: the green samples of a colour one.
Netpbm GreenOf(const Netpbm& colour) {
  Netpbm grey = colour;
  grey.channels = 1;
  grey.samples.clear();
  // Starting at 1 and stepping by 3 takes the middle sample of each triple: 10, 20, 30, 40, 50, 60
  // gives 20, 50. The input must have three channels; a grey image would lose two thirds of its
  // pixels while width and height stayed the same.
  for (size_t i = 1; i < colour.samples.size(); i += 3) grey.samples.push_back(colour.samples[i]);
  return grey;
}

// One type's records in the order the driver made them (every field,
// records.h), then sorted as the text export writes them.
template <class Record>
std::string Listing(std::vector<Record> regions,
                    const std::function<void(FILE*, std::vector<Record>&)>& write) {
  // Described before `write` runs, because the exporter gets the vector by non-const reference and
  // may reorder it. Described afterwards, two runs that differ only in record order would give
  // equal listings.
  const std::string order = records::Describe(regions);
  peaklet_test::StreamCapture capture;
  write(capture.file(), regions);
  return order + "\n" + capture.text();
}

// Picks the record list that belongs to `output`: RLE reads `t.rle`, while both boundary forms
// read `t.boundary` and differ only in the exporter. Both sides of a comparison must be listed
// with the same `output`, or an unfilled list is read.
std::string ListingOf(const TypeRegions& t, RegionOutput output) {
  switch (output) {
    case RegionOutput::RLE:
      return Listing<peaklet::RLERegion>(t.rle, [](FILE* f, std::vector<peaklet::RLERegion>& r) {
        peaklet::exportRLEVector(f, r);
      });
    case RegionOutput::Boundary:
      return Listing<peaklet::BoundaryRegion>(t.boundary,
                                              [](FILE* f, std::vector<peaklet::BoundaryRegion>& r) {
                                                peaklet::exportBoundaryVector(f, r);
                                              });
    default:
      return Listing<peaklet::BoundaryRegion>(t.boundary,
                                              [](FILE* f, std::vector<peaklet::BoundaryRegion>& r) {
                                                peaklet::exportBoundaryVectorGF(f, r);
                                              });
  }
}

// The same type through the library's own steps: prepare the type's channel
// of a tight RGB or grey image, invert it for the bright types, run the
// region driver.
TypeRegions ByRegionDriver(const Netpbm& image, int type, RegionOutput output) {
  // Type ids count from 1 and the table from 0, so type 3 reads `region_types[2]`.
  const peaklet::s_region_type& row = peaklet::region_types[type - 1];
  peaklet::PeakletParams params;
  // A grey image has no colour to convert, so the row's own preprocess code applies to colour
  // input only.
  params.preprocess = image.channels == 1 ? 0 : row.preprocess;
  params.stability_method = row.stability_method;
  peaklet::PeakletImage input{static_cast<unsigned>(image.width),
                              static_cast<unsigned>(image.height),
                              static_cast<unsigned>(image.channels), image.samples.data()};
  peaklet::peakletPrepareImage(params, input);
  const bool inverted = row.invert == 1;
  // The inversion works on the image that the prepare step attached, so it has to come after that
  // step and before the driver. The driver gets the same flag, so that it knows which polarity it
  // is growing.
  if (inverted) peaklet::peakletInvertImage();
  TypeRegions t;
  if (output == RegionOutput::RLE)
    peaklet::peakletRLERegions(params, inverted, t.rle);
  else if (output == RegionOutput::Boundary)
    peaklet::peakletBoundaryRegions(params, inverted, t.boundary);
  else
    peaklet::peakletBoundaryEllRegions(params, inverted, t.boundary);
  // Detaches the image prepared above. Left attached, it would make the next detection on this
  // thread throw "Preprocessed image already assigned".
  peaklet::peakletCleanup(false);
  return t;
}

// One input of the comparison. `name` becomes part of a test name, which googletest limits to
// letters, digits and underscores.
struct PhotoCase {
  const char* name;
  const char* file;
  bool green_only;  // detect on the grey image of its green samples
};

class DetectEqualsRegionDrivers
    : public testing::TestWithParam<std::tuple<PhotoCase, RegionOutput>> {};

TEST_P(DetectEqualsRegionDrivers, ForEveryRegionType) {
  const PhotoCase& photo = std::get<0>(GetParam());
  const RegionOutput output = std::get<1>(GetParam());
  Netpbm image = ReadTestImage(photo.file);
  if (photo.green_only) image = GreenOf(image);
  // Results come back in the order of the type list, so `detected[type - 1]` below relies on
  // AllTypes() running upwards from 1. The check of `t.type` would expose another order.
  const std::vector<TypeRegions> detected =
      peaklet::detect(ViewOf(image), AllTypes(), peaklet::PeakletParams(), output);
  // An ASSERT, since the loop indexes `detected` by type and must not run on a shorter vector.
  ASSERT_EQ(detected.size(), AllTypes().size());
  for (int type = 1; type <= peaklet::REGION_TYPE_COUNT; ++type) {
    const TypeRegions& t = detected[type - 1];
    EXPECT_EQ(t.type, type);
    EXPECT_EQ(t.bright, peaklet::region_types[type - 1].invert == 1);
    const std::string expected = ListingOf(ByRegionDriver(image, type, output), output);
    // Two empty listings would also be equal. The minimum length ensures that the drivers found
    // something to compare for this type.
    EXPECT_GT(expected.size(), 50u) << "type " << type;
    EXPECT_EQ(ListingOf(t, output), expected) << photo.file << " type " << type;
  }
  // The calling thread must end with no image attached, otherwise a later detection on it would be
  // refused.
  EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
}

// `green_only` is for three-channel files. box.pgm is already grey, so it is used as it is.
const PhotoCase kPhotos[] = {{"roofs_colour", "roofs1.ppm", false},
                             {"roofs_grey", "roofs1.ppm", true},
                             {"spots_colour", "spots.ppm", false},
                             {"box_grey", "box.pgm", false}};

std::string CaseName(const testing::TestParamInfo<std::tuple<PhotoCase, RegionOutput>>& info) {
  // Indexed by the numeric value of RegionOutput, so the names must stay in the order of the
  // enumerators. The first photo with RLE gives "roofs_colour_rle".
  static const char* const outputs[] = {"rle", "boundary", "boundaryell"};
  return std::string(std::get<0>(info.param).name) + "_" +
         outputs[static_cast<int>(std::get<1>(info.param))];
}

// Four photos times three outputs make twelve tests, each of which runs through the whole type
// list.
INSTANTIATE_TEST_SUITE_P(Photos, DetectEqualsRegionDrivers,
                         testing::Combine(testing::ValuesIn(kPhotos),
                                          testing::Values(RegionOutput::RLE, RegionOutput::Boundary,
                                                          RegionOutput::BoundaryEll)),
                         CaseName);

// The photograph inside a larger buffer: each row starts `pad` pixels in and
// rows are `extra` bytes longer than the image; everything else is noise.
// `bgr` stores each pixel's samples in the opposite order.
std::vector<unsigned char> Embedded(const Netpbm& image, int pad, int extra, bool bgr,
                                    std::ptrdiff_t& stride) {
  const int c = image.channels;
  // In bytes, not pixels. A row of 115 RGB pixels with pad 5 and extra 3 gives (115 + 10) * 3 + 3
  // = 378, against 345 for the tight row.
  stride = static_cast<std::ptrdiff_t>(image.width + 2 * pad) * c + extra;
  // Two rows more than the image, one above and one below, so that a read one row off meets noise
  // instead of leaving the buffer.
  std::vector<unsigned char> buffer(static_cast<size_t>(stride) * (image.height + 2));
  // The product is shifted first and then cut to its low byte: i = 1 gives 7919 >> 3 = 989, stored
  // as 221. Varying values make a read outside the view likely to change the records, which a
  // constant fill could hide.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 7919 >> 3);
  for (int r = 0; r < image.height; ++r) {
    // Image row r lies in buffer row r + 1, after the left padding. For r = 0 this is `stride +
    // pad * c`, the address the test has to put into the view.
    unsigned char* row = buffer.data() + (r + 1) * stride + pad * c;
    const unsigned char* source = image.samples.data() + static_cast<size_t>(r) * image.width * c;
    // Reversal maps sample s to c - 1 - s, so RGB 10, 20, 30 is stored as 30, 20, 10. With one
    // channel it maps 0 to 0 and a grey image is unchanged.
    for (int x = 0; x < image.width; ++x)
      for (int s = 0; s < c; ++s) row[x * c + s] = source[x * c + (bgr ? c - 1 - s : s)];
  }
  return buffer;
}

TEST(Detect, StridedAndBgrViewsEqualATightRgbCopy) {
  for (const char* file : {"roofs1.ppm", "box.pgm"}) {
    const Netpbm image = ReadTestImage(file);
    const std::vector<int> types = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<std::string> expected;
    // The tight view gives the reference once per file; both channel orders are then compared with
    // it.
    for (const TypeRegions& t : peaklet::detect(ViewOf(image), types))
      expected.push_back(ListingOf(t, RegionOutput::RLE));
    for (bool bgr : {false, true}) {
      std::ptrdiff_t stride = 0;
      const int pad = 5;
      std::vector<unsigned char> buffer = Embedded(image, pad, 3, bgr, stride);
      ImageView view = ViewOf(image);
      // Points at the first image pixel, past the top noise row and the left padding, and must use
      // the same `pad` as Embedded. Width, height and channels still come from the tight view;
      // only address, stride and order change.
      view.data = buffer.data() + stride + pad * image.channels;
      view.stride = stride;
      view.order = bgr ? peaklet::ChannelOrder::BGR : peaklet::ChannelOrder::RGB;
      std::vector<TypeRegions> detected = peaklet::detect(view, types);
      ASSERT_EQ(detected.size(), types.size());
      for (size_t k = 0; k < types.size(); ++k)
        EXPECT_EQ(ListingOf(detected[k], RegionOutput::RLE), expected[k])
            << file << (bgr ? " BGR" : " RGB") << " type " << types[k];
    }
  }
}

TEST(Detect, WithSettingsEqualsDetectOnAnyThreadCountAndKeepsTheChannels) {
  const Netpbm image = ReadTestImage("roofs1.ppm");
  // Type 2 stands before type 1 on purpose: results follow the list, so `detected[0]` is the
  // bright type and `detected[1]` the dark one in the channel check below.
  const std::vector<int> types = {2, 1, 5, 12};
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  for (RegionOutput output : {RegionOutput::RLE, RegionOutput::BoundaryEll}) {
    const std::vector<TypeRegions> expected =
        peaklet::detect(ViewOf(image), types, peaklet::PeakletParams(), output);
    for (int threads : {1, 3}) {
      peaklet::DetectSettings settings;
      settings.output = output;
      settings.threads = threads;
      settings.keep_channels = true;
      const std::vector<TypeRegions> detected =
          peaklet::detect(ViewOf(image), types, peaklet::PeakletParams(), settings);
      ASSERT_EQ(detected.size(), types.size());
      for (size_t k = 0; k < types.size(); ++k) {
        EXPECT_EQ(ListingOf(detected[k], output), ListingOf(expected[k], output))
            << threads << " threads, type " << types[k];
        // The kept channel holds one value per pixel, with no frame around it. The check must stop
        // the test here because the next loop reads all `pixels` entries.
        ASSERT_EQ(detected[k].channel.size(), pixels);
      }
      // Both types use the same intensity, so a pixel of 90 for type 1 must be 165 for type 2.
      // This would fail if both results kept the channel in the same state.
      for (size_t i = 0; i < pixels; ++i)  // type 2 on the inverted intensity of type 1
        ASSERT_EQ(detected[0].channel[i], 255 - detected[1].channel[i]) << i;
    }
  }
  // The overload taking DetectSettings has to refuse a bad view too. Only the exception type is
  // checked here; the exact texts are checked in DetectRefuses.
  ImageView two_channels = ViewOf(image);
  two_channels.channels = 2;
  EXPECT_THROW(
      peaklet::detect(two_channels, types, peaklet::PeakletParams(), peaklet::DetectSettings()),
      peaklet::PeakletError);
}

// A disc of radius 12 in value `inside` on a 64 x 64 background of value
// `outside`.
Netpbm Disc(unsigned char inside, unsigned char outside) {
  Netpbm image;
  image.width = image.height = 64;
  image.channels = 1;
  // The centre 31.5 lies between pixels 31 and 32, which makes the disc symmetric. In row 31,
  // column 20 gives 0.25 + 132.25 = 132.5 and is inside, while column 19 gives 156.5, above 144,
  // and is outside.
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c)
      image.samples.push_back((r - 31.5) * (r - 31.5) + (c - 31.5) * (c - 31.5) <= 144 ? inside
                                                                                       : outside);
  return image;
}

// With 1 inside and 0 outside, the sum of the samples is the pixel count. Counting the drawn disc
// gives the exact area, which pi * 144, about 452.4, only approximates.
int DiscPixels() {
  int n = 0;
  for (unsigned char v : Disc(1, 0).samples) n += v;
  return n;
}

// The disc is the only region: one record of its exact area and centre.
void ExpectOnlyTheDisc(const TypeRegions& t) {
  // Ends this helper before `rle[0]` is read from an empty list.
  ASSERT_EQ(t.rle.size(), 1u) << "type " << t.type;
  EXPECT_EQ(t.rle[0].area, DiscPixels());
  // The disc's zero-based column and row indices average 31.5. The expected 32.0 is half a pixel
  // more, so a record places the centre of pixel k at k + 0.5.
  EXPECT_DOUBLE_EQ(t.rle[0].cx, 32.0);
  EXPECT_DOUBLE_EQ(t.rle[0].cy, 32.0);
}

TEST(Detect, ADarkDiscIsFoundByType1AndALightDiscByType2) {
  peaklet::PeakletParams params;
  // The disc covers about 11 percent of the image and the background about 89. A limit of one half
  // lets the disc through and keeps the background out, which would otherwise be a candidate for
  // the opposite polarity.
  params.max_area = 0.5;
  // The temporary image lives until the end of this full expression, so the view into its samples
  // stays valid for the whole call.
  const std::vector<TypeRegions> dark = peaklet::detect(ViewOf(Disc(40, 200)), {1, 2}, params);
  ExpectOnlyTheDisc(dark[0]);
  EXPECT_FALSE(dark[0].bright);
  EXPECT_TRUE(dark[1].rle.empty());
  const std::vector<TypeRegions> light = peaklet::detect(ViewOf(Disc(200, 40)), {1, 2}, params);
  EXPECT_TRUE(light[0].rle.empty());
  ExpectOnlyTheDisc(light[1]);
  EXPECT_TRUE(light[1].bright);
  // The threshold of the bright type is on the image's scale: between the
  // background and the disc, while the extremal levels stay inverted.
  const peaklet::RLERegion& r = light[1].rle[0];
  EXPECT_GE(r.threshold, 40);
  EXPECT_LT(r.threshold, 200);
  // The disc's value 200 becomes 55 on the inverted channel, and `minimum_int` stays on that
  // scale. Code that combines it with `threshold` has to convert one of them first.
  EXPECT_EQ(r.minimum_int, 255 - 200);
}

TEST(Detect, ConsecutiveTypesOnOneChannelShareItsConversion) {
  const Netpbm image = ReadTestImage("spots.ppm");
  peaklet::DetectSettings settings;
  settings.keep_channels = true;
  std::atomic<int> conversions{0};  // the types may be detected on several threads
  const peaklet::PeakletImage input{static_cast<unsigned>(image.width),
                                    static_cast<unsigned>(image.height), 3u, image.samples.data()};
  // The converter is called with a channel code and counts its calls, which shows when a channel
  // was reused. The `false` after it says that the image is not grey.
  const std::vector<TypeRegions> detected = peaklet::detectChannels(
      [&](int code) {
        ++conversions;
        peaklet::BAry* channel = nullptr;
        peaklet::CPreprocessRGBSeq().preprocess(input, code, channel);
        return channel;
      },
      false, {2, 1, 9, 3, 2}, peaklet::PeakletParams(), settings);
  EXPECT_EQ(conversions, 3);  // intensity for 2, 1 and 9; red-blue; intensity again
  // Three entries are true, matching the three conversions. Sharing reaches only to the neighbour
  // in the list: the last type 2 needs intensity again, but type 3 has replaced it in between.
  const bool fresh[] = {true, false, false, true, true};
  // Tells whether the channel was inverted for this type, not whether it ends up inverted. Type 1
  // follows type 2 on the shared channel and inverts it back, so its flag is true although its
  // channel is the plain intensity; type 9 then uses it unchanged.
  const bool inverted[] = {true, true, false, false, true};
  // Intensity is the mean of the three samples, rounded down: 10, 20, 31 gives 61 / 3 = 20. The
  // sum is computed as int and cannot overflow a byte.
  std::vector<unsigned char> intensity;
  for (size_t i = 0; i < image.samples.size(); i += 3)
    intensity.push_back(static_cast<unsigned char>(
        (image.samples[i] + image.samples[i + 1] + image.samples[i + 2]) / 3));
  for (size_t k = 0; k < detected.size(); ++k) {
    EXPECT_EQ(detected[k].fresh_channel, fresh[k]) << k;
    EXPECT_EQ(detected[k].inverted_channel, inverted[k]) << k;
    ASSERT_EQ(detected[k].channel.size(), intensity.size()) << k;
  }
  for (size_t i = 0; i < intensity.size(); ++i) {
    ASSERT_EQ(detected[0].channel[i], 255 - intensity[i]) << i;
    ASSERT_EQ(detected[1].channel[i], intensity[i]) << i;
  }
}

// `spoil` changes one thing in an otherwise valid request, and `message` is the full text expected
// from the exception.
struct Refusal {
  const char* name;
  std::function<void(ImageView&, std::vector<int>&)> spoil;
  const char* message;
};

// googletest finds this function by argument-dependent lookup and uses it to print the parameter;
// otherwise it would dump the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* out) {
  *out << r.name;
}

class DetectRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(DetectRefuses, WithAReasonAndNothingAttached) {
  const Netpbm image = ReadTestImage("spots.ppm");
  ImageView view = ViewOf(image);
  std::vector<int> types = {1, 2};
  // View and types are valid up to this call, so the refusal can only come from the change made
  // here.
  GetParam().spoil(view, types);
  try {
    peaklet::detect(view, types);
    // Reached when detect() returns normally. An exception of another type is not caught below and
    // fails the test as well.
    ADD_FAILURE() << "not refused";
  } catch (const peaklet::PeakletError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
}

// The numbers in the messages follow from spots.ppm, which is 115 x 124 in RGB: a row has 115 * 3
// = 345 bytes, and one byte less gives the refused stride of 344.
INSTANTIATE_TEST_SUITE_P(
    Views, DetectRefuses,
    testing::Values(
        Refusal{"null_data", [](ImageView& v, std::vector<int>&) { v.data = nullptr; },
                "Image data pointer is null."},
        Refusal{"two_channels", [](ImageView& v, std::vector<int>&) { v.channels = 2; },
                "Unsupported number of colour channels!"},
        Refusal{"four_channels", [](ImageView& v, std::vector<int>&) { v.channels = 4; },
                "Unsupported number of colour channels!"},
        Refusal{"stride_short_of_a_row",
                [](ImageView& v, std::vector<int>&) { v.stride = v.width * 3 - 1; },
                "Row stride of 344 bytes is smaller than a row of 345 bytes."},
        Refusal{"negative_stride", [](ImageView& v, std::vector<int>&) { v.stride = -345; },
                "Row stride of -345 bytes is smaller than a row of 345 bytes."},
        Refusal{"negative_width", [](ImageView& v, std::vector<int>&) { v.width = -1; },
                "Image size -1 x 124 is negative."},
        Refusal{"negative_height", [](ImageView& v, std::vector<int>&) { v.height = -124; },
                "Image size 115 x -124 is negative."},
        Refusal{"type_0",
                [](ImageView&, std::vector<int>& t) {
                  // The valid type 1 comes first, so the refusal must not depend on the bad id
                  // leading the list.
                  t = {1, 0};
                },
                "Region type 0 is not a type id 1..14."},
        Refusal{"type_15", [](ImageView&, std::vector<int>& t) { t = {15}; },
                "Region type 15 is not a type id 1..14."}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(Detect, LeavesTheCallersAttachedImageAlone) {
  const peaklet_test::GreyImage grey = peaklet_test::Grey(2, 1, {10, 20});
  peaklet_test::Attached attached(grey, peaklet::PeakletParams());
  peaklet::BAry* before = peaklet::g_preprocessed_image;
  const Netpbm image = ReadTestImage("spots.ppm");
  EXPECT_THROW(peaklet::detect(ViewOf(image)), peaklet::PeakletError);
  EXPECT_EQ(peaklet::g_preprocessed_image, before);
  // The pointer check alone would miss a change made in place: an inversion would keep the address
  // but turn this 20 into 235.
  EXPECT_EQ(before->row_ptr[0][1], 20);
}

TEST(Detect, EmptyImagesHaveNoRegions) {
  // No data pointer is set: a view without pixels needs none and is not refused, even with a
  // height of 5.
  ImageView view;
  view.width = 0;
  view.height = 5;
  const std::vector<TypeRegions> detected = peaklet::detect(view, {1, 2});
  // An empty image still yields one entry per requested type, so callers can index the result by
  // position in their list.
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_TRUE(detected[0].rle.empty());
  EXPECT_TRUE(detected[1].rle.empty());
  EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
}

// A record found in a region of interest moves to the same root pixel of the
// image, computed here from the two frames' row lengths; a root whose index
// in the image does not fit an int is refused instead of wrapping.
TEST(RegionOfInterest, RootPixelsMoveIntoTheImageFrame) {
  struct Case {
    peaklet::ImageRect roi;
    int image_width;
    int x, y;  // the root in the rectangle
  } cases[] = {{{0, 0, 5, 4}, 5, 0, 0},  {{3, 2, 5, 4}, 9, 4, 3},
               {{7, 11, 1, 1}, 8, 0, 0}, {{100, 3, 20, 30}, 400, 19, 0},
               {{0, 9, 7, 2}, 7, 6, 1},  {{40000, 20000, 9, 9}, 50000, 8, 8}};
  for (const Case& c : cases) {
    std::vector<TypeRegions> types(1);
    types[0].rle.resize(1);
    types[0].boundary.resize(1);
    // One record of each kind, seen through their common base. Both are expected to move although
    // the call below names RLE as the output.
    peaklet::Region* records[] = {&types[0].rle[0], &types[0].boundary[0]};
    for (peaklet::Region* r : records) {
      // Positions are flat indices into an image with a one-pixel frame: rows are width + 2 long
      // and pixel (0, 0) lies at row 1, column 1. Root (4, 3) in a rectangle 5 wide gives 4 * 7 +
      // 5 = 33.
      r->minimum_pos_x = (c.y + 1) * (c.roi.width + 2) + c.x + 1;
      r->minimum_pos_y = 0;
    }
    peaklet::MoveToImageFrame(types, RegionOutput::RLE, c.roi, c.image_width);
    // The same root in the image: with the rectangle at (3, 2) in a width of 9, (3 + 2 + 1) * 11 +
    // 4 + 3 + 1 = 74. The 64-bit start keeps the expected value from wrapping, whatever the case
    // sizes.
    const int64_t want = (int64_t{c.y} + c.roi.y + 1) * (c.image_width + 2) + c.x + c.roi.x + 1;
    for (peaklet::Region* r : records) {
      EXPECT_EQ(r->minimum_pos_x, want) << c.image_width;
      EXPECT_EQ(r->minimum_pos_y, 0);
    }
  }
  std::vector<TypeRegions> types(1);
  types[0].rle.resize(1);
  types[0].rle[0].minimum_pos_x = 2 * 10 + 3;  // (2, 1) of a rectangle 8 wide
  // The root moves to image row 2, so its index exceeds 3 * (2^30 + 2) = 3221225478, beyond the
  // int limit of 2147483647. The x in the message is width - 8 + 2 = 1073741818.
  const int width = 1 << 30;
  try {
    peaklet::MoveToImageFrame(types, RegionOutput::RLE, {width - 8, 1, 8, 2}, width);
    ADD_FAILURE() << "the root pixel's index wrapped to " << types[0].rle[0].minimum_pos_x;
  } catch (const peaklet::PeakletError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The root pixel (1073741818, 2) of a region has no index in "
              "an image 1073741824 pixels wide.");
  }
}

// With an image attached on the calling thread every detection is refused
// before it converts a channel, whatever its levels, mask or types, and the
// attached image stays as it was.
TEST(Detect, AnAttachedImageIsRefusedBeforeAnyConversion) {
  const peaklet_test::GreyImage grey = peaklet_test::Grey(2, 1, {10, 20});
  peaklet_test::Attached attached(grey, peaklet::PeakletParams());
  peaklet::BAry* before = peaklet::g_preprocessed_image;
  const int width = 40, height = 36;
  // Non-zero everywhere except for one pixel, so the masked runs carry a mask that really differs
  // from a full one.
  std::vector<unsigned char> inside(static_cast<size_t>(width) * height, 1);
  inside[5] = 0;
  // Eight combinations in all. The empty type list belongs to them: even a call with nothing to
  // detect must be refused.
  for (int octaves : {1, 3})
    for (bool masked : {false, true})
      for (const std::vector<int>& types : {std::vector<int>{}, std::vector<int>{1, 2, 3}}) {
        int conversions = 0;
        const peaklet::ChannelConverter convert = [&](int) {
          ++conversions;
          // Returns a valid framed image, so a premature conversion would show up in the counter
          // instead of failing as an unusable channel.
          return peaklet::ConsFramedImage(width, height);
        };
        peaklet::DetectSettings settings;
        settings.octaves = octaves;
        // Attachment belongs to a thread, so a worker would not see the caller's image. The
        // refusal therefore has to be decided on the calling thread.
        settings.threads = 3;
        // The last value is the mask's row stride, equal to the width because the rows are stored
        // without gaps.
        if (masked) settings.mask = {inside.data(), width, height, width};
        const std::string label = std::to_string(octaves) + " octaves, mask " +
                                  std::to_string(masked) + ", " + std::to_string(types.size()) +
                                  " types";
        try {
          peaklet::detectChannels(convert, true, types, peaklet::PeakletParams(), settings);
          ADD_FAILURE() << "not refused: " << label;
        } catch (const peaklet::PeakletError& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Preprocessed image already assigned. Missing call to peakletCleanup?")
              << label;
        }
        EXPECT_EQ(conversions, 0) << label;
        EXPECT_EQ(peaklet::g_preprocessed_image, before) << label;
      }
  EXPECT_EQ(before->row_ptr[0][1], 20);
}

}  // namespace
