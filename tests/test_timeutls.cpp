/*
 * Checks the clock and random-seed functions against the system: resolutions against clock_getres,
 * readings against time() and clock(), and seeds against the bytes of a device. The CPU-time tests
 * tell thread time from process time by keeping one thread busy while another waits. The seed
 * tests capture standard output, parse the two printed seeds with ParseSeedLines and recompute the
 * second with PlusPid, so the printed lines and the returned value are held to the same
 * arithmetic. TempFile stands in for the random device where the bytes must be known or too few.
 */
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "utls/timeutls.h"

namespace timeutls_detail {
int get_safe_random_seed_from(const char* device, unsigned int* seed);
int get_random_seed_from(const char* device, unsigned int* seed);
}  // namespace timeutls_detail

namespace {

double Resolution(clockid_t clock) {
  timespec ts;
  if (clock_getres(clock, &ts) != 0) return 1e-6;
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A file in the temporary directory holding the given bytes.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/peaklet_seedXXXXXX";
    // mkstemp replaces the X's in name itself, so name has to be a writable array and path_ is
    // copied from it only afterwards.
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

struct SeedLines {
  unsigned int first = 0, second = 0;
  bool parsed = false;
};

SeedLines ParseSeedLines(const std::string& out, const char* word) {
  SeedLines lines;
  const std::string format =
      std::string(word) + " random seed: %u\n" + word + " random seed + pid: %u\n%n";
  // %n adds nothing to sscanf's count, so 2 means that both seeds were read. consumed then has to
  // equal the length of the output, which rejects extra text after the second line.
  int consumed = -1;
  if (sscanf(out.c_str(), format.c_str(), &lines.first, &lines.second, &consumed) == 2)
    lines.parsed = consumed == static_cast<int>(out.size());
  return lines;
}

// The sum is taken in 64 bits and reduced modulo 2^32, as unsigned addition wraps: seed 4294967295
// with pid 2 gives 1.
unsigned int PlusPid(unsigned int seed) {
  return static_cast<unsigned int>((uint64_t{seed} + static_cast<uint64_t>(getpid())) %
                                   (uint64_t{1} << 32));
}

}  // namespace

TEST(TimeUtlsTest, ResolutionsAreTheClockResolutionsInSeconds) {
  EXPECT_DOUBLE_EQ(get_real_unit(), Resolution(CLOCK_REALTIME));
  EXPECT_DOUBLE_EQ(get_time_res(), Resolution(CLOCK_PROCESS_CPUTIME_ID));
  EXPECT_GT(get_real_unit(), 0);
  EXPECT_LE(get_real_unit(), 1);
}

TEST(TimeUtlsTest, RealTimeIsTheWallClock) {
  const double before = static_cast<double>(time(nullptr));
  const double real = get_real_time();
  const double r = get_rtime();
  const double after = static_cast<double>(time(nullptr));
  EXPECT_GE(real, before);
  // time() drops the fraction of a second, so a reading may lie up to one second past after.
  EXPECT_LE(r, after + 1);
  EXPECT_GE(r, real);
}

TEST(TimeUtlsTest, ReadingsDoNotDecrease) {
  // last_cpu starts from thread CPU time while the loop reads process CPU time, which includes
  // that thread's and so cannot be smaller.
  double last_real = get_real_time(), last_cpu = get_time();
  for (int i = 0; i < 1000; ++i) {
    const double real = get_rtime(), cpu = get_user_time();
    EXPECT_GE(real, last_real);
    EXPECT_GE(cpu, last_cpu);
    last_real = real;
    last_cpu = cpu;
  }
}

// With one busy thread the calling thread's CPU time is the process's.
TEST(TimeUtlsTest, GetTimeOfTheOnlyBusyThreadIsProcessCpuTime) {
  const double clock_start = static_cast<double>(clock()) / CLOCKS_PER_SEC;
  const double start = get_time();
  volatile double sink = 0;
  // The wall-clock limit ends the loop after five seconds if the CPU clock stands still, so the
  // test fails instead of hanging.
  const double wall_limit = get_real_time() + 5;
  while (get_time() - start < 0.05 && get_real_time() < wall_limit) sink = sink + 1;
  const double spent = get_time() - start;
  const double clock_spent = static_cast<double>(clock()) / CLOCKS_PER_SEC - clock_start;
  EXPECT_GE(spent, 0.05);
  EXPECT_NEAR(spent, clock_spent, 0.02);
}

// Another thread's work advances the process CPU time but not get_time()
// of a thread that waits for it.
TEST(TimeUtlsTest, GetTimeCountsOnlyTheCallingThread) {
  const double own_start = get_time();
  const double process_start = get_user_time();
  double busy_spent = 0;
  std::thread busy([&busy_spent] {
    const double start = get_time();
    const double wall_limit = get_real_time() + 5;
    volatile double sink = 0;
    while (get_time() - start < 0.1 && get_real_time() < wall_limit) sink = sink + 1;
    busy_spent = get_time() - start;
  });
  busy.join();
  EXPECT_GE(busy_spent, 0.1);
  EXPECT_GE(get_user_time() - process_start, 0.1);
  EXPECT_LT(get_time() - own_start, 0.05);
}

TEST(TimeUtlsTest, SafeSeedFromTheRandomDevice) {
  if (access("/dev/random", R_OK) != 0) GTEST_SKIP() << "/dev/random is not readable";
  unsigned int seed = 0;
  EXPECT_EQ(get_safe_random_seed(&seed), 1);

  testing::internal::CaptureStdout();
  const int kind = get_random_seed(&seed);
  const SeedLines lines = ParseSeedLines(testing::internal::GetCapturedStdout(), "safe");
  EXPECT_EQ(kind, 1);
  ASSERT_TRUE(lines.parsed);
  EXPECT_EQ(lines.second, PlusPid(lines.first));
  EXPECT_EQ(seed, lines.second);
}

TEST(TimeUtlsTest, SafeSeedIsTheDevicesFirstFourBytes) {
  // The bytes are taken from the integer's own memory, so the expected value holds in either byte
  // order; "rest" shows that what follows the first four is ignored.
  const unsigned int expected = 0xA1B2C3D4u;
  TempFile device(std::string(reinterpret_cast<const char*>(&expected), 4) + "rest");
  unsigned int seed = 0;
  EXPECT_EQ(timeutls_detail::get_safe_random_seed_from(device.path(), &seed), 1);
  EXPECT_EQ(seed, expected);

  testing::internal::CaptureStdout();
  EXPECT_EQ(timeutls_detail::get_random_seed_from(device.path(), &seed), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "safe random seed: " + std::to_string(expected) +
                "\nsafe random seed + pid: " + std::to_string(PlusPid(expected)) + "\n");
  EXPECT_EQ(seed, PlusPid(expected));
}

TEST(TimeUtlsTest, UnavailableOrShortDeviceGivesAnUnsafeSeed) {
  // Two bytes are too few for a four-byte seed, so this file must be treated like the path that
  // cannot be opened.
  TempFile short_device("ab");
  for (const char* device : {"/nonexistent/peaklet/random", short_device.path()}) {
    SCOPED_TRACE(device);
    unsigned int seed = 0;
    EXPECT_EQ(timeutls_detail::get_safe_random_seed_from(device, &seed), 0);

    testing::internal::CaptureStdout();
    const int kind = timeutls_detail::get_random_seed_from(device, &seed);
    const SeedLines lines = ParseSeedLines(testing::internal::GetCapturedStdout(), "unsafe");
    EXPECT_EQ(kind, 2);
    ASSERT_TRUE(lines.parsed);
    EXPECT_LT(lines.first, 1000000000u);  // nanoseconds of a clock reading
    EXPECT_EQ(lines.second, PlusPid(lines.first));
    EXPECT_EQ(seed, lines.second);
  }
}
