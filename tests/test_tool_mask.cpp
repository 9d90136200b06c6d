// The tool's --mask (one mask, or one per image with {name}) and --roi: what
// it writes is what detect() returns for the masked view or the rectangle,
// and bad masks and rectangles are refused with the reason.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imageio.h"
#include "peaklet/peaklet.h"
#include "test_support.h"

namespace {

// The masks below are built for these two pictures, one colour and one grey, so both channel
// counts go through the tool and the library.
const std::string kRoofs = PEAKLET_SOURCE_DIR "/data/roofs1.jpg";  // colour
const std::string kBox = PEAKLET_SOURCE_DIR "/data/box.pgm";       // grey

// Inside single quotes the shell expands nothing, so spaces and braces such as {name} reach the
// tool unchanged. A quote in the text closes the string, adds an escaped quote and reopens it: a'b
// becomes 'a'\''b'.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the tool; its standard error goes to `err`.
int RunTool(const std::vector<std::string>& args, const std::string& err) {
  std::string command = ShellQuoted(PEAKLET_TOOL);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  command += " 2>" + ShellQuoted(err);
  // std::system returns a wait status, not the exit code. A tool ended by a signal gives -1, which
  // equals none of the statuses the tests expect.
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// caller's comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure the
// returned image is empty.
imageio::Image Decode(const std::string& path) {
  imageio::Image image;
  std::string error;
  EXPECT_TRUE(imageio::ReadImageFile(path, image, error)) << path << ": " << error;
  return image;
}

// A disc of radius r around (cx, cy) with a stripe cut out.
std::vector<unsigned char> Disc(unsigned width, unsigned height, double cx, double cy, double r) {
  // Columns are taken in groups of seven and every fifth group is 0, so columns 70 to 76 and 105
  // to 111 are cut from the disc around x = 120. A row then crosses several mask edges.
  std::vector<unsigned char> mask;
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x)
      mask.push_back(std::hypot(x - cx, y - cy) <= r && (x / 7) % 5 != 0 ? 255 : 0);
  return mask;
}

// Three channels switch the header to P6, which is how the colour mask of the refusal test is
// made.
void WritePGM(const std::string& path, unsigned width, unsigned height,
              const std::vector<unsigned char>& pixels, int channels = 1) {
  std::ofstream out(path, std::ios::binary);
  out << (channels == 1 ? "P5\n" : "P6\n") << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels.data()),
            static_cast<std::streamsize>(pixels.size()));
}

// Gives the text the library's own exporter writes, so a tool file can be compared with it byte
// for byte. The export runs on a copy of the regions.
std::string RLEText(const peaklet::TypeRegions& t) {
  peaklet_test::StreamCapture capture;
  std::vector<peaklet::RLERegion> rle = t.rle;
  peaklet::exportRLEVector(capture.file(), rle);
  return capture.text();
}

// Computes the expected result directly, without the tool. A null mask or roi means none. The view
// only points at the pixels and the mask, so both must live until detect() returns.
std::vector<peaklet::TypeRegions> Library(const imageio::Image& image, const unsigned char* mask,
                                          const peaklet::ImageRect* roi) {
  peaklet::ImageView view;
  view.data = image.pixels.data();
  view.width = static_cast<int>(image.width);
  view.height = static_cast<int>(image.height);
  view.channels = static_cast<int>(image.channels);
  view.mask = mask;
  if (roi) {
    view.use_roi = true;
    view.roi = *roi;
  }
  return peaklet::detect(view, {1, 2}, {}, peaklet::RegionOutput::RLE);
}

// One mask per image through {name}; every type's file is the library's.
TEST(ToolMask, WritesWhatDetectReturnsForEachImagesMask) {
  peaklet_test::TempFolder temp;
  const imageio::Image box = Decode(kBox), roofs = Decode(kRoofs);
  const std::vector<unsigned char> box_mask = Disc(box.width, box.height, 120, 90, 80);
  const std::vector<unsigned char> roofs_mask = Disc(roofs.width, roofs.height, 300, 200, 150);
  // The part before "-mask" must equal the image's file name without extension, since that is what
  // {name} has to yield.
  WritePGM(temp.path() + "box-mask.pgm", box.width, box.height, box_mask);
  WritePGM(temp.path() + "roofs1-mask.pgm", roofs.width, roofs.height, roofs_mask);
  // ASSERT, because without a successful run there are no files to compare below.
  ASSERT_EQ(RunTool({"-q", "-f", "rle", "--mask", temp.path() + "{name}-mask.pgm", "-o",
                     temp.path() + "{name}-{type}.txt", kBox, kRoofs},
                    temp.path() + "err"),
            0)
      << ReadText(temp.path() + "err");
  struct Case {
    const char* name;
    const imageio::Image* image;
    const std::vector<unsigned char>* mask;
  };
  for (const Case& c : {Case{"box", &box, &box_mask}, Case{"roofs1", &roofs, &roofs_mask}}) {
    const std::vector<peaklet::TypeRegions> masked = Library(*c.image, c.mask->data(), nullptr);
    // Both calls ask for the same types, so index i pairs the same type. The unmasked result must
    // differ from the file, or a tool that ignored the mask would go unnoticed.
    const std::vector<peaklet::TypeRegions> plain = Library(*c.image, nullptr, nullptr);
    for (size_t i = 0; i < masked.size(); ++i) {
      const std::string text =
          ReadText(temp.path() + c.name + "-" + std::to_string(masked[i].type) + ".txt");
      EXPECT_EQ(text, RLEText(masked[i])) << c.name << " type " << masked[i].type;
      EXPECT_NE(text, RLEText(plain[i])) << c.name << ": the mask changed nothing";
      // Guards against a comparison of two nearly empty results, which would prove little.
      EXPECT_GT(masked[i].rle.size(), 5u) << c.name;
    }
  }
}

TEST(ToolMask, RoiWritesTheRectanglesRegionsInTheImagesFrame) {
  peaklet_test::TempFolder temp;
  const imageio::Image roofs = Decode(kRoofs);
  // x, y, width, height: columns 40 to 339 and rows 30 to 229 of the image.
  const peaklet::ImageRect roi = {40, 30, 300, 200};
  ASSERT_EQ(RunTool({"-q", "-f", "rle", "--roi", "40,30,300,200", "-o", temp.path() + "{type}.txt",
                     kRoofs},
                    temp.path() + "err"),
            0)
      << ReadText(temp.path() + "err");
  for (const peaklet::TypeRegions& t : Library(roofs, nullptr, &roi)) {
    EXPECT_EQ(ReadText(temp.path() + std::to_string(t.type) + ".txt"), RLEText(t));
    EXPECT_GT(t.rle.size(), 5u);
    for (const peaklet::RLERegion& r : t.rle)
      for (const peaklet::RLEItem& run : r.rle) {
        // The bounds are those of the whole image's frame; coordinates counted from the
        // rectangle's own corner would start at 0 and fall below them. col_last is the last column
        // of the run itself, hence the strict comparison.
        EXPECT_GE(run.row, roi.y);
        EXPECT_LT(run.row, roi.y + roi.height);
        EXPECT_GE(run.col_first, roi.x);
        EXPECT_LT(run.col_last, roi.x + roi.width);
      }
  }
}

TEST(ToolMask, BadMasksAndRectanglesAreRefused) {
  peaklet_test::TempFolder temp;
  const imageio::Image box = Decode(kBox);
  WritePGM(temp.path() + "small.pgm", 10, 10, std::vector<unsigned char>(100, 1));
  // The same size as the image, so that only the three channels can be the reason for the refusal.
  WritePGM(temp.path() + "colour.ppm", box.width, box.height,
           std::vector<unsigned char>(box.width * box.height * 3, 1), 3);
  const std::string size = std::to_string(box.width) + " x " + std::to_string(box.height);
  // One bad option with the exit status and a part of the message it must produce. In the table,
  // status 2 goes with arguments that are malformed in themselves, status 1 with those refused
  // because of a file or the image's size.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"--mask", temp.path() + "small.pgm"}, 1, "is 10 x 10 pixels, the image " + size},
      {{"--mask", temp.path() + "colour.ppm"}, 1, "is a colour image; a mask is a grey image"},
      {{"--mask", temp.path() + "none.pgm"}, 1, "cannot read the mask"},
      {{"--mask", temp.path() + "{type}.pgm"}, 2, "--mask: unknown placeholder {type}"},
      {{"--roi", "1,2,3"}, 2, "--roi needs X,Y,W,H (four whole numbers >= 0), not '1,2,3'"},
      {{"--roi", "1,2,3,-4"}, 2, "--roi needs X,Y,W,H"},
      {{"--roi", "0,0,1000,10"},
       1,
       "Region of interest (x 0, y 0, 1000 x 10) is not within the image of " + size + " pixels."},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"-q", "-o", temp.path() + "out-{type}.txt"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back(kBox);
    EXPECT_EQ(RunTool(args, temp.path() + "err"), r.status) << r.args[1];
    const std::string err = ReadText(temp.path() + "err");
    // A substring search, since the tool may print more around the reason, such as a path. Each
    // run truncates the error file, so no earlier message can match.
    EXPECT_NE(err.find(r.message), std::string::npos) << r.args[1] << ": " << err;
  }
}

}  // namespace
