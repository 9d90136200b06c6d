// The peaklet tool against the library: for the same decoded image and
// region type the tool writes what the library's own detection and export
// write, and its overlay shows exactly the regions' extended boundaries.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "imageio.h"
#include "peaklet.h"
#include "test_support.h"

namespace {

const std::string kRoofs = PEAKLET_SOURCE_DIR "/data/roofs1.jpg";  // colour
const std::string kBox = PEAKLET_SOURCE_DIR "/data/box.pgm";       // grey

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int RunTool(const std::vector<std::string>& args) {
  std::string command = ShellQuoted(PEAKLET_TOOL);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

imageio::Image Decode(const std::string& path) {
  imageio::Image image;
  std::string error;
  EXPECT_TRUE(imageio::ReadImageFile(path, image, error)) << path << ": " << error;
  return image;
}

// One fresh detection of `type` on `image` through the library's attach path.
struct LibraryRegions {
  std::vector<peaklet::BoundaryRegion> boundary;
  std::vector<peaklet::RLERegion> rle;
};

LibraryRegions Detect(const imageio::Image& image, int type, const std::string& format) {
  const peaklet::s_region_type& row = peaklet::region_types[type - 1];
  peaklet::PeakletParams params;
  params.stability_method = row.stability_method;
  peaklet::PeakletImage input{image.width, image.height, image.channels, image.pixels.data()};
  peaklet::BAry* channel = nullptr;
  peaklet::CPreprocessRGBSeq().preprocess(input, image.channels == 1 ? 0 : row.preprocess, channel);
  peaklet::peakletAttachImage(params, channel);
  if (row.invert) peaklet::peakletInvertImage();
  LibraryRegions regions;
  bool inverted = row.invert == 1;
  if (format == "gf")
    peaklet::peakletBoundaryEllRegions(params, inverted, regions.boundary);
  else if (format == "boundary")
    peaklet::peakletBoundaryRegions(params, inverted, regions.boundary);
  else
    peaklet::peakletRLERegions(params, inverted, regions.rle);
  peaklet::peakletCleanup(false);
  return regions;
}

std::string LibraryText(const imageio::Image& image, int type, const std::string& format,
                        double scale) {
  LibraryRegions regions = Detect(image, type, format);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (format == "gf") peaklet::exportBoundaryVectorGF(out, regions.boundary);
  if (format == "boundary") peaklet::exportBoundaryVector(out, regions.boundary);
  if (format == "rle") peaklet::exportRLEVector(out, regions.rle);
  if (format == "aff") peaklet::exportAffVector(out, regions.rle, scale, 0);
  if (format == "ell") peaklet::exportAffVector(out, regions.rle, scale, 1);
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

struct FormatCase {
  std::string format;
  std::string image;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.format << " " << c.image;
}

class ToolEqualsLibrary : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ToolEqualsLibrary, ForEveryRegionType) {
  const FormatCase& p = GetParam();
  peaklet_test::TempFolder temp;
  const std::string& folder = temp.path();
  ASSERT_EQ(RunTool({"-q", "-t", "1,2,3,4,5,6,7,8,9,10,11,12,13,14", "-f", p.format, "--scale",
                     "1.5", "-o", folder + "{name}-{type}.txt", p.image}),
            0);
  imageio::Image image = Decode(p.image);
  std::string name = p.image.substr(p.image.rfind('/') + 1);
  name.erase(name.rfind('.'));
  for (int type = 1; type <= peaklet::REGION_TYPE_COUNT; ++type) {
    std::string path = folder + name + "-" + std::to_string(type) + ".txt";
    std::string expected = LibraryText(image, type, p.format, 1.5);
    EXPECT_GT(expected.size(), 100u) << "type " << type;
    EXPECT_EQ(ReadText(path), expected) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Tool, ToolEqualsLibrary,
                         ::testing::Values(FormatCase{"gf", kRoofs}, FormatCase{"boundary", kRoofs},
                                           FormatCase{"rle", kRoofs}, FormatCase{"aff", kRoofs},
                                           FormatCase{"ell", kRoofs}, FormatCase{"gf", kBox},
                                           FormatCase{"rle", kBox}, FormatCase{"ell", kBox}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           return info.param.format +
                                  (info.param.image == kBox ? "_grey" : "_colour");
                         });

std::string DetectText(const peaklet::TypeRegions& t, const std::string& format) {
  peaklet_test::StreamCapture capture;
  std::vector<peaklet::BoundaryRegion> boundary = t.boundary;
  std::vector<peaklet::RLERegion> rle = t.rle;
  if (format == "gf") peaklet::exportBoundaryVectorGF(capture.file(), boundary);
  if (format == "boundary") peaklet::exportBoundaryVector(capture.file(), boundary);
  if (format == "rle") peaklet::exportRLEVector(capture.file(), rle);
  return capture.text();
}

// Every bundled photograph, grey and colour: the tool writes for each type
// what one detect() call on the decoded image returns.
TEST(Tool, WritesWhatDetectReturns) {
  std::vector<std::string> photos = {kRoofs, kBox, PEAKLET_SOURCE_DIR "/tests/data/spots.jpg"};
  const std::string shared = PEAKLET_SOURCE_DIR "/../shared/data/images/river1.jpg";
  if (std::ifstream(shared).good()) photos.push_back(shared);
  const std::vector<std::pair<std::string, peaklet::RegionOutput>> formats = {
      {"gf", peaklet::RegionOutput::BoundaryEll},
      {"boundary", peaklet::RegionOutput::Boundary},
      {"rle", peaklet::RegionOutput::RLE}};
  std::vector<int> types;
  for (int type = 1; type <= peaklet::REGION_TYPE_COUNT; ++type) types.push_back(type);
  for (const std::string& photo : photos) {
    const imageio::Image image = Decode(photo);
    peaklet::ImageView view;
    view.data = image.pixels.data();
    view.width = static_cast<int>(image.width);
    view.height = static_cast<int>(image.height);
    view.channels = static_cast<int>(image.channels);
    for (const auto& format : formats) {
      peaklet_test::TempFolder temp;
      ASSERT_EQ(RunTool({"-q", "-t", "1,2,3,4,5,6,7,8,9,10,11,12,13,14", "-f", format.first, "-o",
                         temp.path() + "{type}.txt", photo}),
                0);
      for (const peaklet::TypeRegions& t : peaklet::detect(view, types, {}, format.second))
        EXPECT_EQ(ReadText(temp.path() + std::to_string(t.type) + ".txt"),
                  DetectText(t, format.first))
            << photo << " " << format.first << " type " << t.type;
    }
  }
}

// The overlay of type 2 (cyan) is the image with the in-image points of every
// region's extended boundary painted.
TEST(Tool, OverlayPaintsTheExtendedBoundaries) {
  for (const std::string& source : {kRoofs, kBox}) {
    peaklet_test::TempFolder temp;
    std::string path = temp.path() + "overlay.png";
    ASSERT_EQ(RunTool({"-q", "-t", "2", "-o", "/dev/null", "--overlay", path, source}), 0);
    imageio::Image image = Decode(source);
    imageio::Image expected;
    expected.width = image.width;
    expected.height = image.height;
    expected.channels = 3;
    for (size_t i = 0; i < size_t(image.width) * image.height; ++i)
      for (unsigned s = 0; s < 3; ++s)
        expected.pixels.push_back(image.pixels[i * image.channels + s % image.channels]);
    for (const peaklet::BoundaryRegion& region : Detect(image, 2, "gf").boundary) {
      for (const peaklet::BoundaryPoint& p : region.extboundary) {
        if (p.row < 0 || p.col < 0 || p.row >= int(image.height) || p.col >= int(image.width))
          continue;
        unsigned char* pixel = &expected.pixels[(size_t(p.row) * image.width + p.col) * 3];
        pixel[0] = 0;
        pixel[1] = 255;
        pixel[2] = 255;
      }
    }
    imageio::Image overlay = Decode(path);
    EXPECT_EQ(overlay.width, image.width) << source;
    EXPECT_EQ(overlay.height, image.height) << source;
    EXPECT_EQ(overlay.channels, 3u) << source;
    EXPECT_TRUE(overlay.pixels == expected.pixels) << source;
  }
}

// Run-length formats draw their outlines from the runs; they are the same.
TEST(Tool, OverlayIsTheSameForEveryFormat) {
  peaklet_test::TempFolder temp;
  const std::string& folder = temp.path();
  for (const char* format : {"gf", "rle"})
    ASSERT_EQ(RunTool({"-q", "-t", "1,2,4", "-f", format, "-o", folder + format + "-{type}.txt",
                       "--overlay", folder + format + ".png", kRoofs}),
              0);
  EXPECT_TRUE(Decode(folder + "gf.png").pixels == Decode(folder + "rle.png").pixels);
}

}  // namespace
