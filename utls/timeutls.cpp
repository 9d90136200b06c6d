/*
 * Reads POSIX clocks as seconds in a double and produces seeds for random generators. The time
 * getters pass a fixed clock to a shared reader, which switches to the time of day when the system
 * call fails, so callers see no error. Seeds come from a device file; get_random_seed falls back
 * to a clock and adds the process id. No state is kept between calls.
 */
#include "timeutls.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

const clockid_t kRealTimeClock = CLOCK_REALTIME;              // POSIX clock 0
const clockid_t kProcessCpuClock = CLOCK_PROCESS_CPUTIME_ID;  // POSIX clock 2
const clockid_t kThreadCpuClock = CLOCK_THREAD_CPUTIME_ID;    // POSIX clock 3

double TimeOfDay() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

// A fallback value counts from the epoch, a CPU clock from time consumed, so subtract two readings
// only if both took the same path.
double ReadClock(clockid_t clock) {
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return TimeOfDay();
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ClockResolution(clockid_t clock) {
  timespec ts;
  if (clock_getres(clock, &ts) != 0) return 1e-6;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Uses just the sub-second part: below 1000000000 from the CPU clock, below 1000000 from the time
// of day.
unsigned int ClockSeed() {
  timespec ts;
  if (clock_gettime(kProcessCpuClock, &ts) == 0) return static_cast<unsigned int>(ts.tv_nsec);
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<unsigned int>(tv.tv_usec);
}

// Unsigned addition wraps: with 32 bits, 4294967290 plus pid 10 gives 4.
unsigned int AddPid(unsigned int seed) {
  return seed + static_cast<unsigned int>(getpid());
}

}  // namespace

// Seed readers on an arbitrary device, so that an unavailable device can be
// exercised; the public functions use "/dev/random".
namespace timeutls_detail {

int get_safe_random_seed_from(const char* device, unsigned int* seed) {
  FILE* f = fopen(device, "rb");
  if (f == nullptr) return 0;
  // Requesting one whole item makes a short read return 0, which is reported as failure.
  size_t items = fread(seed, sizeof *seed, 1, f);
  fclose(f);
  return items == 1 ? 1 : 0;
}

int get_random_seed_from(const char* device, unsigned int* seed) {
  if (get_safe_random_seed_from(device, seed)) {
    printf("safe random seed: %u\n", *seed);
    *seed = AddPid(*seed);
    printf("safe random seed + pid: %u\n", *seed);
    return 1;
  }
  *seed = ClockSeed();
  printf("unsafe random seed: %u\n", *seed);
  *seed = AddPid(*seed);
  printf("unsafe random seed + pid: %u\n", *seed);
  // Nonzero like the device result, so compare with 1 to tell the sources apart.
  return 2;
}

}  // namespace timeutls_detail

double get_time() {
  return ReadClock(kThreadCpuClock);
}

double get_user_time() {
  return ReadClock(kProcessCpuClock);
}

double get_real_time() {
  return ReadClock(kRealTimeClock);
}

double get_rtime() {
  return get_real_time();
}

double get_real_unit() {
  return ClockResolution(kRealTimeClock);
}

double get_time_res() {
  return ClockResolution(kProcessCpuClock);
}

int get_safe_random_seed(unsigned int* seed) {
  return timeutls_detail::get_safe_random_seed_from("/dev/random", seed);
}

int get_random_seed(unsigned int* seed) {
  return timeutls_detail::get_random_seed_from("/dev/random", seed);
}
