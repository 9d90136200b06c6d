// Access to a thread's detection state. The detection state (libPeaklet.h
// and the stages behind it) exists once per thread, so any thread can run a
// detection pass on its own image.
#ifndef PEAKLET_THREADS_H
#define PEAKLET_THREADS_H

namespace peaklet {

// The calling thread's instance of a thread_local `state`, as a plain
// reference. A pass takes its thread's state once through it and hands the
// reference down: the address then stays in a register instead of being
// looked up again (in position-independent code a call into the runtime) at
// every use the compiler derives from the thread_local itself.
template <class T>
inline T& ThreadLocal(T& state) {
  T* address = &state;
#if defined(__GNUC__)
  __asm__("" : "+r"(address));
#endif
  return *address;
}

}  // namespace peaklet

#endif
