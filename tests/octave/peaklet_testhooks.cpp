// Test-only MEX file for the Octave tests. It holds its own copy of the
// gateway (built with its entry renamed to peaklet_gateway_entry) and adds
// fault injection and the conversions the gateway never calls:
//
//   [...] = peaklet_testhooks(IMAGE, PARAMS, REGION_TYPES)   the gateway
//   peaklet_testhooks('arm', KIND, N)   in the following gateway calls the
//           N-th event of KIND fails (N = 0 only counts): 'allocation'
//           (operator new throws std::bad_alloc), 'host' (an mx creation
//           raises a host error), 'refusal' (an mx creation throws
//           peaklet::PeakletError)
//   peaklet_testhooks('disarm')
//   n = peaklet_testhooks('events')     events counted since arming
//   tf = peaklet_testhooks('attached')  whether an image is attached
//   M = peaklet_testhooks('import_rle', M0)           exportRLE(importRLE(M0))
//   M = peaklet_testhooks('export_rle', M0, sx, sy)   scaled exportRLE
//   S = peaklet_testhooks('import_regions', S0)   ExportRLEPeaklet(ImportRLEPeaklet(S0))
//   R = peaklet_testhooks('convert', EXT, AREA, SIMPLIFY)   ConvertResult of
//           one region whose extended boundary is EXT (2 x K, [row; col])
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"
#undef mexFunction
extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

#include "libPeaklet.h"
#include "matlabpeaklet.h"

namespace {

enum class Fault { none, allocation, host, refusal };

// Allocations happen on the gateway's worker threads too: the event count
// and the countdown are shared by all threads, and the N-th event of any
// thread fails.
Fault armed = Fault::none;               // what the gateway calls inject
std::atomic<Fault> active{Fault::none};  // set only while the gateway runs
std::atomic<long> countdown{0};
std::atomic<long> events{0};

bool Fails(Fault kind) {
  if (active.load() != kind) return false;
  ++events;
  return countdown.fetch_sub(1) == 1;
}

void* Allocate(std::size_t n) {
  if (Fails(Fault::allocation)) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

// The host's own definition of an interposed function, looked up in the
// library that defines mexPrintf (this file does not interpose that one).
template <class F>
F* Host(const char* name) {
  static void* library = [] {
    Dl_info info;
    void* handle = nullptr;
    if (dladdr(reinterpret_cast<void*>(&mexPrintf), &info) && info.dli_fname)
      handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    return handle;
  }();
  F* host = library ? reinterpret_cast<F*>(dlsym(library, name)) : nullptr;
  if (!host) {
    std::fprintf(stderr, "peaklet_testhooks: host function %s not found\n", name);
    std::abort();
  }
  return host;
}

void HostEvent() {
  if (Fails(Fault::host)) mexErrMsgTxt("Injected host error.");
  if (Fails(Fault::refusal)) throw peaklet::PeakletError("Injected refusal.");
}

}  // namespace

// Allocations of this MEX file (the gateway and the libraries linked into it).
void* operator new(std::size_t n) {
  return Allocate(n);
}
void* operator new[](std::size_t n) {
  return Allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

// The array creations of this MEX file; each one is an event.
extern "C" {
mxArray* mxCreateDoubleScalar(double v) {
  static auto* host = Host<mxArray*(double)>("mxCreateDoubleScalar");
  HostEvent();
  return host(v);
}
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity c) {
  static auto* host = Host<mxArray*(mwSize, mwSize, mxComplexity)>("mxCreateDoubleMatrix");
  HostEvent();
  return host(m, n, c);
}
mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
  static auto* host = Host<mxArray*(mwSize, mwSize)>("mxCreateCellMatrix");
  HostEvent();
  return host(m, n);
}
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int k, const char** names) {
  static auto* host = Host<mxArray*(mwSize, mwSize, int, const char**)>("mxCreateStructMatrix");
  HostEvent();
  return host(m, n, k, names);
}
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID id, mxComplexity c) {
  static auto* host =
      Host<mxArray*(mwSize, mwSize, mxClassID, mxComplexity)>("mxCreateNumericMatrix");
  HostEvent();
  return host(m, n, id, c);
}
}

namespace {

using namespace peaklet;

std::string Command(const mxArray* a) {
  char* text = mxArrayToString(a);
  std::string s = text ? text : "";
  mxFree(text);
  return s;
}

void RunGateway(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  active = armed;
  try {
    peaklet_gateway_entry(nlhs, plhs, nrhs, prhs);
  } catch (...) {
    active = Fault::none;
    throw;
  }
  active = Fault::none;
}

void Arm(int nrhs, const mxArray* prhs[]) {
  if (nrhs < 3) mexErrMsgTxt("arm needs a kind and a count.");
  std::string kind = Command(prhs[1]);
  countdown = static_cast<long>(mxGetScalar(prhs[2]));
  events = 0;
  if (kind == "allocation")
    armed = Fault::allocation;
  else if (kind == "host")
    armed = Fault::host;
  else if (kind == "refusal")
    armed = Fault::refusal;
  else
    mexErrMsgTxt("Unknown fault kind.");
}

mxArray* Convert(int nrhs, const mxArray* prhs[]) {
  if (nrhs < 4) mexErrMsgTxt("convert needs EXT, AREA and SIMPLIFY.");
  std::vector<BoundaryRegion> regions(1);
  const double* ext = mxGetPr(prhs[1]);
  for (size_t k = 0; k < mxGetN(prhs[1]); ++k)
    regions[0].extboundary.push_back(
        {static_cast<int>(ext[2 * k]), static_cast<int>(ext[2 * k + 1])});
  regions[0].area = static_cast<int>(mxGetScalar(prhs[2]));
  PeakletMEXParams params;
  params.simplify_contour = mxGetScalar(prhs[3]) != 0;
  return ConvertResult(regions, params);
}

mxArray* Hook(const std::string& command, int nrhs, const mxArray* prhs[]) {
  if (command == "events") return mxCreateDoubleScalar(static_cast<double>(events.load()));
  if (command == "attached") return mxCreateLogicalScalar(g_preprocessed_image != nullptr);
  if (command == "disarm") {
    armed = Fault::none;
    return mxCreateDoubleScalar(0);
  }
  if (command == "arm") {
    Arm(nrhs, prhs);
    return mxCreateDoubleScalar(0);
  }
  if (command == "import_rle" && nrhs >= 2) {
    std::vector<RLEItem> rle;
    importRLE(prhs[1], rle);
    return exportRLE(rle);
  }
  if (command == "export_rle" && nrhs >= 4) {
    std::vector<RLEItem> rle;
    importRLE(prhs[1], rle);
    return exportRLE(rle, static_cast<int>(mxGetScalar(prhs[2])),
                     static_cast<int>(mxGetScalar(prhs[3])));
  }
  if (command == "import_regions" && nrhs >= 2) {
    std::vector<RLERegion> regions;
    ImportRLEPeaklet(prhs[1], regions);
    return ExportRLEPeaklet(regions);
  }
  if (command == "convert") return Convert(nrhs, prhs);
  mexErrMsgTxt("Unknown test hook.");
  return nullptr;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 1 || !mxIsChar(prhs[0])) return RunGateway(nlhs, plhs, nrhs, prhs);
  const std::string command = Command(prhs[0]);
  static char message[512];
  message[0] = '\0';
  try {
    plhs[0] = Hook(command, nrhs, prhs);
  } catch (const std::logic_error& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "Out of memory.");
  }
  if (message[0]) mexErrMsgTxt(message);
}
