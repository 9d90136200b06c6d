// The peaklet tool against the library: for the same decoded image and
// region type the tool writes what the library's own detection and export
// write, and its overlay shows exactly the regions' extended boundaries.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

// What one run of the tool left: exit status, standard output, standard
// error with the detection times masked, and every file of its folder.
struct ToolRun {
  int status = -1;
  std::string out, err;
  std::vector<std::pair<std::string, std::string>> files;
};

std::string MaskedTimes(const std::string& text) {
  std::string out;
  size_t at = 0;
  for (size_t in; (in = text.find(" regions in ", at)) != std::string::npos;) {
    const size_t end = text.find(" s\n", in);
    out += text.substr(at, in - at) + " regions in T";
    at = end == std::string::npos ? text.size() : end;
  }
  return out + text.substr(at);
}

ToolRun RunInFolder(const std::vector<std::string>& args, const std::string& folder) {
  std::string command = ShellQuoted(PEAKLET_TOOL);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  command += " >" + ShellQuoted(folder + "stdout") + " 2>" + ShellQuoted(folder + "stderr");
  const int status = std::system(command.c_str());
  ToolRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(folder + "stdout");
  run.err = MaskedTimes(ReadText(folder + "stderr"));
  for (size_t at; (at = run.err.find(folder)) != std::string::npos;)
    run.err.replace(at, folder.size(), "FOLDER/");
  std::filesystem::remove(folder + "stdout");
  std::filesystem::remove(folder + "stderr");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) run.files.push_back({name, ReadText(folder + name)});
  return run;
}

// Images detected at once write what one image after the other writes: the
// same standard output, summary and complaints in image order, files and
// exit status, for outputs to standard output and to files with overlays,
// and with images that cannot be read among them.
TEST(Tool, JobsWriteWhatOneJobWrites) {
  peaklet_test::TempFolder temp;
  std::vector<std::string> images;
  const std::string sources[] = {kRoofs,
                                 kBox,
                                 PEAKLET_SOURCE_DIR "/tests/data/spots.jpg",
                                 "",
                                 PEAKLET_SOURCE_DIR "/tests/data/roofs1.ppm",
                                 "-",
                                 PEAKLET_SOURCE_DIR "/tests/data/spots.ppm"};
  for (const std::string& source : sources) {
    // Names of their own; one image missing, one no image at all.
    images.push_back(temp.path() + "image" + std::to_string(images.size()) +
                     (source.size() > 1 ? source.substr(source.rfind('.')) : ".png"));
    if (source == "-") std::ofstream(images.back()) << "no image\n";
    if (source.size() > 1) std::ofstream(images.back(), std::ios::binary) << ReadText(source);
  }
  const std::vector<std::vector<std::string>> settings = {
      {"-t", "1,2,3", "-f", "rle"},
      {"-t", "2,1,9", "-f", "gf"},
      {"-t", "4,1", "-f", "aff", "--scale", "2"},
      {"-t", "1,5,6", "-f", "ell", "-o", "{name}-{type}.ell", "--overlay", "{name}.png"},
      {"-t", "14,2", "-f", "boundary", "-o", "{name}-{type}.txt", "--replace-ext"}};
  for (const std::vector<std::string>& setting : settings) {
    std::vector<ToolRun> runs;
    for (const char* jobs : {"1", "3", "0", ""}) {
      peaklet_test::TempFolder folder;
      std::vector<std::string> args;
      for (const std::string& arg : setting)
        args.push_back(arg.find('{') != std::string::npos ? folder.path() + arg : arg);
      if (*jobs) args.insert(args.end(), {"-j", jobs});
      args.insert(args.end(), images.begin(), images.end());
      runs.push_back(RunInFolder(args, folder.path()));
    }
    EXPECT_EQ(runs[0].status, 1) << setting[3];
    EXPECT_NE(runs[0].err.find("cannot read '" + images[3] + "'"), std::string::npos);
    EXPECT_GT(runs[0].out.size() + runs[0].files.size(), 3u) << setting[3];
    for (size_t k = 1; k < runs.size(); ++k) {
      EXPECT_EQ(runs[k].status, runs[0].status) << setting[3] << " run " << k;
      EXPECT_TRUE(runs[k].out == runs[0].out) << setting[3] << " run " << k;
      EXPECT_EQ(runs[k].err, runs[0].err) << setting[3] << " run " << k;
      EXPECT_TRUE(runs[k].files == runs[0].files) << setting[3] << " run " << k;
    }
  }
}

// An output that is another image's input makes the images go one after the
// other: the second image is read only once the first has overwritten it.
TEST(Tool, JobsKeepTheOrderWhenAnOutputIsAnInput) {
  const std::string box = ReadText(kBox);
  std::vector<ToolRun> runs;
  for (const char* jobs : {"1", "4"}) {
    peaklet_test::TempFolder folder;
    std::ofstream(folder.path() + "a.pgm", std::ios::binary) << box;
    std::ofstream(folder.path() + "a1", std::ios::binary) << box;
    // The output of a.pgm is a1, the second image.
    runs.push_back(RunInFolder({"-t", "1", "-f", "rle", "-o", folder.path() + "{name}{type}", "-j",
                                jobs, folder.path() + "a.pgm", folder.path() + "a1"},
                               folder.path()));
    EXPECT_NE(runs.back().err.find("cannot read"), std::string::npos) << jobs;
  }
  EXPECT_EQ(runs[1].status, runs[0].status);
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_TRUE(runs[1].files == runs[0].files);
}

}  // namespace
