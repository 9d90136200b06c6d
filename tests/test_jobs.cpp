// The executor's list of passes (executor.h): run at once and in turn, a list
// gives every job the records, the channel and the flags of the job run on
// its own (its channel converted, attached, complemented for a bright job),
// and a failing job is reported without the others waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor.h"
#include "pass.h"
#include "peaklet.h"
#include "support/records.h"
#include "support/test_support.h"

namespace {

using peaklet::BAry;
using peaklet::PeakletParams;
using peaklet::RLERegion;

// A grey image of blobs: random values smoothed so that regions nest.
peaklet_test::GreyImage Blobs(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> noise(static_cast<size_t>(width) * height);
  for (int& v : noise) v = static_cast<int>(rng() % 256);
  std::vector<unsigned char> pixels(noise.size());
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      int sum = 0, n = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = r + dr, cc = c + dc;
          if (rr < 0 || cc < 0 || rr >= height || cc >= width) continue;
          sum += noise[static_cast<size_t>(rr) * width + cc];
          ++n;
        }
      pixels[static_cast<size_t>(r) * width + c] = static_cast<unsigned char>(sum / n);
    }
  return peaklet_test::Grey(width, height, pixels);
}

BAry* Convert(const peaklet_test::GreyImage& image) {
  BAry* channel = nullptr;
  peaklet::CPreprocessRGBSeq().preprocess(image.view(), 0, channel);
  return channel;
}

std::vector<unsigned char> Pixels(const BAry* image) {
  std::vector<unsigned char> out;
  for (int r = 0; r < image->rows - 2; ++r)
    out.insert(out.end(), image->row_ptr[r], image->row_ptr[r] + image->cols - 2);
  return out;
}

struct JobShape {
  size_t channel;
  bool bright;
};

// What one job gives when run on its own.
struct Outcome {
  std::vector<RLERegion> records;
  std::vector<unsigned char> channel;  // as its pass saw it
  bool fresh = false;
  bool inverted = false;
};

PeakletParams Params(bool replace) {
  PeakletParams p;
  p.min_size = 2;
  p.max_area = 0.5;
  p.min_margin = 4;
  p.replace_with_ext = replace;
  return p;
}

// Every job alone: its channel converted and attached, complemented for a
// bright job, the pass, the channel read and released. Its flags follow from
// the list: a fresh channel for the first job of a run, a complement where
// the polarity differs from how the job before left the channel.
std::vector<Outcome> OneByOne(const std::vector<peaklet_test::GreyImage>& images,
                              const std::vector<JobShape>& shapes, const PeakletParams& params) {
  std::vector<Outcome> out(shapes.size());
  for (size_t k = 0; k < shapes.size(); ++k) {
    const bool first = k == 0 || shapes[k].channel != shapes[k - 1].channel;
    out[k].fresh = first;
    out[k].inverted = first ? shapes[k].bright : shapes[k].bright != shapes[k - 1].bright;
    peaklet::peakletAttachImage(params, Convert(images[shapes[k].channel]));
    if (shapes[k].bright) peaklet::peakletInvertImage();
    peaklet::peakletRLERegions(params, shapes[k].bright, out[k].records);
    out[k].channel = Pixels(peaklet::g_preprocessed_image);
    peaklet::peakletCleanup(false);
  }
  return out;
}

struct ListRun {
  peaklet::s_job_list list;
  std::vector<Outcome> out;
};

void Build(ListRun& run, const std::vector<peaklet_test::GreyImage>& images,
           const std::vector<JobShape>& shapes, const PeakletParams& params) {
  run.out.assign(shapes.size(), Outcome());
  for (const peaklet_test::GreyImage& image : images)
    run.list.channels.push_back({[&image] { return Convert(image); }, params});
  for (size_t k = 0; k < shapes.size(); ++k) {
    peaklet::s_job job;
    job.channel = shapes[k].channel;
    job.bright = shapes[k].bright;
    Outcome& o = run.out[k];
    job.pass = [&o, &params, bright = job.bright] {
      peaklet::peakletRLERegions(params, bright, o.records);
    };
    job.keep = [&o] { o.channel = Pixels(peaklet::g_preprocessed_image); };
    run.list.jobs.push_back(job);
  }
}

void ExpectSame(const std::vector<Outcome>& want, const std::vector<Outcome>& got,
                const peaklet::s_list_stamps& stamps, const std::string& what) {
  ASSERT_EQ(stamps.jobs.size(), want.size()) << what;
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_TRUE(records::SameRecords(want[k].records, got[k].records))
        << what << " job " << k << ": "
        << records::FirstDifference(want[k].records, got[k].records);
    EXPECT_FALSE(want[k].records.empty()) << what << " job " << k;
    EXPECT_EQ(want[k].channel, got[k].channel) << what << " job " << k;
    EXPECT_EQ(stamps.jobs[k].fresh_channel, want[k].fresh) << what << " job " << k;
    EXPECT_EQ(stamps.jobs[k].inverted_channel, want[k].inverted) << what << " job " << k;
    EXPECT_GE(stamps.jobs[k].seconds, 0) << what << " job " << k;
    EXPECT_GE(stamps.jobs[k].conversion, 0) << what << " job " << k;
    if (!want[k].fresh) {
      EXPECT_EQ(stamps.jobs[k].conversion, 0) << what << " job " << k;
    }
  }
  EXPECT_EQ(peaklet::g_preprocessed_image, nullptr) << what;
}

struct ListCase {
  const char* name;
  std::vector<JobShape> jobs;
};

const ListCase kLists[] = {
    {"two_polarities", {{0, false}, {0, true}}},
    {"bright_first", {{0, true}, {0, false}}},
    {"back_and_forth", {{0, false}, {0, true}, {0, false}, {0, true}}},
    {"two_channels", {{0, true}, {0, true}, {1, false}, {1, true}}},
    {"channel_again", {{1, false}, {0, true}, {1, true}, {1, false}, {0, false}}},
    {"one_job", {{1, true}}},
};

TEST(JobList, AtOnceAndInTurnGiveEveryJobWhatItGivesOnItsOwn) {
  const std::vector<peaklet_test::GreyImage> images = {Blobs(37, 29, 1), Blobs(23, 41, 2)};
  for (bool replace : {false, true}) {
    const PeakletParams params = Params(replace);
    for (const ListCase& c : kLists) {
      const std::string what = std::string(c.name) + (replace ? " replaced" : "");
      const std::vector<Outcome> want = OneByOne(images, c.jobs, params);
      ListRun in_turn;
      Build(in_turn, images, c.jobs, params);
      const peaklet::s_list_stamps turn = peaklet::RunJobsInTurn(in_turn.list, 1);
      EXPECT_FALSE(turn.at_once);
      ExpectSame(want, in_turn.out, turn, what + " in turn");
      for (int threads : {2, 3, 8}) {
        ListRun at_once;
        Build(at_once, images, c.jobs, params);
        const peaklet::s_list_stamps once = peaklet::RunJobsAtOnce(at_once.list, threads);
        EXPECT_TRUE(once.at_once);
        ExpectSame(want, at_once.out, once, what + " at once on " + std::to_string(threads));
      }
    }
  }
}

TEST(JobList, AJobWithoutAPassOnlyPutsTheChannelInItsPolarity) {
  const std::vector<peaklet_test::GreyImage> images = {Blobs(31, 17, 3)};
  const PeakletParams params = Params(false);
  const std::vector<Outcome> want = OneByOne(images, {{0, false}, {0, true}}, params);
  ListRun run;
  Build(run, images, {{0, false}, {0, true}}, params);
  run.list.jobs[0].pass = nullptr;
  // One pass is left: the list runs in turn whatever the threads.
  const peaklet::s_list_stamps stamps = peaklet::RunJobs(run.list, 8, 1e9, params);
  EXPECT_FALSE(stamps.at_once);
  EXPECT_TRUE(run.out[0].records.empty());
  EXPECT_EQ(run.out[0].channel, want[0].channel);
  EXPECT_TRUE(stamps.jobs[1].inverted_channel);
  EXPECT_EQ(run.out[1].channel, want[1].channel);
  EXPECT_TRUE(records::SameRecords(run.out[1].records, want[1].records));
}

// A failure in any job of any list is thrown (that of the first failing job,
// as in turn), nothing stays attached, and the list does not wait for ever on
// a channel that was never made.
TEST(JobList, AFailingJobIsReportedAndTheOthersDoNotWait) {
  const std::vector<peaklet_test::GreyImage> images = {Blobs(19, 23, 4), Blobs(27, 13, 5)};
  const PeakletParams params = Params(false);
  const std::vector<JobShape> shapes = {{0, false}, {0, true}, {1, true}, {1, false}, {1, true}};
  struct FailCase {
    const char* name;
    size_t channel;  // SIZE_MAX: none fails to convert
    size_t pass;     // SIZE_MAX: no pass throws
    std::string message;
  };
  const FailCase cases[] = {
      {"first_channel_unconvertible", 0, SIZE_MAX, "Can't preprocess image."},
      {"second_channel_unconvertible", 1, SIZE_MAX, "Can't preprocess image."},
      {"first_pass_of_a_run_throws", SIZE_MAX, 2, "pass 2"},
      {"later_pass_throws", SIZE_MAX, 4, "pass 4"},
      {"two_fail_first_reported", 1, 1, "pass 1"},
  };
  for (const FailCase& f : cases) {
    for (int threads : {1, 2, 5}) {
      const std::string what = std::string(f.name) + " on " + std::to_string(threads);
      ListRun run;
      Build(run, images, shapes, params);
      std::atomic<int> converted{0};
      for (size_t c = 0; c < run.list.channels.size(); ++c) {
        auto convert = run.list.channels[c].convert;
        const bool fails = c == f.channel;
        run.list.channels[c].convert = [convert, fails, &converted]() -> BAry* {
          ++converted;
          return fails ? nullptr : convert();
        };
      }
      if (f.pass != SIZE_MAX)
        run.list.jobs[f.pass].pass = [k = f.pass] {
          throw peaklet::PeakletError("pass " + std::to_string(k));
        };
      std::string message;
      try {
        if (threads == 1)
          peaklet::RunJobsInTurn(run.list, 1);
        else
          peaklet::RunJobsAtOnce(run.list, threads);
      } catch (const peaklet::PeakletError& e) {
        message = e.what();
      }
      EXPECT_EQ(message, f.message) << what;
      EXPECT_GE(converted.load(), 1) << what;
      EXPECT_EQ(peaklet::g_preprocessed_image, nullptr) << what;
    }
  }
}

TEST(JobList, NothingMayBeAttachedBefore) {
  const std::vector<peaklet_test::GreyImage> images = {Blobs(9, 9, 6)};
  const PeakletParams params = Params(false);
  peaklet_test::Attached attached(images[0], params);
  ListRun run;
  Build(run, images, {{0, false}, {0, true}}, params);
  for (int threads : {1, 2}) {
    try {
      threads == 1 ? peaklet::RunJobsInTurn(run.list, 1) : peaklet::RunJobsAtOnce(run.list, 2);
      ADD_FAILURE() << "ran with an image attached";
    } catch (const peaklet::PeakletError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Preprocessed image already assigned. Missing call to peakletCleanup?");
    }
    EXPECT_NE(peaklet::g_preprocessed_image, nullptr);
  }
}

// A mask of a width x height image, row after row: blocks of pixels inside
// between diagonal bands outside.
std::vector<unsigned char> Bands(int width, int height, int seed) {
  std::vector<unsigned char> inside(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      inside[static_cast<size_t>(r) * width + c] = (r / 5 + c / 4 + seed) % 4 != 0;
  return inside;
}

peaklet::s_pass_mask Framed(const std::vector<unsigned char>& inside, int width, int height) {
  peaklet::s_pass_mask mask;
  peaklet::FramePassMask(inside.data(), width, width, height, mask);
  return mask;
}

// Every job sees its channel's mask, or the calling thread's when its channel
// has none, from its attach (the replacement of extrema reads it) to its
// pass, at once and in turn: a job on the caller's mask where its channel
// has one of its own would be refused (another size) or find other regions.
TEST(JobList, EveryJobSeesTheMaskOfItsChannel) {
  const std::vector<peaklet_test::GreyImage> images = {Blobs(37, 29, 7), Blobs(23, 41, 8)};
  std::vector<peaklet::s_pass_mask> own;
  for (size_t c = 0; c < images.size(); ++c)
    own.push_back(Framed(Bands(images[c].width, images[c].height, static_cast<int>(c)),
                         images[c].width, images[c].height));
  const peaklet::s_pass_mask small = Framed(Bands(5, 5, 2), 5, 5);
  struct MaskCase {
    const char* name;
    const peaklet::s_pass_mask* caller;
    std::vector<const peaklet::s_pass_mask*> channel;  // by channel, null: the caller's
  };
  const MaskCase cases[] = {
      {"own_masks_under_another_size", &small, {&own[0], &own[1]}},
      {"own_masks_under_none", nullptr, {&own[0], &own[1]}},
      {"one_own_one_the_callers", &own[1], {&own[0], nullptr}},
  };
  for (bool replace : {false, true}) {
    const PeakletParams params = Params(replace);
    for (const MaskCase& m : cases)
      for (const ListCase& c : kLists) {
        const std::string what = std::string(m.name) + " " + c.name + (replace ? " replaced" : "");
        // Every job alone under the mask it should see.
        std::vector<Outcome> want;
        for (const JobShape& shape : c.jobs) {
          const peaklet::s_pass_mask* mask = m.channel[shape.channel];
          peaklet::s_pass_mask_scope scope(mask ? mask : m.caller);
          want.push_back(OneByOne(images, {shape}, params)[0]);
        }
        for (size_t k = 0; k < want.size(); ++k) {
          const bool first = k == 0 || c.jobs[k].channel != c.jobs[k - 1].channel;
          want[k].fresh = first;
          want[k].inverted = first ? c.jobs[k].bright : c.jobs[k].bright != c.jobs[k - 1].bright;
        }
        const std::vector<Outcome> unmasked = OneByOne(images, c.jobs, params);
        bool masked_differs = false;
        for (size_t k = 0; k < want.size(); ++k)
          masked_differs |= !records::SameRecords(want[k].records, unmasked[k].records);
        EXPECT_TRUE(masked_differs) << what;
        peaklet::s_pass_mask_scope caller(m.caller);
        for (int threads : {1, 2, 3, 8}) {
          ListRun run;
          Build(run, images, c.jobs, params);
          for (size_t ch = 0; ch < run.list.channels.size(); ++ch)
            run.list.channels[ch].mask = m.channel[ch];
          try {
            const peaklet::s_list_stamps stamps = threads == 1
                                                      ? peaklet::RunJobsInTurn(run.list, 1)
                                                      : peaklet::RunJobsAtOnce(run.list, threads);
            ExpectSame(want, run.out, stamps, what + " on " + std::to_string(threads));
          } catch (const peaklet::PeakletError& e) {
            ADD_FAILURE() << what << " on " << threads << ": " << e.what();
          }
          EXPECT_EQ(peaklet::PassMask(), m.caller) << what;
        }
      }
  }
}

}  // namespace
