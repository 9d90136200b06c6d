// Clocks in seconds and random seeds. Plain C-style functions outside any
// namespace. get_time() is the CPU-time clock of the calling thread that
// stamps every detection stage: a stage's duration is the CPU time of the
// thread that ran it, whatever other threads do meanwhile. Readings of
// different threads are not comparable.
#ifndef PEAKLET_UTLS_TIMEUTLS_H
#define PEAKLET_UTLS_TIMEUTLS_H

// CPU time of the calling thread (POSIX clock 3); falls back to the time of
// day.
double get_time();
// CPU time of the process, all its threads (POSIX clock 2); falls back to
// the time of day.
double get_user_time();

// Wall-clock time (POSIX clock 0); falls back to the time of day.
double get_real_time();
double get_rtime();

// Resolutions of clock 0 and clock 2; 1e-6 when the system cannot tell.
double get_real_unit();
double get_time_res();

// Reads one 4-byte seed from "/dev/random"; 1 on success, 0 otherwise.
int get_safe_random_seed(unsigned int* seed);

// A seed from the random device (returns 1) or from the CPU clock (returns
// 2), plus the process id. Prints the seeds to standard output.
int get_random_seed(unsigned int* seed);

#endif
