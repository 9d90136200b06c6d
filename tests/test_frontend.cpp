// Detection state (libPeaklet.cpp): attach, invert, cleanup and their refusals;
// the timing table.
#include <cmath>
#include <limits>

#include "support/test_support.h"

using namespace peaklet;
using peaklet_test::Attached;
using peaklet_test::Grey;
using peaklet_test::StreamCapture;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Drives the global detection state through attach, refusal, inversion and cleanup, then compares
// the printed timing table with hand-set stamps. The tests share g_preprocessed_image, g_cols and
// g_peaklet_stats, so an image left attached by one test makes the next attach throw. Hence the
// successful attaches are paired with a peakletCleanup before another image goes in. Refusals are
// checked twice over: by the exception, and by the globals staying as they were.
const unsigned char kPixels[] = {1, 2, 3, 4, 5, 6};
const PeakletImage kGrey3x2 = {3, 2, 1, kPixels};

// Gives the exception text, or an empty string when the image was accepted. Only an accepted image
// is cleaned up here; after a refusal, whatever was attached before the call stays attached, which
// the second-attach test relies on.
std::string RefusalOf(const PeakletParams& params, const PeakletImage& image) {
  try {
    peakletPrepareImage(params, image);
  } catch (const PeakletError& e) {
    return e.what();
  }
  peakletCleanup(false);
  return "";
}

}  // namespace

TEST(DetectionState, SecondAttachIsRefusedUntilCleanup) {
  PeakletParams params;
  peakletPrepareImage(params, kGrey3x2);
  BAry* attached = g_preprocessed_image;
  int cols = g_cols;
  EXPECT_EQ(RefusalOf(params, kGrey3x2),
            "Preprocessed image already assigned. Missing call to peakletCleanup?");
  // The refused attach below leaves this image with the test, which is why the same pointer can be
  // attached after cleanup.
  BAry* other = ConsFramedImage(4, 4);
  EXPECT_THROW(peakletAttachImage(params, other), PeakletError);
  EXPECT_EQ(g_preprocessed_image, attached);
  EXPECT_EQ(g_cols, cols);
  peakletCleanup(false);
  EXPECT_EQ(g_preprocessed_image, nullptr);
  peakletAttachImage(params, other);  // takes ownership now
  EXPECT_EQ(g_preprocessed_image, other);
  // Four pixel columns plus one frame column on each side.
  EXPECT_EQ(g_cols, 6);
  peakletCleanup(false);
}

// One channel goes with preprocess 0 and three channels with a nonzero value. The last case
// satisfies that rule and fails only in the preprocessing itself.
TEST(DetectionState, PrepareRefusalsNameTheCauseAndAttachNothing) {
  const unsigned char rgb[18] = {};
  struct Case {
    unsigned channels;
    int preprocess;
    const char* message;
  } cases[] = {
      {1, 1, "Preprocessing defined on one channel image!"},
      {3, 0, "No preprocessing defined on three channel image!"},
      {2, 1, "Unsupported number of colour channels!"},
      {4, 1, "Unsupported number of colour channels!"},
      {0, 0, "Unsupported number of colour channels!"},
      {3, 8, "Can't preprocess image."},
  };
  for (const Case& c : cases) {
    PeakletParams params;
    params.preprocess = c.preprocess;
    CaptureStdout();
    EXPECT_EQ(RefusalOf(params, {3, 2, c.channels, rgb}), c.message);
    // Ends the capture and drops the text; googletest allows one stdout capture at a time, so the
    // next round could not start without this.
    GetCapturedStdout();
    EXPECT_EQ(g_preprocessed_image, nullptr);
  }
}

TEST(DetectionState, ImagesThatCannotBeFramedAreRefused) {
  PeakletParams params;
  EXPECT_NE(RefusalOf(params, {3, 2, 1, nullptr}), "");
  // Never read: the size is refused first.
  const unsigned char one = 0;
  // 70000 * 70000 is 4,900,000,000, more than 32 bits can hold.
  EXPECT_NE(RefusalOf(params, {70000, 70000, 1, &one}), "");
  // Adding two frame columns to this width would wrap to 1 in 32-bit unsigned arithmetic.
  EXPECT_NE(RefusalOf(params, {0xFFFFFFFFu, 1, 1, &one}), "");
  EXPECT_EQ(g_preprocessed_image, nullptr);
  EXPECT_THROW(peakletAttachImage(params, nullptr), PeakletError);
}

TEST(DetectionState, EmptyImagesAreValid) {
  PeakletParams params;
  // With a zero side there are no pixels, so a null pointer is accepted here though it is refused
  // for a 3 x 2 image.
  for (PeakletImage image : {PeakletImage{0, 5, 1, nullptr}, PeakletImage{5, 0, 1, nullptr}}) {
    auto result = getRLEPeaklet(params, image, 3);
    EXPECT_TRUE(result.first.empty());
    EXPECT_TRUE(result.second.empty());
  }
}

TEST(DetectionState, CleanupWithoutImageOnlyMovesTheEndStamp) {
  // A copy, since cleanup writes to the global itself.
  PeakletStats before = g_peaklet_stats;
  peakletCleanup(false);
  EXPECT_EQ(g_preprocessed_image, nullptr);
  EXPECT_GE(g_peaklet_stats.t_end, before.t_end);
  EXPECT_EQ(g_peaklet_stats.t_start, before.t_start);
  EXPECT_EQ(g_peaklet_stats.t_regions, before.t_regions);
}

TEST(DetectionState, AttachStampsAndReplacement) {
  PeakletParams params;
  peakletAttachImage(params, ConsFramedImage(3, 3));
  const PeakletStats& s = *peakletStats();
  EXPECT_EQ(s.replaced_pixels, 0);
  // An image attached directly skips preprocessing, so the two stamps nearly coincide.
  EXPECT_LT(s.t_preprocess - s.t_start, 0.01);
  EXPECT_LE(s.t_replace, s.t_histogram);
  EXPECT_LE(s.t_histogram, s.t_sort);
  EXPECT_LT(s.t_sort - s.t_replace, 0.01);
  peakletCleanup(false);

  params.replace_with_ext = true;
  // The lone 9 is lowered to its neighbours' 0, so exactly one pixel counts as replaced.
  const unsigned char peak[9] = {0, 0, 0, 0, 9, 0, 0, 0, 0};
  peakletPrepareImage(params, {3, 3, 1, peak});
  EXPECT_EQ(peakletStats()->replaced_pixels, 1);
  EXPECT_EQ(g_preprocessed_image->row_ptr[1][1], 0);
  peakletCleanup(false);
}

TEST(DetectionState, InversionTwiceRestoresAndOneChannelIsCopied) {
  PeakletParams params;
  Attached attached(Grey(3, 2, {1, 2, 3, 4, 5, 250}), params);
  BAry* image = g_preprocessed_image;
  EXPECT_EQ(image->row_ptr[1][2], 250);
  // Works in place as 255 - v: the pointer taken earlier now reads 254 for 1 and 5 for 250.
  peakletInvertImage();
  EXPECT_EQ(image->row_ptr[0][0], 254);
  EXPECT_EQ(image->row_ptr[1][2], 5);
  peakletInvertImage();
  EXPECT_EQ(image->row_ptr[0][0], 1);
  EXPECT_EQ(image->row_ptr[1][2], 250);
}

TEST(DetectionState, DriversWithoutImageAreRefused) {
  PeakletParams params;
  std::vector<RLERegion> out;
  EXPECT_THROW(peakletRLERegions(params, false, out), PeakletError);
  EXPECT_THROW(peakletInvertImage(), PeakletError);
}

TEST(TimingTable, ExactLines) {
  // Each row is a stamp minus the one before it, as a share of t_end - t_start = 4. Peaklet and
  // thresh + is 11.5 - 10.5 = 1, or 25 %. Without the minus rows the total still spans all 4
  // seconds, so the percentages add up to 50.
  PeakletStats s;
  s.t_start = 10.0;
  s.t_preprocess = 10.5;
  s.t_replace = 10.5;
  s.t_histogram = 10.5;
  s.t_sort = 10.5;
  s.t_regions_plus = 11.5;
  s.t_output_plus = 12.0;
  s.t_regions = 13.0;
  s.t_output = 14.0;
  s.t_end = 14.0;
  CaptureStdout();
  s.DumpTimeStats(false);
  EXPECT_EQ(GetCapturedStdout(),
            "\nPreprocessing        : 0.5000 sec (12.50 %)\n"
            "Replace peaklet      : 0.0000 sec ( 0.00 %)\n"
            "Histogram            : 0.0000 sec ( 0.00 %)\n"
            "Sort                 : 0.0000 sec ( 0.00 %)\n"
            "Peaklet and thresh + : 1.0000 sec (25.00 %)\n"
            "Output             + : 0.5000 sec (12.50 %)\n"
            "Total                : 4.0000 sec\n\n");
  CaptureStdout();
  // The minus rows continue from t_output_plus: 13 - 12 and 14 - 13.
  s.DumpTimeStats(true);
  std::string both = GetCapturedStdout();
  EXPECT_NE(both.find("Output             + : 0.5000 sec (12.50 %)\n"
                      "Peaklet and thresh - : 1.0000 sec (25.00 %)\n"
                      "Output             - : 1.0000 sec (25.00 %)\n"
                      "Total                : 4.0000 sec\n\n"),
            std::string::npos);
}

TEST(TimingTable, ZeroTotalGivesDivisionResults) {
  PeakletStats s;
  CaptureStdout();
  s.DumpTimeStats(false);
  std::string text = GetCapturedStdout();
  // The match stops at the bracket because 0 / 0 may print as nan or -nan, with padding that
  // differs accordingly; the next search starts at "nan" for the same reason.
  EXPECT_NE(text.find("Preprocessing        : 0.0000 sec ("), std::string::npos) << text;
  EXPECT_NE(text.find("nan %)\nReplace peaklet      : 0.0000 sec ("), std::string::npos) << text;
  EXPECT_NE(text.find("Total                : 0.0000 sec\n\n"), std::string::npos);
}
