// The thread's buffer of label cells and the tiling of one-thread passes:
// the buffer is reused, bounded and released; whatever a reused buffer
// holds, a detection's output is that of a thread without one; large
// unmasked passes on one thread are tiled and equal the sequential pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cellBuffers.h"
#include "detect.h"
#include "support/oracle_checks.h"
#include "support/oracle_images.h"
#include "support/records.h"
#include "support/sequential_passes.h"
#include "support/test_support.h"
#include "testHooks.h"
#include "threads.h"
#include "tiledGrowing.h"

namespace {

using oracle::GreyImage;
using peaklet::PeakletParams;
using utls::Ary;

// Runs `body` on a new thread, which starts without a buffer.
template <class Body>
void OnNewThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(CellBuffers, ReusedBoundedAndReleased) {
  OnNewThread([] {
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 0u);
    Ary<uint64_t>* a = peaklet::ConsCellAry(-1, -1, 100, 50);
    uint64_t* const data = a->data;
    EXPECT_EQ(&a->row_ptr[-1][-1], data);
    EXPECT_EQ(&a->row_ptr[100][50], data + 102 * 52 - 1);
    peaklet::DestCellAry(a);
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 102u * 52 * 8);
    // A smaller array takes the same memory; one taken while it is in use
    // gets memory of its own, which is not kept.
    Ary<uint64_t>* b = peaklet::ConsCellAry(-1, -1, 10, 10);
    Ary<uint64_t>* c = peaklet::ConsCellAry(-1, -1, 10, 10);
    EXPECT_EQ(b->data, data);
    EXPECT_NE(c->data, data);
    peaklet::DestCellAry(c);
    peaklet::DestCellAry(b);
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 102u * 52 * 8);
    // Beyond the bound: the kept buffer is freed first, the array allocated,
    // used and freed, nothing kept.
    const int side = 1200;  // 11.5 MB of cells
    ASSERT_GT(size_t(side + 2) * (side + 2) * 8, peaklet::KEPT_CELL_BYTES);
    Ary<uint64_t>* big = peaklet::ConsCellAry(-1, -1, side, side);
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 0u);
    big->row_ptr[side][side] = 7;
    big->row_ptr[-1][-1] = 7;
    peaklet::DestCellAry(big);
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 0u);
    // A mark array shares the buffer of the cells.
    Ary<uint64_t>* cells = peaklet::ConsCellAry(-1, -1, 100, 50);
    uint64_t* const kept = cells->data;
    peaklet::DestCellAry(cells);
    Ary<unsigned short>* marks = peaklet::ConsMarkAry(-1, -1, 100, 50);
    EXPECT_EQ(static_cast<void*>(marks->data), static_cast<void*>(kept));
    EXPECT_EQ(&marks->row_ptr[100][50], marks->data + 102 * 52 - 1);
    peaklet::DestMarkAry(marks);
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 102u * 52 * 8);
    // A larger array within the bound replaces the buffer.
    Ary<uint64_t>* larger = peaklet::ConsCellAry(-1, -1, 500, 500);
    peaklet::DestCellAry(larger);
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 502u * 502 * 8);
    peaklet::releaseThreadBuffers();
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 0u);
    peaklet::releaseThreadBuffers();  // twice: nothing to free
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 0u);
  });
}

TEST(CellBuffers, ReleaseWhileInUseKeepsTheArray) {
  OnNewThread([] {
    Ary<uint64_t>* a = peaklet::ConsCellAry(-1, -1, 20, 20);
    peaklet::releaseThreadBuffers();
    for (int r = -1; r <= 20; ++r)
      for (int c = -1; c <= 20; ++c) a->row_ptr[r][c] = r * 100 + c;
    EXPECT_EQ(a->row_ptr[20][20], 2020u);
    peaklet::DestCellAry(a);
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 22u * 22 * 8);
  });
}

// The records of detections of both polarities, as text.
std::string Detected(const GreyImage& image, const PeakletParams& params) {
  const auto regions = peaklet::getRLEPeaklet(params, oracle::ViewOf(image), 3);
  return records::Describe(regions.first) + records::Describe(regions.second);
}

// Fills the thread's buffer, grown to the bound, with `pattern` bytes.
void SoilBuffer(unsigned char pattern) {
  const int side = 700;
  ASSERT_LE(size_t(side + 2) * (side + 2) * 8, peaklet::KEPT_CELL_BYTES);
  Ary<uint64_t>* a = peaklet::ConsCellAry(-1, -1, side, side);
  std::memset(a->data, pattern, size_t(side + 2) * (side + 2) * 8);
  peaklet::DestCellAry(a);
}

GreyImage Noise(int width, int height, int levels, unsigned seed) {
  std::mt19937 rng(seed);
  GreyImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i)
    image.pixels.push_back(static_cast<unsigned char>(rng() % levels * (256 / levels)));
  return image;
}

GreyImage Waves(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  GreyImage image{width, height, {}};
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      image.pixels.push_back(static_cast<unsigned char>(
          std::min(255.0, std::max(0.0, 128 + 90 * std::sin(c * 0.031) * std::sin(r * 0.023) +
                                            double(rng() % 50)))));
  return image;
}

TEST(CellBuffers, WhatABufferHoldsChangesNoOutput) {
  peaklet_test::Netpbm netpbm;
  ASSERT_TRUE(peaklet_test::ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/roofs1.ppm", netpbm));
  const GreyImage roofs = oracle::ChannelOf(netpbm), noise = Noise(97, 61, 7, 1),
                  tiny = Noise(3, 2, 2, 3), large = Waves(1000, 960, 2);  // tiled
  PeakletParams method1, margin0;
  method1.nms_method = 1;
  margin0.min_margin = 0;
  margin0.min_size = 0;
  const struct {
    const GreyImage* image;
    PeakletParams params;
  } cases[] = {{&roofs, PeakletParams()}, {&noise, PeakletParams()}, {&tiny, PeakletParams()},
               {&large, PeakletParams()}, {&roofs, method1},         {&noise, margin0},
               {&tiny, margin0},          {&large, method1}};
  std::vector<std::string> fresh;
  OnNewThread([&] {
    peaklet::setNumThreads(1);
    for (const auto& c : cases) {
      peaklet::releaseThreadBuffers();
      fresh.push_back(Detected(*c.image, c.params));
    }
  });
  OnNewThread([&] {
    for (unsigned char pattern : {0x00, 0xFF, 0x5A, 0x01})
      for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SoilBuffer(pattern);
        EXPECT_EQ(Detected(*cases[i].image, cases[i].params), fresh[i])
            << "case " << i << " pattern " << int(pattern);
      }
  });
  peaklet::setNumThreads(0);
}

// One thread tiles a pass from three megapixels, into tiles of
// about a quarter megapixel whose cells the thread keeps.
TEST(OneThreadTiling, ChosenBySizeAndParameters) {
  peaklet::s_thresh_par par = {};
  par.min_size = 30;
  par.min_margin = 10;
  peaklet::s_thresh_par method2 = par;
  method2.nms_method = 2;
  const struct {
    int width, height;
    const peaklet::s_thresh_par* par;
    bool tiled;
  } cases[] = {{640, 478, &par, false},  {1155, 866, &par, false}, {2000, 1499, &par, false},
               {2000, 1500, &par, true}, {4619, 3464, &par, true}, {4619, 3464, &method2, false},
               {3000000, 1, &par, true}, {1, 3000000, &par, true}, {75000, 40, &par, true}};
  for (const auto& c : cases) {
    utls::BAry* image = peaklet::ConsFramedImage(c.width, c.height);
    peaklet::s_tiling tiling;
    const bool tiled = peaklet::ChooseOneThreadTiling(image, *c.par, tiling);
    peaklet::DestFramedImage(image);
    ASSERT_EQ(tiled, c.tiled) << c.width << " x " << c.height;
    if (!tiled) continue;
    const double pixels = double(c.width) * c.height;
    const size_t tiles = tiling.row_starts.size() * tiling.col_starts.size();
    EXPECT_GE(tiles, 2u) << c.width << " x " << c.height;
    // Every tile's cells, frame included, within what the thread keeps.
    for (size_t b = 0; b < tiling.row_starts.size(); ++b)
      for (size_t k = 0; k < tiling.col_starts.size(); ++k) {
        const int r1 = b + 1 < tiling.row_starts.size() ? tiling.row_starts[b + 1] : c.height;
        const int c1 = k + 1 < tiling.col_starts.size() ? tiling.col_starts[k + 1] : c.width;
        const double h = r1 - tiling.row_starts[b], w = c1 - tiling.col_starts[k];
        EXPECT_GE(h * w, 0.5 * pixels / tiles) << c.width << " x " << c.height;
        if (c.width > 2000 && c.height > 2000) {
          EXPECT_LE((h + 2) * (w + 2) * 8, double(peaklet::KEPT_CELL_BYTES))
              << c.width << " x " << c.height;
        }
      }
  }
}

TEST(OneThreadTiling, LargePassEqualsTheSequentialPassMaskedStaysSequential) {
  const GreyImage image = Waves(2000, 1500, 4);
  std::vector<unsigned char> mask(image.pixels.size(), 0);
  for (int r = 0; r < image.height; ++r)
    for (int c = 0; c < image.width; ++c)
      mask[size_t(r) * image.width + c] =
          (r - 740) * (r - 740) + (c - 1000) * (c - 1000) < 660 * 660;
  peaklet::ImageView view;
  view.data = image.pixels.data();
  view.width = image.width;
  view.height = image.height;
  peaklet::ImageView masked = view;
  masked.mask = mask.data();
  auto text = [](const std::vector<peaklet::TypeRegions>& result) {
    std::string out;
    for (const peaklet::TypeRegions& t : result) out += records::Describe(t.rle);
    return out;
  };
  peaklet::DetectSettings one;
  one.threads = 1;
  std::string sequential, sequential_masked;
  {
    peaklet_test::SequentialPasses passes;
    sequential = text(peaklet::detect(view, {1, 2}, PeakletParams(), one));
    sequential_masked = text(peaklet::detect(masked, {1, 2}, PeakletParams(), one));
  }
  long before = peaklet::TiledPassCount();
  EXPECT_EQ(text(peaklet::detect(view, {1, 2}, PeakletParams(), one)), sequential);
  EXPECT_EQ(peaklet::TiledPassCount() - before, 2);
  before = peaklet::TiledPassCount();
  EXPECT_EQ(text(peaklet::detect(masked, {1, 2}, PeakletParams(), one)), sequential_masked);
  EXPECT_EQ(peaklet::TiledPassCount() - before, 0);
  EXPECT_NE(sequential, sequential_masked);
}

// The mapping of this process that holds `address` (/proc/self/smaps):
// its range and its VmFlags; found false when none does.
struct Mapping {
  bool found = false;
  uintptr_t start = 0, end = 0;
  std::string flags;
};

Mapping MappingOf(const void* address) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  Mapping m, current;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long long start = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > 8) {
      current = Mapping();
      current.found = true;
      current.start = static_cast<uintptr_t>(start);
      current.end = static_cast<uintptr_t>(end);
    } else if (line.compare(0, 8, "VmFlags:") == 0 && current.found && current.start <= at &&
               at < current.end) {
      m = current;
      m.flags = line.substr(8) + " ";
    }
  }
  return m;
}

bool Advised(const Mapping& m) {
  return m.flags.find(" hg ") != std::string::npos;
}

bool HugePagesOffered() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(setting, text);
  return text.find("[never]") == std::string::npos && !text.empty();
}

long long g_mapped_bytes = 0;
void CountMapped(long long bytes) {
  g_mapped_bytes += bytes;
}

// Cell arrays of 8 MiB and more are mappings of their own: aligned to a huge
// page, exactly as long as the array (rounded to pages), advised to use huge
// pages, and gone with the advice when the array is released. Smaller arrays
// share malloc's memory, which is never advised.
TEST(CellBuffers, OnlyTheLargeArraysOwnMappingsCarryHugePageAdvice) {
  if (!MappingOf(&g_mapped_bytes).found) GTEST_SKIP() << "no /proc/self/smaps";
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  OnNewThread([&] {
    peaklet::SetCellMapHook(CountMapped);
    const struct {
      int rows, cols;  // the array's rows x cols cells, with its frame
      bool mapped;
    } cases[] = {{1202, 1202, true}, {1024, 1024, true}, {1023, 1024, false},
                 {700, 700, false},  {5, 300000, true},  {100, 52, false}};
    for (const auto& c : cases) {
      const size_t bytes = size_t(c.rows) * c.cols * 8;
      Ary<uint64_t>* a = peaklet::ConsCellAry(-1, -1, c.rows - 2, c.cols - 2);
      a->row_ptr[c.rows - 2][c.cols - 2] = 1;  // the whole array is usable
      a->row_ptr[-1][-1] = 1;
      const Mapping m = MappingOf(a->data);
      ASSERT_TRUE(m.found) << c.rows << " x " << c.cols;
      const uintptr_t data = reinterpret_cast<uintptr_t>(a->data);
      if (c.mapped) {
        const size_t length = (bytes + page - 1) / page * page;
        EXPECT_EQ(data % (size_t{2} << 20), 0u) << c.rows << " x " << c.cols;
        EXPECT_EQ(m.start, data) << c.rows << " x " << c.cols;
        EXPECT_EQ(m.end, data + length) << c.rows << " x " << c.cols;
        EXPECT_EQ(g_mapped_bytes, static_cast<long long>(length));
        EXPECT_TRUE(Advised(m) || !HugePagesOffered()) << c.rows << " x " << c.cols;
      } else {
        EXPECT_FALSE(Advised(m)) << c.rows << " x " << c.cols;
        EXPECT_EQ(g_mapped_bytes, 0);
      }
      const void* const address = a->data;
      peaklet::DestCellAry(a);
      EXPECT_EQ(g_mapped_bytes, 0) << c.rows << " x " << c.cols;
      if (c.mapped) {
        const Mapping after = MappingOf(address);
        EXPECT_FALSE(after.found && Advised(after)) << c.rows << " x " << c.cols;
      }
    }
    // The boundary stage's marks follow the same rule.
    Ary<unsigned short>* marks = peaklet::ConsMarkAry(-1, -1, 2998, 1998);
    const Mapping m = MappingOf(marks->data);
    EXPECT_EQ(m.start, reinterpret_cast<uintptr_t>(marks->data));
    EXPECT_GT(g_mapped_bytes, 0);
    peaklet::DestMarkAry(marks);
    EXPECT_EQ(g_mapped_bytes, 0);
    peaklet::SetCellMapHook(nullptr);
    peaklet::releaseThreadBuffers();
  });
}

// A thread whose buffer its end could not free keeps none: every array gets
// memory of its own and gives it back, and detections are unchanged.
TEST(CellBuffers, NoBufferIsKeptWhenTheThreadCannotFreeItAtItsEnd) {
  const GreyImage noise = Noise(97, 61, 7, 4);
  std::string kept, unkept;
  OnNewThread([&] {
    peaklet::setNumThreads(1);
    kept = Detected(noise, PeakletParams());
    EXPECT_GT(peaklet::ThreadBufferBytes(), 0u);
  });
  OnNewThread([&] {
    peaklet::SetTestThreadKeyRefused(true);
    Ary<uint64_t>* a = peaklet::ConsCellAry(-1, -1, 100, 50);
    a->row_ptr[100][50] = 3;
    peaklet::DestCellAry(a);
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 0u);
    unkept = Detected(noise, PeakletParams());
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 0u);
    peaklet::SetTestThreadKeyRefused(false);
    // Once the key can be set again, the thread keeps its buffer.
    peaklet::DestCellAry(peaklet::ConsCellAry(-1, -1, 100, 50));
    EXPECT_EQ(peaklet::ThreadBufferBytes(), 102u * 52 * 8);
  });
  peaklet::setNumThreads(0);
  EXPECT_EQ(unkept, kept);
}

}  // namespace
