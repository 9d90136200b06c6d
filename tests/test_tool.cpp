// The peaklet tool against the library: for the same decoded image and
// region type the tool writes what the library's own detection and export
// write, and its overlay shows exactly the regions' extended boundaries; its
// oxford and json outputs against geometry computed here from the pixels.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "imageio.h"
#include "jsonout.h"
#include "overlay.h"
#include "peaklet.h"
#include "process.h"
#include "support/records.h"
#include "support/test_support.h"

namespace {

const std::string kRoofs = PEAKLET_SOURCE_DIR "/data/roofs1.jpg";  // colour
const std::string kBox = PEAKLET_SOURCE_DIR "/data/box.pgm";       // grey

// Wraps the text in single quotes, inside which the shell expands nothing. A single quote closes
// the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the tool through the shell and returns its exit status, or -1 when the command did not exit
// normally, a value that no test expects.
int RunTool(const std::vector<std::string>& args) {
  std::string command = ShellQuoted(PEAKLET_TOOL);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the bytes unchanged. A file that cannot be opened reads as empty text, so a caller that
// compares two texts also needs to know that the expected one is not empty.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failed read is recorded as a test failure but does not stop the test, which goes on with the
// image as ReadImageFile left it.
imageio::Image Decode(const std::string& path) {
  imageio::Image image;
  std::string error;
  EXPECT_TRUE(imageio::ReadImageFile(path, image, error)) << path << ": " << error;
  return image;
}

// One fresh detection of `type` on `image` through the library's attach path.
struct LibraryRegions {
  // Detect fills one of the two, chosen by the format: boundary for gf and boundary, rle for the
  // run-length, aff and ell formats.
  std::vector<peaklet::BoundaryRegion> boundary;
  std::vector<peaklet::RLERegion> rle;
};

// Repeats the steps of a detection by hand: preprocess, attach, invert if the type asks for it,
// extract, clean up. The steps share state inside the library, since peakletInvertImage takes no
// argument and works on what was attached, so their order matters and two calls must not overlap.
// Types count from 1, hence the index type - 1.
LibraryRegions Detect(const imageio::Image& image, int type, const std::string& format) {
  const peaklet::s_region_type& row = peaklet::region_types[type - 1];
  peaklet::PeakletParams params;
  params.stability_method = row.stability_method;
  peaklet::PeakletImage input{image.width, image.height, image.channels, image.pixels.data()};
  peaklet::BAry* channel = nullptr;
  // A grey image gets preprocess 0 whatever the type's row says, because it has one channel and no
  // colours to combine.
  peaklet::CPreprocessRGBSeq().preprocess(input, image.channels == 1 ? 0 : row.preprocess, channel);
  peaklet::peakletAttachImage(params, channel);
  // Inverting has to come after attaching and before extraction, and the extraction is told of it
  // through inverted.
  if (row.invert) peaklet::peakletInvertImage();
  LibraryRegions regions;
  bool inverted = row.invert == 1;
  if (format == "gf")
    peaklet::peakletBoundaryEllRegions(params, inverted, regions.boundary);
  else if (format == "boundary")
    peaklet::peakletBoundaryRegions(params, inverted, regions.boundary);
  else
    peaklet::peakletRLERegions(params, inverted, regions.rle);
  // Ends this detection before the next one attaches its image; the regions are already in vectors
  // of their own.
  peaklet::peakletCleanup(false);
  return regions;
}

std::string LibraryText(const imageio::Image& image, int type, const std::string& format,
                        double scale) {
  // aff and ell share the run-length regions and differ only in the exporter's last argument. A
  // format that is none of the five gives empty text.
  LibraryRegions regions = Detect(image, type, format);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (format == "gf") peaklet::exportBoundaryVectorGF(out, regions.boundary);
  if (format == "boundary") peaklet::exportBoundaryVector(out, regions.boundary);
  if (format == "rle") peaklet::exportRLEVector(out, regions.rle);
  if (format == "aff") peaklet::exportAffVector(out, regions.rle, scale, 0);
  if (format == "ell") peaklet::exportAffVector(out, regions.rle, scale, 1);
  // The memory stream sets text and size when it is flushed or closed, so closing has to precede
  // the copy. The buffer then belongs to this function, which frees it.
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

struct FormatCase {
  std::string format;
  std::string image;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in failure
// messages, in place of a dump of the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.format << " " << c.image;
}

class ToolEqualsLibrary : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ToolEqualsLibrary, ForEveryRegionType) {
  const FormatCase& p = GetParam();
  peaklet_test::TempFolder temp;
  const std::string& folder = temp.path();
  // The list of types is spelled out and has to grow with REGION_TYPE_COUNT: the loop below runs
  // to that count, and a type the tool was not asked for would have no file and read as empty. The
  // scale 1.5 has to match the one given to LibraryText.
  ASSERT_EQ(RunTool({"-q", "-t", "1,2,3,4,5,6,7,8,9,10,11,12,13,14", "-f", p.format, "--scale",
                     "1.5", "-o", folder + "{name}-{type}.txt", p.image}),
            0);
  imageio::Image image = Decode(p.image);
  // Rebuilds what {name} stands for, the file name without folder and extension: /data/roofs1.jpg
  // gives roofs1.
  std::string name = p.image.substr(p.image.rfind('/') + 1);
  name.erase(name.rfind('.'));
  for (int type = 1; type <= peaklet::REGION_TYPE_COUNT; ++type) {
    std::string path = folder + name + "-" + std::to_string(type) + ".txt";
    std::string expected = LibraryText(image, type, p.format, 1.5);
    // Keeps the comparison meaningful: an empty expected text would equal a missing output file,
    // and one with few or no regions would test little.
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
                           // The suffix keeps names distinct where one format runs on both images,
                           // such as gf_colour and gf_grey. GoogleTest needs unique names made of
                           // letters, digits and underscores.
                           return info.param.format +
                                  (info.param.image == kBox ? "_grey" : "_colour");
                         });

// Writes the regions of one type as the library's exporters do. The exporters get copies of the
// two vectors, so t stays as detect() returned it.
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
  // This photograph lies outside the source folder and is added only if it can be opened, so the
  // test also runs without it.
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
      // A fresh folder for each format keeps files of the previous format from standing in for
      // output that was not written.
      peaklet_test::TempFolder temp;
      ASSERT_EQ(RunTool({"-q", "-t", "1,2,3,4,5,6,7,8,9,10,11,12,13,14", "-f", format.first, "-o",
                         temp.path() + "{type}.txt", photo}),
                0);
      // The records are matched to the files by t.type, not by their position in the result.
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
    // s % channels repeats the one sample of a grey image three times and takes samples 0, 1 and 2
    // of a colour image.
    for (size_t i = 0; i < size_t(image.width) * image.height; ++i)
      for (unsigned s = 0; s < 3; ++s)
        expected.pixels.push_back(image.pixels[i * image.channels + s % image.channels]);
    for (const peaklet::BoundaryRegion& region : Detect(image, 2, "gf").boundary) {
      for (const peaklet::BoundaryPoint& p : region.extboundary) {
        // Boundary points may lie outside the image, beyond a region that touches its edge. The
        // tool is expected to leave them out, not to move them onto the edge.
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
    // Compared as a bool, so that a mismatch reports the source image instead of a list of pixel
    // values.
    EXPECT_TRUE(overlay.pixels == expected.pixels) << source;
  }
}

// Run-length formats draw their outlines from the runs; they are the same.
TEST(Tool, OverlayIsTheSameForEveryFormat) {
  peaklet_test::TempFolder temp;
  const std::string& folder = temp.path();
  // Both runs draw types 1, 2 and 4 over the same image, so the two overlays differ only in where
  // their outlines come from.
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
  // Names with their contents, sorted by name, so that two runs can be compared with ==.
  std::vector<std::pair<std::string, std::string>> files;
};

// Replaces the seconds in the summary so that runs of different speed compare equal: "5 regions in
// 0.12 s" becomes "5 regions in T s". The scan resumes at the " s" and newline it found, which are
// copied with the next piece; if they are missing, the rest of the text is dropped.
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

// Runs the tool with both streams redirected into the folder and gathers what it left. The folder
// has to end in a slash, because names are appended to it directly. Standard error is masked for
// times and for the folder's own path, which differs from run to run; standard output is kept as
// it is, so binary output can be compared byte by byte.
ToolRun RunInFolder(const std::vector<std::string>& args, const std::string& folder) {
  std::string command = ShellQuoted(PEAKLET_TOOL);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  command += " >" + ShellQuoted(folder + "stdout") + " 2>" + ShellQuoted(folder + "stderr");
  const int status = std::system(command.c_str());
  ToolRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(folder + "stdout");
  run.err = MaskedTimes(ReadText(folder + "stderr"));
  // The loop ends because the replacement does not contain the path of a temporary folder, so each
  // pass leaves one occurrence fewer.
  for (size_t at; (at = run.err.find(folder)) != std::string::npos;)
    run.err.replace(at, folder.size(), "FOLDER/");
  // The two capture files go before the folder is listed, so that files holds just what the tool
  // wrote or the test put there.
  std::filesystem::remove(folder + "stdout");
  std::filesystem::remove(folder + "stderr");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // A directory_iterator gives entries in no specified order. Sorting makes two runs comparable
  // and lets a test pick a file by index.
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
  // The copies get numbered names so that {name} differs between images even where two sources
  // share a stem, such as spots.jpg and spots.ppm; otherwise their outputs would collide.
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
    // The first entry, one job, is the reference that the others are compared with. -j is left out
    // for an empty entry, so that a run without the option can be compared as well.
    for (const char* jobs : {"1", "3", "0", ""}) {
      peaklet_test::TempFolder folder;
      std::vector<std::string> args;
      // Arguments with a placeholder are output paths and go into the folder of this run; the
      // others pass unchanged.
      for (const std::string& arg : setting)
        args.push_back(arg.find('{') != std::string::npos ? folder.path() + arg : arg);
      if (*jobs) args.insert(args.end(), {"-j", jobs});
      args.insert(args.end(), images.begin(), images.end());
      runs.push_back(RunInFolder(args, folder.path()));
    }
    // Images that cannot be read make the whole run end with 1, although the others are still
    // written. setting[3] is the value after -f, which names the setting in failure messages.
    EXPECT_EQ(runs[0].status, 1) << setting[3];
    EXPECT_NE(runs[0].err.find("cannot read '" + images[3] + "'"), std::string::npos);
    // Rules out that the runs agree only because none of them wrote anything.
    EXPECT_GT(runs[0].out.size() + runs[0].files.size(), 3u) << setting[3];
    for (size_t k = 1; k < runs.size(); ++k) {
      EXPECT_EQ(runs[k].status, runs[0].status) << setting[3] << " run " << k;
      EXPECT_TRUE(runs[k].out == runs[0].out) << setting[3] << " run " << k;
      EXPECT_EQ(runs[k].err, runs[0].err) << setting[3] << " run " << k;
      EXPECT_TRUE(runs[k].files == runs[0].files) << setting[3] << " run " << k;
    }
  }
}

// An output that is another image's input is refused before any image is
// read, with any number of jobs: no image is replaced.
TEST(Tool, AnOutputThatIsAnInputIsRefusedWithAnyJobs) {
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
    // Status 2 marks a command line that is refused, against 1 for a run in which an image could
    // not be read.
    EXPECT_EQ(runs.back().status, 2) << jobs;
    EXPECT_NE(runs.back().err.find("would be written to 'FOLDER/a1', an input image"),
              std::string::npos)
        << runs.back().err;
    // Two files means that nothing was added. They are sorted by name, and '.' comes before '1',
    // so files[1] is a1.
    ASSERT_EQ(runs.back().files.size(), 2u);
    EXPECT_TRUE(runs.back().files[1].second == box) << "the image a1 was replaced";
  }
  EXPECT_EQ(runs[1].status, runs[0].status);
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_TRUE(runs[1].files == runs[0].files);
}

// Output paths that name one file in other spellings, through symbolic or
// hard links, or an input image, and paths that can only be folders: each
// refused as bad usage before any image is read. The images are unchanged.
TEST(Tool, HostileOutputPathsAreRefusedBeforeDetection) {
  peaklet_test::TempFolder temp;
  const std::string f = temp.path();
  const std::string box = ReadText(kBox);
  std::ofstream(f + "box.pgm", std::ios::binary) << box;
  // real and link name one folder, h1 and h2 one file. The link's target is relative and so
  // resolves beside the link.
  std::filesystem::create_directory(f + "real");
  std::filesystem::create_directory_symlink("real", f + "link");
  std::ofstream(f + "h1") << "hard\n";
  std::filesystem::create_hard_link(f + "h1", f + "h2");
  const std::string image = f + "box.pgm";
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // Many of these paths differ as text and meet only once they are resolved: link/../box.pgm
  // follows link into real, whose parent is the temporary folder, and so ends at the input
  // box.pgm. The folders out and new do not exist, so their paths cannot be settled by looking up
  // existing files. The extra kBox in the last case makes two images.
  const Case cases[] = {
      {{"-o", f + "out/{name}.txt", "--overlay", f + "out//{name}.txt"},
       "would be written to 'FOLDER/out//box.txt', the file 'FOLDER/out/box.txt'"},
      {{"-o", f + "out/{name}.txt", "--overlay", f + "out/./{name}.txt"},
       "would be written to 'FOLDER/out/./box.txt'"},
      {{"-o", f + "out/{name}.txt", "--overlay", f + "new/../out/{name}.txt"},
       "would be written to 'FOLDER/new/../out/box.txt'"},
      {{"-o", f + "real/{name}.txt", "--overlay", f + "link/{name}.txt"},
       "would be written to 'FOLDER/link/box.txt', the file 'FOLDER/real/box.txt'"},
      {{"-o", f + "h1", "--overlay", f + "h2"}, "would be written to 'FOLDER/h2', the file"},
      {{"-o", f + "{name}.pgm"}, "would be written to 'FOLDER/box.pgm', an input image"},
      {{"-o", "/dev/null", "--overlay", f + "{name}.pgm"},
       "the overlay of 'FOLDER/box.pgm' would be written to 'FOLDER/box.pgm', an input image; "
       "use another path in --overlay"},
      {{"-o", f + "./{name}.pgm"},
       "would be written to 'FOLDER/./box.pgm', the input image 'FOLDER/box.pgm'"},
      {{"-o", f + "link/../box.pgm"}, "the input image 'FOLDER/box.pgm'"},
      {{"-o", f + "out/"}, "--output: 'FOLDER/out/' names a folder, not a file"},
      {{"-o", f + "out/.."}, "--output: 'FOLDER/out/..' names a folder, not a file"},
      {{"-o", "/dev/null", "--overlay", f + "pictures/"},
       "--overlay: 'FOLDER/pictures/' names a folder, not a file"},
      {{"--overlay", "-"}, "--overlay -: standard output already receives the regions"},
      {{"-o", f + "{name}.txt", "--overlay", "-", kBox},
       "--overlay -: the overlays of several images on standard output could not be told apart"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-t", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(image);
    // The streams are captured in a folder apart from f, so that a change in f could come only
    // from the tool. RunInFolder masks the scratch path, and the loop below masks f.
    peaklet_test::TempFolder scratch;
    ToolRun run = RunInFolder(args, scratch.path());
    for (size_t at; (at = run.err.find(f)) != std::string::npos;)
      run.err.replace(at, f.size(), "FOLDER/");
    EXPECT_EQ(run.status, 2) << c.reason;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Try 'peaklet --help'"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("regions in"), std::string::npos) << "detection ran: " << c.reason;
    EXPECT_EQ(ReadText(image), box) << c.reason;
    // The folder of a refused output must not be created either.
    EXPECT_FALSE(std::filesystem::exists(f + "out")) << c.reason;
  }
  EXPECT_EQ(ReadText(f + "h1"), "hard\n");
}

// The smaller points of the command line: an overlay on standard output, the
// names of standard input, a --max-area too small to represent, image names
// with a newline in messages.
TEST(Tool, OverlayOnStandardOutputIsTheOverlayFile) {
  peaklet_test::TempFolder temp;
  const std::string& f = temp.path();
  ASSERT_EQ(RunTool({"-q", "-t", "1,2", "-o", f + "a{type}", "--overlay", f + "a.png", kBox}), 0);
  // Runs in f itself: RunInFolder removes just its two capture files, so a.png and the region
  // files stay for the comparisons below. Types and image are those of the first run, so the two
  // overlays must be the same bytes.
  const ToolRun run =
      RunInFolder({"-q", "-t", "1,2", "-o", f + "b{type}", "--overlay", "-", kBox}, f);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GT(run.out.size(), 1000u);
  EXPECT_TRUE(run.out == ReadText(f + "a.png")) << "standard output is not the overlay";
  EXPECT_EQ(ReadText(f + "b1"), ReadText(f + "a1"));
  EXPECT_EQ(ReadText(f + "b2"), ReadText(f + "a2"));
  // A dash means standard output here and must not be taken for a file name.
  EXPECT_FALSE(std::filesystem::exists(f + "-"));
}

TEST(Tool, SmallerPointsOfTheCommandLine) {
  peaklet_test::TempFolder temp;
  const std::string& f = temp.path();
  const std::string newline = f + "two\nlines.pgm";
  std::ofstream(newline, std::ios::binary) << ReadText(kBox);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // part of standard error
  };
  // 1e-320 is below the smallest normal double but still a positive subnormal number, so it passes
  // as a fraction; 1e-400 rounds to 0 and is refused. A newline in an image name must appear as a
  // backslash and an n, which keeps the message on one line.
  const Case cases[] = {
      {{"-", "/dev/stdin"},
       2,
       "standard input ('-') can be read only once: '-' and '/dev/stdin' both read it"},
      {{"/dev/fd/0", kBox, "/proc/self/fd/0"},
       2,
       "can be read only once: '/dev/fd/0' and '/proc/self/fd/0' both read it"},
      {{"-", "-"}, 2, "standard input ('-') can be read only once\n"},
      {{"--max-area", "1e-320", kBox}, 0, "regions in"},
      {{"--max-area", "1e-400", kBox},
       2,
       "--max-area needs a fraction in (0, 1], not '1e-400', which is too small to represent (it "
       "rounds to 0)"},
      {{newline}, 0, "\n'FOLDER/two\\nlines.pgm': 324 x 223, grey\n"},
      {{f + "no\nsuch.png"}, 1, "\npeaklet: cannot read 'FOLDER/no\\nsuch.png': No such file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-t", "1", "-o", "/dev/null"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    peaklet_test::TempFolder scratch;
    std::string command = ShellQuoted(PEAKLET_TOOL);
    for (const std::string& arg : args) command += " " + ShellQuoted(arg);
    // Standard input is a readable image, so a refusal of - or /dev/stdin is about the double use
    // and not about missing input.
    command += " <" + ShellQuoted(kBox) + " 2>" + ShellQuoted(scratch.path() + "err");
    const int status = std::system(command.c_str());
    // The added newline lets an expected text that begins with a newline match the first line too,
    // so such a text can demand the start of a line.
    std::string err = "\n" + ReadText(scratch.path() + "err");
    for (size_t at; (at = err.find(f)) != std::string::npos;) err.replace(at, f.size(), "FOLDER/");
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.err << "\n" << err;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

// Reports wait in memory for those before them to be printed: behind a slow
// first image, at most `window` are made and not printed. The first image
// waits until 30 others are made (or a second has passed): without the
// bound they would be.
TEST(Tool, ReportsWaitingBehindASlowImageAreBounded) {
  const size_t n = 40, window = 4;
  // make and print may be called from different threads, so both take this mutex before they touch
  // the counters or printed.
  std::mutex mutex;
  std::condition_variable made_one;
  size_t made = 0, unprinted = 0, most = 0;
  std::vector<std::string> printed;
  auto make = [&](size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for releases the mutex while it sleeps, so the other images can be counted. With the
    // bound in force 30 are not reached and the wait lasts its full second; without it the count
    // of unprinted reports would rise well above 4.
    if (i == 0) made_one.wait_for(lock, std::chrono::seconds(1), [&] { return made >= 30; });
    ++made;
    most = std::max(most, ++unprinted);
    made_one.notify_all();
    ImageReport report;
    report.standard_output = std::to_string(i) + "\n";
    // One report in the middle fails: the result must be false, yet all 40 reports are still
    // printed and in order.
    report.ok = i != 7;
    return report;
  };
  auto print = [&](ImageReport& report) {
    std::lock_guard<std::mutex> lock(mutex);
    --unprinted;
    printed.push_back(report.standard_output);
    return report.ok;
  };
  EXPECT_FALSE(ProcessInOrder(n, 8, window, make, print));  // image 7 failed
  ASSERT_EQ(printed.size(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(printed[i], std::to_string(i) + "\n");
  EXPECT_LE(most, window);
}

// ---- Test images and independent geometry ----------------------------------

// Writes a binary PGM with 8-bit (maxval 255) or 16-bit (maxval 65535)
// samples.
void WritePGM(const std::string& path, int width, int height, const std::vector<unsigned>& values,
              unsigned maxval = 255) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width << " " << height << "\n" << maxval << "\n";
  for (unsigned v : values) {
    // Samples of more than 8 bits are stored high byte first, as PGM requires: 30000, or 0x7530,
    // is written as 0x75 and 0x30.
    if (maxval > 255) out.put(static_cast<char>(v >> 8));
    out.put(static_cast<char>(v & 255));
  }
}

struct Pixel {
  int row, col;
};

// col_last belongs to the run: a run in row 2 from 3 to 5 gives three pixels.
std::vector<Pixel> PixelsOf(const std::vector<peaklet::RLEItem>& runs) {
  std::vector<Pixel> pixels;
  for (const peaklet::RLEItem& run : runs)
    for (int c = run.col_first; c <= run.col_last; ++c) pixels.push_back({run.row, c});
  return pixels;
}

// The oxford ellipse of a pixel set, by plain sums over its pixels: centre
// (c, r) for the pixel in column c and row r, each pixel a unit square (its
// own second moment 1/12), [a b; b c] the inverse of 4 M.
std::vector<double> OxfordOf(const std::vector<Pixel>& pixels) {
  // The set must not be empty, since its size is a divisor. A single pixel at column 7, row 2 has
  // no spread, so both diagonal moments are 4 / 12 = 1/3 and the determinant is 1/9, which gives
  // 7, 2, 3, 0, 3. The 1/12 is what keeps the determinant from being zero for a single pixel or a
  // straight line of them.
  double n = static_cast<double>(pixels.size()), u = 0, v = 0;
  for (const Pixel& p : pixels) u += p.col, v += p.row;
  u /= n, v /= n;
  double mxx = 0, mxy = 0, myy = 0;
  for (const Pixel& p : pixels) {
    mxx += (p.col - u) * (p.col - u);
    mxy += (p.col - u) * (p.row - v);
    myy += (p.row - v) * (p.row - v);
  }
  mxx = 4 * (mxx / n + 1.0 / 12), mxy = 4 * mxy / n, myy = 4 * (myy / n + 1.0 / 12);
  double det = mxx * myy - mxy * mxy;
  // Inverting the symmetric 2 x 2 matrix swaps its diagonal entries, so a comes from myy and c
  // from mxx, and negates the entry between them.
  return {u, v, myy / det, -mxy / det, mxx / det};
}

// Equal to 1e-6 of the ellipse's size: centre to the coordinates, the
// matrix to its largest entry.
void ExpectSameEllipse(const std::vector<double>& got, const std::vector<double>& want,
                       const std::string& what) {
  ASSERT_EQ(got.size(), 5u) << what;
  // In a positive definite matrix no entry off the diagonal exceeds the larger diagonal entry in
  // size, so looking at these two is enough.
  const double matrix = std::max(std::fabs(want[2]), std::fabs(want[4]));
  for (int i = 0; i < 5; ++i) {
    // The floor of 1 keeps a centre near column or row 0 from demanding an unreachable precision.
    double scale = i < 2 ? std::max(1.0, std::fabs(want[i])) : matrix;
    EXPECT_NEAR(got[i], want[i], 1e-6 * scale) << what << ", value " << i;
  }
}

// Expects the word 1.0, a count and then five numbers per region. The count is handed back as the
// file states it, without comparing it with the lines read, so that callers can check the two
// against each other. Reading stops at the first group that is not five numbers.
std::vector<std::vector<double>> ReadOxford(const std::string& path, size_t& count) {
  std::ifstream in(path);
  std::string header;
  in >> header >> count;
  EXPECT_EQ(header, "1.0") << path;
  std::vector<std::vector<double>> lines;
  std::vector<double> line(5);
  while (in >> line[0] >> line[1] >> line[2] >> line[3] >> line[4]) lines.push_back(line);
  return lines;
}

// The view borrows the pixels: image has to outlive it and keep its vector unchanged.
peaklet::ImageView ViewOf(const imageio::Image& image) {
  peaklet::ImageView view;
  view.data = image.pixels.data();
  view.width = static_cast<int>(image.width);
  view.height = static_cast<int>(image.height);
  view.channels = static_cast<int>(image.channels);
  return view;
}

// Puts the largest margin first; the stable sort leaves equal margins in their detected order, so
// the result is fully determined. The pointers lead into records, which must outlive the result.
template <class Record>
std::vector<const Record*> ByMargin(const std::vector<Record>& records) {
  std::vector<const Record*> order;
  for (const Record& r : records) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(),
                   [](const Record* a, const Record* b) { return a->margin > b->margin; });
  return order;
}

// ---- oxford -----------------------------------------------------------------

// A filled, tilted ellipse drawn here: the file's u v a b c are those of its
// pixels, computed here.
TEST(ToolOxford, EllipseOfADrawnEllipse) {
  peaklet_test::TempFolder temp;
  const int width = 200, height = 160;
  const double cx = 97.3, cy = 81.7, a = 40, b = 18, angle = 0.5236;
  std::vector<unsigned> values(width * height, 220);
  std::vector<Pixel> inside;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      double x = c - cx, y = r - cy;
      // Coordinates along the ellipse's own axes: the offset from the centre turned by 0.5236
      // radians, about 30 degrees.
      double along = x * std::cos(angle) + y * std::sin(angle);
      double across = -x * std::sin(angle) + y * std::cos(angle);
      if (along * along / (a * a) + across * across / (b * b) <= 1) {
        values[r * width + c] = 30;
        inside.push_back({r, c});
      }
    }
  WritePGM(temp.path() + "ellipse.pgm", width, height, values);
  ASSERT_EQ(RunTool({"-q", "-t", "1", "-f", "oxford", "--max-area", "0.5", "-o",
                     temp.path() + "{name}.oxford", temp.path() + "ellipse.pgm"}),
            0);
  size_t count = 0;
  std::vector<std::vector<double>> lines = ReadOxford(temp.path() + "ellipse.oxford", count);
  ASSERT_EQ(lines.size(), count);
  ASSERT_GE(count, 1u);
  const std::vector<double> expected = OxfordOf(inside);
  // The picture has just two grey levels, so whatever dark regions are reported cover the same
  // pixels and must give the same ellipse.
  for (const std::vector<double>& line : lines) ExpectSameEllipse(line, expected, "drawn ellipse");
  // The ellipse of a solid ellipse's moments is that ellipse: a and c of an
  // axis-aligned one would be 1/40^2 and 1/18^2; here its trace is kept.
  EXPECT_NEAR(expected[2] + expected[4], 1 / (a * a) + 1 / (b * b), 0.02 * (1 / (b * b)));
}

// Several types without {type}: one file, one count, type after type, each
// type by margin; every line from the pixels of the region it stands for.
TEST(ToolOxford, SeveralTypesShareOneFile) {
  peaklet_test::TempFolder temp;
  ASSERT_EQ(RunTool({"-q", "-t", "1,2", "-f", "oxford", "-o", temp.path() + "{name}.oxford", kBox}),
            0);
  const imageio::Image image = Decode(kBox);
  std::vector<peaklet::TypeRegions> detected = peaklet::detect(ViewOf(image), {1, 2});
  size_t count = 0;
  std::vector<std::vector<double>> lines = ReadOxford(temp.path() + "box.oxford", count);
  ASSERT_EQ(count, detected[0].rle.size() + detected[1].rle.size());
  ASSERT_EQ(lines.size(), count);
  // The index runs on across the types, so the check covers the order of the types as well as the
  // order within each.
  size_t line = 0;
  for (const peaklet::TypeRegions& t : detected)
    for (const peaklet::RLERegion* r : ByMargin(t.rle))
      ExpectSameEllipse(lines[line++], OxfordOf(PixelsOf(r->rle)),
                        "type " + std::to_string(t.type) + " region " + std::to_string(r->id));
  // With {type}: a file per type.
  ASSERT_EQ(RunTool({"-q", "-t", "1,2", "-f", "oxford", "-o", temp.path() + "{type}.oxford", kBox}),
            0);
  // Only the count matters here, so the lines returned are dropped.
  ReadOxford(temp.path() + "2.oxford", count);
  EXPECT_EQ(count, detected[1].rle.size());
}

// ---- json -------------------------------------------------------------------

using Json = nlohmann::json;
using Corner = std::pair<int, int>;  // x, y

// Each point is an array of x and y. at() throws if one is missing, which ends the test as a
// failure.
std::vector<Corner> CornersOf(const Json& polygon) {
  std::vector<Corner> corners;
  for (const Json& p : polygon) corners.push_back({p.at(0).get<int>(), p.at(1).get<int>()});
  return corners;
}

// Twice the signed area (shoelace): positive when the polygon turns
// counter-clockwise on the screen (y grows downward).
long long TwiceSignedArea(const std::vector<Corner>& c) {
  // The last corner must repeat the first, since no closing edge is added. The unit square (1,0)
  // (0,0) (0,1) (1,1) (1,0) gives 0 + 0 + 1 + 1 = 2, twice its area, and positive because it goes
  // left, down, right and up.
  long long s = 0;
  for (size_t i = 0; i + 1 < c.size(); ++i)
    s += static_cast<long long>(c[i + 1].first) * c[i].second -
         static_cast<long long>(c[i].first) * c[i + 1].second;
  return s;
}

// One pixel has four unit edges, so the shortest closed contour lists five corners. Fill depends
// on the unit steps, because it assigns a vertical edge to a single row.
bool ClosedInUnitSteps(const std::vector<Corner>& c) {
  if (c.size() < 5 || c.front() != c.back()) return false;
  for (size_t i = 0; i + 1 < c.size(); ++i)
    if (std::abs(c[i].first - c[i + 1].first) + std::abs(c[i].second - c[i + 1].second) != 1)
      return false;
  return true;
}

// The pixels whose centres lie inside the polygons (even-odd over all of
// them), as runs row by row.
std::vector<peaklet::RLEItem> Fill(const std::vector<std::vector<Corner>>& polygons) {
  // Horizontal edges are ignored. A vertical edge of length one crosses the row below its upper
  // corner, so a row's sorted crossings pair up into runs: row 8 of the ring drawn further down
  // has edges at 10, 13, 17 and 20 and gives columns 10 to 12 and 17 to 19. The map keeps the rows
  // in ascending order.
  std::map<int, std::vector<int>> crossings;  // row -> x of the vertical edges through it
  for (const std::vector<Corner>& c : polygons)
    for (size_t i = 0; i + 1 < c.size(); ++i)
      if (c[i].first == c[i + 1].first)
        crossings[std::min(c[i].second, c[i + 1].second)].push_back(c[i].first);
  std::vector<peaklet::RLEItem> runs;
  for (auto& row : crossings) {
    std::sort(row.second.begin(), row.second.end());
    for (size_t k = 0; k + 1 < row.second.size(); k += 2)
      runs.push_back({row.first, row.second[k], row.second[k + 1] - 1});
  }
  return runs;
}

// Row by row and left to right, the order in which Fill returns its runs, so the two lists can be
// compared item by item.
std::vector<peaklet::RLEItem> Sorted(std::vector<peaklet::RLEItem> runs) {
  std::sort(runs.begin(), runs.end(), [](const peaklet::RLEItem& a, const peaklet::RLEItem& b) {
    return a.row < b.row || (a.row == b.row && a.col_first < b.col_first);
  });
  return runs;
}

using records::SameRuns;

// Checks one region of the document against the records of detect() and
// against geometry computed here from its pixels.
void CheckRegion(const Json& j, const peaklet::BoundaryRegion& record,
                 const peaklet::RLERegion& pixels, const std::string& what) {
  EXPECT_EQ(j.at("label").get<int>(), record.label) << what;
  EXPECT_EQ(j.at("parent_label").get<int>(), record.parent_label) << what;
  EXPECT_EQ(j.at("threshold").get<int>(), record.threshold) << what;
  EXPECT_EQ(j.at("margin").get<int>(), record.margin) << what;
  EXPECT_EQ(j.at("area").get<int>(), record.area) << what;
  EXPECT_EQ(j.at("border").get<int>(), record.border) << what;
  // The doubles must read back exactly, not nearly, so the document has to carry enough digits for
  // each.
  EXPECT_EQ(j.at("cx").get<double>(), record.cx) << what;
  EXPECT_EQ(j.at("cy").get<double>(), record.cy) << what;
  EXPECT_EQ(j.at("sxx").get<double>(), record.sxx) << what;
  EXPECT_EQ(j.at("sxy").get<double>(), record.sxy) << what;
  EXPECT_EQ(j.at("syy").get<double>(), record.syy) << what;
  // record and pixels come from two separate detections paired by id. This check returns before
  // geometry is compared between unrelated regions.
  ASSERT_EQ(pixels.area, record.area) << what << ": the RLE record is another region";
  const std::vector<Pixel> own = PixelsOf(pixels.rle);
  ExpectSameEllipse(j.at("ellipse").get<std::vector<double>>(), OxfordOf(own), what);

  std::vector<std::vector<Corner>> polygons = {CornersOf(j.at("contour"))};
  ASSERT_TRUE(ClosedInUnitSteps(polygons[0])) << what << ": outer contour";
  // Holes turn the other way and add negative areas. For the ring drawn further down, the outer
  // square gives 200 and the hole -32, together 168, which is twice its 84 pixels.
  long long twice = TwiceSignedArea(polygons[0]);
  EXPECT_GT(twice, 0) << what << ": the outer contour runs clockwise";
  for (const Json& hole : j.at("holes")) {
    polygons.push_back(CornersOf(hole));
    ASSERT_TRUE(ClosedInUnitSteps(polygons.back())) << what << ": hole";
    EXPECT_LT(TwiceSignedArea(polygons.back()), 0) << what << ": a hole runs counter-clockwise";
    twice += TwiceSignedArea(polygons.back());
  }
  EXPECT_EQ(twice, 2LL * record.area) << what << ": outer area minus the holes";
  // Contours of the right area could still be shifted; filling them shows that they enclose the
  // same pixels.
  EXPECT_TRUE(SameRuns(Fill(polygons), Sorted(pixels.rle)))
      << what << ": contours enclose other pixels";
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  for (const Pixel& p : own) {
    // The box's right and bottom lie one past the last pixel, like the corners of the contour.
    x0 = std::min(x0, p.col), x1 = std::max(x1, p.col + 1);
    y0 = std::min(y0, p.row), y1 = std::max(y1, p.row + 1);
  }
  EXPECT_EQ(j.at("bbox").get<std::vector<int>>(), (std::vector<int>{x0, y0, x1, y1})) << what;
}

TEST(ToolJson, DocumentReadsBackAsTheDetectedRegions) {
  peaklet_test::TempFolder temp;
  const std::vector<int> types = {1, 2, 4};
  // The test does not create the folder out, so the tool has to.
  ASSERT_EQ(
      RunTool({"-q", "-t", "1,2,4", "-f", "json", "-o", temp.path() + "out/{name}.json", kRoofs}),
      0);
  const Json doc = Json::parse(ReadText(temp.path() + "out/roofs1.json"));
  const imageio::Image image = Decode(kRoofs);
  // The image is detected twice, because one output gives the records with their extended
  // boundaries and the other gives the runs. An id indexes both lists.
  const auto boundary =
      peaklet::detect(ViewOf(image), types, {}, peaklet::RegionOutput::BoundaryEll);
  const auto runs = peaklet::detect(ViewOf(image), types, {}, peaklet::RegionOutput::RLE);
  const Json& img = doc.at("image");
  EXPECT_EQ(img.at("name"), "roofs1");
  EXPECT_EQ(img.at("path"), kRoofs);
  EXPECT_EQ(img.at("width"), image.width);
  EXPECT_EQ(img.at("height"), image.height);
  EXPECT_EQ(img.at("channels"), 3);
  EXPECT_EQ(doc.at("scale"), 1.0);
  ASSERT_EQ(doc.at("types").size(), types.size());
  size_t holes = 0;
  for (size_t k = 0; k < types.size(); ++k) {
    const Json& t = doc.at("types")[k];
    EXPECT_EQ(t.at("id"), types[k]);
    EXPECT_EQ(t.at("name"), peaklet::region_types[types[k] - 1].name);
    EXPECT_EQ(t.at("bright"), boundary[k].bright);
    const Json& regions = t.at("regions");
    ASSERT_EQ(regions.size(), boundary[k].boundary.size()) << "type " << types[k];
    ASSERT_GT(regions.size(), 10u);
    int last_margin = INT_MAX;
    for (const Json& r : regions) {
      const int id = r.at("id").get<int>();
      // id is about to be used as an index, so a value out of range must stop the test here.
      ASSERT_TRUE(id >= 0 && static_cast<size_t>(id) < boundary[k].boundary.size());
      EXPECT_LE(r.at("margin").get<int>(), last_margin) << "regions are not ordered by margin";
      last_margin = r.at("margin").get<int>();
      holes += r.at("holes").size();
      CheckRegion(r, boundary[k].boundary[id], runs[k].rle[id],
                  "type " + std::to_string(types[k]) + " region " + std::to_string(id));
    }
  }
  // If no region had a hole, the loop over holes in CheckRegion would have passed without testing
  // anything.
  EXPECT_GT(holes, 0u) << "no region with a hole was checked";
}

// A square ring drawn here: its contour and hole, corner by corner.
TEST(ToolJson, ContoursOfADrawnRing) {
  peaklet_test::TempFolder temp;
  const int width = 40, height = 30;
  std::vector<unsigned> values(width * height, 200);
  // A 10 x 10 square less the 4 x 4 square at rows 8 to 11 and columns 13 to 16: 100 - 16 = 84
  // pixels.
  for (int r = 5; r < 15; ++r)
    for (int c = 10; c < 20; ++c)
      if (r < 8 || r >= 12 || c < 13 || c >= 17) values[r * width + c] = 40;
  WritePGM(temp.path() + "ring.pgm", width, height, values);
  ASSERT_EQ(RunTool({"-q", "-t", "1", "-f", "json", "--max-area", "1", "-o",
                     temp.path() + "{name}.json", temp.path() + "ring.pgm"}),
            0);
  const Json doc = Json::parse(ReadText(temp.path() + "ring.json"));
  const Json& regions = doc.at("types")[0].at("regions");
  ASSERT_EQ(regions.size(), 1u);
  // Counter-clockwise from the top-right corner of the top row's leftmost
  // pixel: west, south, east, north, west.
  std::vector<Corner> outer = {{11, 5}, {10, 5}};
  // Corners lie on the grid lines between pixels, so the square of rows 5 to 14 and columns 10 to
  // 19 is traced from 5 to 15 and from 10 to 20. Its 40 unit steps and the repeated first corner
  // make 41 entries.
  for (int y = 6; y <= 15; ++y) outer.push_back({10, y});
  for (int x = 11; x <= 20; ++x) outer.push_back({x, 15});
  for (int y = 14; y >= 5; --y) outer.push_back({20, y});
  for (int x = 19; x >= 11; --x) outer.push_back({x, 5});
  // The hole clockwise from its top-left corner: east, south, west, north.
  std::vector<Corner> hole = {{13, 8}};
  for (int x = 14; x <= 17; ++x) hole.push_back({x, 8});
  for (int y = 9; y <= 12; ++y) hole.push_back({17, y});
  for (int x = 16; x >= 13; --x) hole.push_back({x, 12});
  for (int y = 11; y >= 8; --y) hole.push_back({13, y});
  EXPECT_EQ(CornersOf(regions[0].at("contour")), outer);
  ASSERT_EQ(regions[0].at("holes").size(), 1u);
  EXPECT_EQ(CornersOf(regions[0].at("holes")[0]), hole);
  EXPECT_EQ(regions[0].at("area"), 84);
  EXPECT_EQ(regions[0].at("bbox"), Json({10, 5, 20, 15}));
}

// The document as one tree, dumped at once: the writer's output before it
// wrote the regions one at a time, kept here as the reference.
std::string WholeDocument(const ImageSummary& image,
                          const std::vector<const peaklet::TypeRegions*>& types, double scale) {
  using Tree = nlohmann::ordered_json;
  // A BoundaryPoint holds row and column, while the document lists x before y.
  auto polygon = [](const std::vector<peaklet::BoundaryPoint>& points) {
    Tree out = Tree::array();
    for (const peaklet::BoundaryPoint& p : points) out.push_back({p.col, p.row});
    return out;
  };
  Tree type_list = Tree::array();
  for (const peaklet::TypeRegions* t : types) {
    // A copy is sorted, by the record's own operator<, so the detected regions keep their order;
    // the stable sort leaves equal ones as detected.
    std::vector<peaklet::BoundaryRegion> sorted = t->boundary;
    std::stable_sort(sorted.begin(), sorted.end());
    Tree regions = Tree::array();
    for (const peaklet::BoundaryRegion& r : sorted) {
      double ellipse[5];
      EXPECT_TRUE(peaklet::OxfordEllipse(r, scale, ellipse));
      std::vector<peaklet::BoundaryPoint> outer;
      std::vector<peaklet::Hole> holes;
      EXPECT_TRUE(peaklet::RegionContours(r.extboundary, outer, holes));
      // The points are corners here, not pixels, so the maxima need no added 1 as they do in
      // CheckRegion.
      int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
      for (const peaklet::BoundaryPoint& p : outer) {
        x0 = std::min(x0, p.col), x1 = std::max(x1, p.col);
        y0 = std::min(y0, p.row), y1 = std::max(y1, p.row);
      }
      Tree hole_list = Tree::array();
      for (const peaklet::Hole& hole : holes) hole_list.push_back(polygon(hole.contour));
      // ordered_json writes keys in the order they are inserted, so the order here is part of the
      // expected text.
      regions.push_back({{"id", r.id},
                         {"label", r.label},
                         {"parent_label", r.parent_label},
                         {"threshold", r.threshold},
                         {"margin", r.margin},
                         {"area", r.area},
                         {"border", r.border},
                         {"cx", r.cx},
                         {"cy", r.cy},
                         {"sxx", r.sxx},
                         {"sxy", r.sxy},
                         {"syy", r.syy},
                         {"bbox", {x0, y0, x1, y1}},
                         {"ellipse", Tree(std::vector<double>(ellipse, ellipse + 5))},
                         {"contour", polygon(outer)},
                         {"holes", std::move(hole_list)}});
    }
    type_list.push_back({{"id", t->type},
                         {"name", peaklet::region_types[t->type - 1].name},
                         {"bright", t->bright},
                         {"regions", std::move(regions)}});
  }
  const Tree document = {{"image",
                          {{"name", image.name},
                           {"path", image.path},
                           {"width", image.width},
                           {"height", image.height},
                           {"channels", image.channels}}},
                         {"scale", scale},
                         {"types", std::move(type_list)}};
  // An indent of -1 puts everything on one line. The replace handler turns bytes that are not
  // UTF-8 into U+FFFD; the default handler would throw on a name that holds such bytes.
  return document.dump(-1, ' ', false, Tree::error_handler_t::replace) + "\n";
}

// The writes that reach an unbuffered stream, one string per write.
std::vector<std::string> Writes(const std::function<void(FILE*)>& write) {
  std::vector<std::string> chunks;
  cookie_io_functions_t io = {};
  // A lambda without captures converts to the function pointer the C interface needs, so the list
  // of chunks has to come in through the cookie. Returning size reports the data as fully taken.
  io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
    static_cast<std::vector<std::string>*>(cookie)->emplace_back(data, size);
    return static_cast<ssize_t>(size);
  };
  FILE* out = fopencookie(&chunks, "w", io);
  EXPECT_NE(out, nullptr);
  if (!out) return chunks;
  // Buffering has to be off before the first write, or the stream would gather several writes into
  // blocks and hide their sizes.
  setvbuf(out, nullptr, _IONBF, 0);
  write(out);
  std::fclose(out);
  return chunks;
}

TEST(ToolJson, WrittenRegionByRegionAsTheWholeDocument) {
  struct Case {
    std::string path;
    std::vector<int> types;
    peaklet::PeakletParams params;
    double scale;
    std::string name;  // as {name}, with characters JSON escapes
  };
  peaklet::PeakletParams dense;
  // 0 as the smallest size and 1, the whole image, as the largest area let regions of extreme
  // sizes reach the writer.
  dense.min_size = 0;
  dense.max_area = 1;
  dense.min_margin = 3;
  // The names carry quotes, a tab, a backslash, a two-byte UTF-8 letter and two bytes that are not
  // UTF-8. The scales lie on both sides of 1.
  const std::vector<Case> cases = {
      {kBox, {1, 2}, {}, 1.0, "box"},
      {kRoofs, {1, 2, 3, 4, 5, 6, 7, 8}, {}, 1.0, "roofs \"1\"\t\\/"},
      {kRoofs, {9, 10, 11, 12, 13, 14}, {}, 2.5, "r\xc3\xa9sum\xc3\xa9 \xff\xfe"},
      {kBox, {2, 1}, dense, 0.125, "box"},
      {PEAKLET_SOURCE_DIR "/tests/data/spots.jpg", {4, 1}, dense, 1e-3, "spots"},
  };
  for (const Case& c : cases) {
    const imageio::Image image = Decode(c.path);
    const auto detected =
        peaklet::detect(ViewOf(image), c.types, c.params, peaklet::RegionOutput::BoundaryEll);
    std::vector<const peaklet::TypeRegions*> types;
    // The pointers lead into detected, which must not change while types is in use.
    for (const peaklet::TypeRegions& t : detected) types.push_back(&t);
    // A type without regions.
    peaklet::TypeRegions none;
    // Has to be a type that exists, because WholeDocument looks up its name at index type - 1 in
    // region_types.
    none.type = 7;
    types.push_back(&none);
    const ImageSummary summary = {c.name, c.path, image.width, image.height, image.channels};
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    std::string error;
    const bool written = WriteJSON(out, summary, types, c.scale, error);
    ASSERT_EQ(std::fclose(out), 0);
    const std::string text(buffer, size);
    std::free(buffer);
    ASSERT_TRUE(written) << c.path << ": " << error;
    const std::string whole = WholeDocument(summary, types, c.scale);
    EXPECT_EQ(text, whole) << c.path;
    // No write holds more than a region (with its comma) or the heads of
    // the document and of a type: the document is never held whole.
    size_t longest = 1024;
    // Parsing into ordered_json keeps the order of the keys, so dumping a region again gives its
    // length in the document; 1 is added for the comma. The starting 1024 leaves room for the
    // heads.
    const auto tree = nlohmann::ordered_json::parse(whole);
    for (const auto& t : tree.at("types"))
      for (const auto& r : t.at("regions")) longest = std::max(longest, r.dump().size() + 1);
    const std::vector<std::string> chunks = Writes([&](FILE* f) {
      std::string e;
      EXPECT_TRUE(WriteJSON(f, summary, types, c.scale, e)) << e;
    });
    std::string joined;
    for (const std::string& chunk : chunks) {
      EXPECT_LE(chunk.size(), longest) << c.path;
      joined += chunk;
    }
    // The separate writes must add up to the same text, so that no piece is lost or repeated
    // between them.
    EXPECT_EQ(joined, whole) << c.path;
  }
}

// ---- Image input through the tool ------------------------------------------

// A 16-bit picture whose samples span only 30000..30200: --bits16 high keeps
// their high byte (all 117: no region), stretch spreads them over 0..255.
TEST(ToolInput, Bits16StretchSpreadsANarrowRange) {
  peaklet_test::TempFolder temp;
  const int width = 60, height = 50;
  std::vector<unsigned> wide(width * height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      bool blob = (r - 15) * (r - 15) + (c - 20) * (c - 20) < 40 ||
                  (r - 35) * (r - 35) + (c - 40) * (c - 40) < 60;
      // Blob pixels get 30000 to 30049 and the background 30150 to 30199, so a gap of about 100
      // separates the two despite the pattern added to both.
      wide[r * width + c] = 30000 + (blob ? 0 : 150) + (r * 7 + c * 3) % 50;
    }
  WritePGM(temp.path() + "narrow.pgm", width, height, wide, 65535);
  // Here lo is 30000 and hi is 30199. The stretch below maps 30150 to 150 * 255 / 199 = 192.2,
  // rounded to 192, and the brightest blob value 30049 to 63, so the blobs stay well apart from
  // the background.
  const unsigned lo = *std::min_element(wide.begin(), wide.end());
  const unsigned hi = *std::max_element(wide.begin(), wide.end());
  imageio::Image stretched;
  stretched.width = width;
  stretched.height = height;
  stretched.channels = 1;
  for (unsigned v : wide)
    stretched.pixels.push_back(
        static_cast<unsigned char>(std::floor((v - lo) * 255.0 / (hi - lo) + 0.5)));
  for (const char* mode : {"high", "stretch"}) {
    const std::string out = temp.path() + mode + ".rle";
    ASSERT_EQ(RunTool({"-q", "-t", "1", "-f", "rle", "--max-area", "0.5", "--bits16", mode, "-o",
                       out, temp.path() + "narrow.pgm"}),
              0);
    if (std::string(mode) == "high") {
      // A count of zero and nothing more, since the high bytes alone make a uniform picture.
      EXPECT_EQ(ReadText(out), "0\n");
      continue;
    }
    peaklet::PeakletParams params;
    // Has to equal the --max-area given to the tool, or the two detections would run with
    // different limits.
    params.max_area = 0.5;
    peaklet::TypeRegions t = peaklet::detect(ViewOf(stretched), {1}, params)[0];
    // At least one region for each of the two dark blobs, so the comparison is not between empty
    // lists.
    ASSERT_GE(t.rle.size(), 2u);
    EXPECT_EQ(ReadText(out), DetectText(t, "rle"));
  }
}

// ---- Overlay ------------------------------------------------------------------

TEST(ToolOverlay, OutlinesAreTwoPixelsWideAboveFourMegapixels) {
  imageio::Image small, large;
  small.width = large.width = 2000;
  small.height = 2000;
  large.height = 2001;
  // 2000 x 2000 is exactly four million pixels and still gets width 1; one more row makes
  // 4,002,000 and width 2. The picture below has 2001 columns and so lies above the limit as well.
  EXPECT_EQ(OutlineWidth(small), 1);
  EXPECT_EQ(OutlineWidth(large), 2);

  peaklet_test::TempFolder temp;
  const int width = 2001, height = 2000;
  std::vector<unsigned> values(size_t(width) * height, 200);
  const int squares[][2] = {
      {100, 100}, {1500, 700}, {1990, 1991}};  // row, col; the last at the edge
  // The last square ends exactly at row 1999 and column 2000, the image's last ones, so its
  // widened outline may reach past the edge.
  for (auto& s : squares)
    for (int r = s[0]; r < std::min(s[0] + 10, height); ++r)
      for (int c = s[1]; c < std::min(s[1] + 10, width); ++c) values[size_t(r) * width + c] = 20;
  WritePGM(temp.path() + "large.pgm", width, height, values);
  const std::string png = temp.path() + "large.png";
  ASSERT_EQ(
      RunTool({"-q", "-t", "1", "-o", "/dev/null", "--overlay", png, temp.path() + "large.pgm"}),
      0);
  const imageio::Image image = Decode(temp.path() + "large.pgm");
  imageio::Image expected = ColourCopy(image);
  size_t painted = 0;
  for (const peaklet::BoundaryRegion& region : Detect(image, 1, "gf").boundary)
    for (const peaklet::BoundaryPoint& p : region.extboundary)
      for (int r = p.row; r <= p.row + 1; ++r)
        for (int c = p.col; c <= p.col + 1; ++c) {
          // Clipping is done for each painted pixel, not for the boundary point: a point at row -1
          // still paints row 0 with the lower half of its 2 x 2 block.
          if (r < 0 || c < 0 || r >= height || c >= width) continue;
          unsigned char* pixel = &expected.pixels[(size_t(r) * width + c) * 3];
          pixel[0] = 255, pixel[1] = 255, pixel[2] = 0;
          ++painted;
        }
  // Without a painted pixel the comparison would also succeed for a tool that draws nothing.
  ASSERT_GT(painted, 0u);
  const imageio::Image overlay = Decode(png);
  EXPECT_EQ(overlay.width, expected.width);
  EXPECT_EQ(overlay.channels, 3u);
  EXPECT_TRUE(overlay.pixels == expected.pixels);
}

}  // namespace
