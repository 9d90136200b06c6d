// _peaklet: the compiled part of the Python package. detect() runs the
// library's detect on a NumPy image and hands every type's records over as
// flat NumPy arrays: one structured row of statistics per region, and either
// all runs (row, first column, last column) or all extended boundary points
// (row, column) of the regions one after the other, with the offsets where
// each region's items begin. The other functions convert between these
// forms (runs, extended boundaries, contours) and write the library's text
// formats. The package's Python code (peaklet/__init__.py) builds the
// user-facing objects on top.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "contour.h"
#include "detect.h"
#include "preprocess.h"
#include "regionTypes.h"
#include "threads.h"
#include "utls/error.h"

namespace py = pybind11;

namespace {

using peaklet::BoundaryPoint;
using peaklet::RLEItem;

// One region's statistics as the package exposes them; the root pixel's
// framed index (Region::minimum_pos_x) becomes its column and row.
struct StatsRow {
  int32_t id, label, parent_label, minimum_int, maximum_int, margin, threshold, area, border;
  double cx, cy, sxx, sxy, syy;
  int32_t root_x, root_y;
  int32_t octave;   // the pyramid level the region was found on
  float variation;  // selection method 4: the area variation at the threshold, else 0
};
// variation fills what was the row's padding: rows keep their size and offsets.
static_assert(sizeof(StatsRow) == 96, "stats row layout");

// Items of all regions of one type one after the other; region i owns items
// offsets[i] .. offsets[i + 1] - 1. An item is `width` int32 values.
struct FlatItems {
  std::vector<int32_t> values;
  std::vector<int64_t> offsets{0};
};

struct TypeResult {
  int type = 0;
  bool bright = false;
  std::vector<StatsRow> stats;
  FlatItems items;  // runs (3 values) or boundary points (2 values)
  FlatItems runs;   // with boundary points: the runs the detection computed
};

StatsRow RowOf(const peaklet::Region& r, int width) {
  StatsRow s;
  std::memset(&s, 0, sizeof s);  // the padding too: stats arrays are saved byte for byte
  s.id = r.id;
  s.label = r.label;
  s.parent_label = r.parent_label;
  s.minimum_int = r.minimum_int;
  s.maximum_int = r.maximum_int;
  s.margin = r.margin;
  s.threshold = r.threshold;
  s.area = r.area;
  s.border = r.border;
  s.cx = r.cx;
  s.cy = r.cy;
  s.sxx = r.sxx;
  s.sxy = r.sxy;
  s.syy = r.syy;
  const peaklet::PixelXY root = peaklet::RootPixel(r, width);
  s.root_x = root.x;
  s.root_y = root.y;
  s.octave = r.octave;
  s.variation = static_cast<float>(r.variation);
  return s;
}

peaklet::Region RegionOf(const StatsRow& s, int width) {
  peaklet::Region r;
  r.id = s.id;
  r.label = s.label;
  r.parent_label = s.parent_label;
  r.minimum_int = s.minimum_int;
  r.maximum_int = s.maximum_int;
  r.margin = s.margin;
  r.threshold = s.threshold;
  r.area = s.area;
  r.border = s.border;
  r.cx = s.cx;
  r.cy = s.cy;
  r.sxx = s.sxx;
  r.sxy = s.sxy;
  r.syy = s.syy;
  r.octave = s.octave;
  r.variation = s.variation;
  // Rows whose index does not fit are refused rather than wrapped.
  if (!peaklet::SetRootPixel(r, s.root_x, s.root_y, width))
    throw py::value_error("stats: the root pixel (" + std::to_string(s.root_x) + ", " +
                          std::to_string(s.root_y) + ") lies outside an image of width " +
                          std::to_string(width));
  return r;
}

void Append(FlatItems& flat, const std::vector<RLEItem>& runs) {
  for (const RLEItem& run : runs)
    flat.values.insert(flat.values.end(), {run.row, run.col_first, run.col_last});
  flat.offsets.push_back(flat.offsets.back() + static_cast<int64_t>(runs.size()));
}

void Append(FlatItems& flat, const std::vector<BoundaryPoint>& points) {
  for (const BoundaryPoint& p : points) flat.values.insert(flat.values.end(), {p.row, p.col});
  flat.offsets.push_back(flat.offsets.back() + static_cast<int64_t>(points.size()));
}

// Moves a type's records into flat form, releasing each record's vector as
// soon as it is copied.
TypeResult Flatten(peaklet::TypeRegions& t, int width) {
  TypeResult out;
  out.type = t.type;
  out.bright = t.bright;
  const size_t n = t.rle.size() + t.boundary.size();
  out.stats.reserve(n);
  out.items.offsets.reserve(n + 1);
  for (peaklet::RLERegion& r : t.rle) {
    out.stats.push_back(RowOf(r, width));
    Append(out.items, r.rle);
    std::vector<RLEItem>().swap(r.rle);
  }
  if (!t.boundary.empty()) out.runs.offsets.reserve(n + 1);
  for (peaklet::BoundaryRegion& r : t.boundary) {
    out.stats.push_back(RowOf(r, width));
    Append(out.items, r.extboundary);
    std::vector<BoundaryPoint>().swap(r.extboundary);
    Append(out.runs, r.rle);
    std::vector<RLEItem>().swap(r.rle);
  }
  return out;
}

// A NumPy array that owns the vector it shows.
template <class T>
py::array_t<T> ArrayOf(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, owned->data(), owner);
}

py::tuple ArraysOf(FlatItems&& flat, py::ssize_t width) {
  const auto count = static_cast<py::ssize_t>(flat.values.size()) / width;
  const auto regions = static_cast<py::ssize_t>(flat.offsets.size());
  return py::make_tuple(ArrayOf(std::move(flat.values), {count, width}),
                        ArrayOf(std::move(flat.offsets), {regions}));
}

// ---- Images -----------------------------------------------------------------

std::string ShapeText(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

void CheckImage(const py::array& image) {
  if (!py::isinstance<py::array_t<uint8_t>>(image))
    throw py::type_error("image: expected a uint8 array, got dtype " +
                         std::string(py::str(image.dtype())));
  const bool grey = image.ndim() == 2;
  const bool colour = image.ndim() == 3 && image.shape(2) == 3;
  if (!grey && !colour)
    throw py::value_error("image: expected an array of shape (H, W) or (H, W, 3), got shape " +
                          ShapeText(image));
}

// True when the library can read the array's pixels where they are: each
// pixel's samples next to each other, the pixels of a row next to each other,
// and the rows at a positive distance of at least a row.
bool ReadableInPlace(const py::array& image) {
  const py::ssize_t height = image.shape(0), width = image.shape(1);
  const py::ssize_t channels = image.ndim() == 3 ? 3 : 1;
  const bool samples = channels == 1 || image.strides(2) == 1;
  const bool pixels = width <= 1 || image.strides(1) == channels;
  const bool rows = height <= 1 || image.strides(0) >= width * channels;
  return samples && pixels && rows;
}

// The array itself when the library can read it in place, else one
// contiguous copy.
py::array Readable(const py::array& image) {
  if (ReadableInPlace(image)) return image;
  return py::module_::import("numpy").attr("ascontiguousarray")(image);
}

peaklet::ImageView ViewOf(const py::array& image, bool bgr) {
  peaklet::ImageView view;
  view.data = static_cast<const unsigned char*>(image.data());
  view.height = static_cast<int>(image.shape(0));
  view.width = static_cast<int>(image.shape(1));
  view.channels = image.ndim() == 3 ? 3 : 1;
  view.stride = view.height > 1 ? image.strides(0) : 0;
  view.order = bgr ? peaklet::ChannelOrder::BGR : peaklet::ChannelOrder::RGB;
  return view;
}

// Refuses an image that the library cannot frame, with the library's own
// message also for sides beyond its integer range: one refusal for "too
// large" whatever the array's layout, before anything is copied.
void CheckFrameable(py::ssize_t height, py::ssize_t width) {
  const py::ssize_t side = py::ssize_t{1} << 31;
  if (height < side && width < side) {
    peaklet::CheckFramedSize(static_cast<unsigned>(width), static_cast<unsigned>(height));
    return;
  }
  throw peaklet::PeakletError("Image too large: a " + std::to_string(width) + " x " +
                              std::to_string(height) +
                              " image cannot be framed (2^31 or more elements).");
}

void CheckSize(const py::array& image) {
  CheckFrameable(image.shape(0), image.shape(1));
}

// Detections that stopped because the calling thread had a signal to handle.
std::atomic<long> g_cancelled_detections{0};

// The thread that runs the detections of one calling thread. It is kept
// from one call to the next, so that what the library keeps per thread (its
// label cell buffer) serves the next call too; it ends when the calling
// thread does. In a child process made by fork the worker
// thread does not exist: the child makes its own.
struct DetectWorker {
  std::mutex mutex;
  std::condition_variable wake, idle;
  const std::function<void()>* job = nullptr;  // the job it runs, until it is done
  bool stop = false;
  pid_t process = getpid();
  std::thread thread;

  DetectWorker() : thread([this] { Serve(); }) {}
  ~DetectWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }
  DetectWorker(const DetectWorker&) = delete;
  DetectWorker& operator=(const DetectWorker&) = delete;

  void Serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return job != nullptr || stop; });
      if (!job) return;
      const std::function<void()>* run = job;
      lock.unlock();
      (*run)();  // catches everything itself
      lock.lock();
      job = nullptr;
      idle.notify_all();
    }
  }
};

// Whether this thread's kept worker runs a job of this thread: a detection
// called from a signal handler run while it waits gets a worker of its own.
thread_local bool t_kept_worker_busy = false;

DetectWorker& WorkerOfThisThread() {
  thread_local std::unique_ptr<DetectWorker> worker;
  if (worker && worker->process != getpid()) {
    // Inherited through fork: its thread is not in this process, so it can
    // neither be joined nor used.
    (void)worker.release();
  }
  if (!worker) worker.reset(new DetectWorker);
  return *worker;
}

// Runs work(cancel) on the calling thread's worker (DetectWorker). The
// calling thread, which holds the GIL, waits for it without the GIL in
// slices of 50 ms and runs the interpreter's signal handlers between them
// (they run on the main thread only). When one raises (KeyboardInterrupt for
// Ctrl-C), `cancel` is set, the work is waited for and the handler's
// exception raised; otherwise the work's own exception, if any, is rethrown.
void RunInterruptibly(const std::function<void(const std::atomic<bool>*)>& work) {
  std::atomic<bool> cancel{false};
  std::exception_ptr failure;
  const std::function<void()> job = [&] {
    try {
      work(&cancel);
    } catch (const peaklet::PeakletCancelled&) {
      g_cancelled_detections.fetch_add(1);
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  std::unique_ptr<DetectWorker> own;
  if (t_kept_worker_busy) own.reset(new DetectWorker);
  DetectWorker& worker = own ? *own : WorkerOfThisThread();
  struct s_busy {
    bool kept, was;
    explicit s_busy(bool k) : kept(k), was(t_kept_worker_busy) {
      if (kept) t_kept_worker_busy = true;
    }
    ~s_busy() {
      if (kept) t_kept_worker_busy = was;
    }
  } busy(!own);
  bool signalled = false;
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(worker.mutex);
    worker.job = &job;
    worker.wake.notify_all();
    auto done = [&] { return worker.job == nullptr; };
    while (!worker.idle.wait_for(lock, std::chrono::milliseconds(50), done)) {
      lock.unlock();
      PyEval_RestoreThread(state);
      signalled = PyErr_CheckSignals() != 0;  // the handler's exception stays set
      state = PyEval_SaveThread();
      lock.lock();
      if (signalled) {
        cancel = true;
        worker.idle.wait(lock, done);
      }
    }
  }
  PyEval_RestoreThread(state);
  if (signalled) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

// `threads`: the most threads for the call; 0: peaklet::getNumThreads().
// The detection runs off the calling thread, which can be interrupted
// (RunInterruptibly).
// `mask`: None or a C-contiguous uint8 array of the image's height and
// width; `roi`: empty or x, y, width, height.
py::list Detect(const py::array& image, const std::vector<int>& types,
                const peaklet::PeakletParams& params, bool boundary, bool bgr, int threads,
                const py::object& mask, const std::vector<int>& roi, int octaves) {
  CheckImage(image);
  CheckSize(image);
  const py::array pixels = Readable(image);
  peaklet::ImageView view = ViewOf(pixels, bgr);
  py::array mask_pixels;
  if (!mask.is_none()) {
    mask_pixels = py::array_t<uint8_t, py::array::c_style>::ensure(mask);
    if (!mask_pixels || mask_pixels.ndim() != 2 || mask_pixels.shape(0) != view.height ||
        mask_pixels.shape(1) != view.width)
      throw py::value_error("mask: expected a uint8 array of the image's shape (" +
                            std::to_string(view.height) + ", " + std::to_string(view.width) + ")");
    view.mask = static_cast<const unsigned char*>(mask_pixels.data());
  }
  if (!roi.empty()) {
    if (roi.size() != 4) throw py::value_error("roi: expected (x, y, width, height)");
    view.use_roi = true;
    view.roi = {roi[0], roi[1], roi[2], roi[3]};
  }
  peaklet::DetectSettings settings;
  settings.output = boundary ? peaklet::RegionOutput::BoundaryEll : peaklet::RegionOutput::RLE;
  settings.threads = threads;
  settings.octaves = octaves;
  std::vector<TypeResult> results;
  RunInterruptibly([&](const std::atomic<bool>* cancel) {
    settings.cancel = cancel;
    std::vector<peaklet::TypeRegions> detected = peaklet::detect(view, types, params, settings);
    results.reserve(detected.size());
    for (peaklet::TypeRegions& t : detected) {
      results.push_back(Flatten(t, view.width));
      t = peaklet::TypeRegions();
    }
  });
  py::list out;
  for (TypeResult& r : results) {
    const auto n = static_cast<py::ssize_t>(r.stats.size());
    py::tuple items = ArraysOf(std::move(r.items), boundary ? 2 : 3);
    py::object runs = py::none();
    if (boundary) runs = ArraysOf(std::move(r.runs), 3);
    out.append(py::make_tuple(r.type, r.bright, ArrayOf(std::move(r.stats), {n}), items[0],
                              items[1], runs));
  }
  return out;
}

// ---- Flat items from Python -------------------------------------------------

typedef py::array_t<int32_t, py::array::c_style | py::array::forcecast> IntArray;
typedef py::array_t<int64_t, py::array::c_style | py::array::forcecast> OffsetArray;
typedef py::array_t<StatsRow, py::array::c_style | py::array::forcecast> StatsArray;

// Checked access to items that come back from Python.
struct ItemsIn {
  const int32_t* values;
  const int64_t* offsets;
  size_t regions;

  ItemsIn(const IntArray& items, const OffsetArray& offsets, py::ssize_t width, const char* what) {
    if (items.ndim() != 2 || items.shape(1) != width)
      throw py::value_error(std::string(what) + ": expected an array of shape (n, " +
                            std::to_string(width) + "), got shape " + ShapeText(items));
    if (offsets.ndim() != 1 || offsets.shape(0) < 1)
      throw py::value_error(std::string(what) + ": offsets must be a non-empty 1-D array");
    this->values = items.data();
    this->offsets = offsets.data();
    regions = static_cast<size_t>(offsets.shape(0) - 1);
    if (this->offsets[0] != 0)
      throw py::value_error(std::string(what) + ": offsets must start at 0");
    for (size_t i = 0; i < regions; ++i)
      if (this->offsets[i + 1] < this->offsets[i] || this->offsets[i + 1] > items.shape(0))
        throw py::value_error(std::string(what) + ": offsets must grow and stay within the items");
  }
  size_t begin(size_t i) const { return static_cast<size_t>(offsets[i]); }
  size_t end(size_t i) const { return static_cast<size_t>(offsets[i + 1]); }
};

std::vector<BoundaryPoint> PointsOf(const ItemsIn& in, size_t i) {
  std::vector<BoundaryPoint> points;
  points.reserve(in.end(i) - in.begin(i));
  for (size_t k = in.begin(i); k < in.end(i); ++k)
    points.push_back({in.values[2 * k], in.values[2 * k + 1]});
  return points;
}

std::vector<RLEItem> RunsOf(const ItemsIn& in, size_t i) {
  std::vector<RLEItem> runs;
  runs.reserve(in.end(i) - in.begin(i));
  for (size_t k = in.begin(i); k < in.end(i); ++k)
    runs.push_back({in.values[3 * k], in.values[3 * k + 1], in.values[3 * k + 2]});
  return runs;
}

// ---- Contours -----------------------------------------------------------------

struct TracedRegion {
  std::vector<BoundaryPoint> outer;
  std::vector<peaklet::Hole> holes;
};

TracedRegion TraceContours(const std::vector<BoundaryPoint>& ext) {
  TracedRegion c;
  if (!peaklet::RegionContours(ext, c.outer, c.holes))
    throw std::invalid_argument("the contour of a region does not close");
  return c;
}

// A contour as (P, 2) int32 corner points (x, y).
py::array_t<int32_t> CornerArray(const std::vector<BoundaryPoint>& contour) {
  std::vector<int32_t> xy;
  xy.reserve(2 * contour.size());
  for (const BoundaryPoint& p : contour) xy.insert(xy.end(), {p.col, p.row});
  return ArrayOf(std::move(xy), {static_cast<py::ssize_t>(contour.size()), 2});
}

py::list Contours(const IntArray& points, const OffsetArray& offsets) {
  const ItemsIn in(points, offsets, 2, "boundary");
  std::vector<TracedRegion> traced(in.regions);
  {
    py::gil_scoped_release unlocked;
    for (size_t i = 0; i < in.regions; ++i) {
      std::vector<BoundaryPoint> ext = PointsOf(in, i);
      traced[i] = TraceContours(ext);
    }
  }
  py::list out;
  for (const TracedRegion& c : traced) {
    py::list region;
    region.append(CornerArray(c.outer));
    for (const peaklet::Hole& h : c.holes) region.append(CornerArray(h.contour));
    out.append(region);
  }
  return out;
}

// The smoothed (and simplified) outer contour of each region, as the
// Octave/MATLAB function's third output: (R, 2) float32 (x, y).
py::list SmoothedContours(const IntArray& points, const OffsetArray& offsets, const IntArray& areas,
                          bool simplify) {
  const ItemsIn in(points, offsets, 2, "boundary");
  if (areas.ndim() != 1 || static_cast<size_t>(areas.shape(0)) != in.regions)
    throw py::value_error("areas: expected one area per region");
  std::vector<std::vector<peaklet::Point>> smoothed(in.regions);
  {
    py::gil_scoped_release unlocked;
    for (size_t i = 0; i < in.regions; ++i) {
      std::vector<BoundaryPoint> ext = PointsOf(in, i);
      TracedRegion c = TraceContours(ext);
      peaklet::smoothContour(c.outer, smoothed[i], areas.data()[i]);
      if (simplify) peaklet::simplifyContour(smoothed[i], 0.2);
    }
  }
  py::list out;
  for (std::vector<peaklet::Point>& s : smoothed) {
    std::vector<float> xy;
    xy.reserve(2 * s.size());
    for (const peaklet::Point& p : s) xy.insert(xy.end(), {p.x, p.y});
    out.append(ArrayOf(std::move(xy), {static_cast<py::ssize_t>(s.size()), 2}));
  }
  return out;
}

// ---- Contours through pixel centres (OpenCV's convention) ------------------------

// The border following of Suzuki and Abe ("Topological structural analysis of
// digitized binary images by border following", CVGIP 30, 1985, Algorithm
// 1), which cv2.findContours implements: the foreground is 8-connected, the
// background 4-connected, a contour lists the centres of the border pixels.
// A region is one 4-connected component, so its mask has exactly one outer
// border, and every other border found is one of its holes.

// A region's mask in a window with a one-pixel margin of background: 0
// outside, 1 region pixels not yet followed, kFollowed and kFollowedEastOpen
// those on a followed border (the paper's NBD and -NBD, whose values matter
// here only by their sign).
struct CentreWindow {
  int64_t width = 0, height = 0, x0 = 0, y0 = 0;  // (x0, y0): the window's corner in the image
  std::vector<int8_t> marks;
};

const int8_t kFollowed = 2, kFollowedEastOpen = -2;
// Directions counter-clockwise on the screen (rows grow downwards).
const int kDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
const int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
const int kEast = 0, kWest = 4;

CentreWindow WindowOf(const std::vector<RLEItem>& runs) {
  CentreWindow w;
  bool any = false;
  int min_row = 0, max_row = 0, min_col = 0, max_col = 0;
  for (const RLEItem& r : runs) {
    if (r.col_last < r.col_first) continue;
    min_row = any ? std::min(min_row, r.row) : r.row;
    max_row = any ? std::max(max_row, r.row) : r.row;
    min_col = any ? std::min(min_col, r.col_first) : r.col_first;
    max_col = any ? std::max(max_col, r.col_last) : r.col_last;
    any = true;
  }
  if (!any) return w;
  w.width = int64_t{max_col} - min_col + 3;
  w.height = int64_t{max_row} - min_row + 3;
  if (w.width > (int64_t(1) << 40) / w.height)
    throw std::invalid_argument("the runs span too large an area");
  w.x0 = int64_t{min_col} - 1;
  w.y0 = int64_t{min_row} - 1;
  w.marks.assign(static_cast<size_t>(w.width * w.height), 0);
  for (const RLEItem& r : runs)
    for (int64_t c = r.col_first; c <= r.col_last; ++c)
      w.marks[static_cast<size_t>((r.row - w.y0) * w.width + c - w.x0)] = 1;
  return w;
}

int8_t& MarkAt(CentreWindow& w, int64_t y, int64_t x) {
  return w.marks[static_cast<size_t>(y * w.width + x)];
}

bool SetAt(CentreWindow& w, int64_t y, int64_t x, int d) {
  return MarkAt(w, y + kDy[d], x + kDx[d]) != 0;
}

// Follows the border from (y, x), whose background neighbour lies in
// direction `from` (steps 3.1 to 3.5 of the algorithm): the (x, y) image
// coordinates of its pixels in order.
std::vector<int32_t> FollowBorder(CentreWindow& w, int64_t y, int64_t x, int from) {
  int first = -1;
  for (int k = 0; k < 8 && first < 0; ++k)
    if (SetAt(w, y, x, (from - k + 8) % 8)) first = (from - k + 8) % 8;
  if (first < 0) {
    MarkAt(w, y, x) = kFollowedEastOpen;
    return {static_cast<int32_t>(x + w.x0), static_cast<int32_t>(y + w.y0)};
  }
  std::vector<int32_t> xy;
  const int64_t y1 = y + kDy[first], x1 = x + kDx[first];
  int64_t y3 = y, x3 = x;
  int back = first;  // direction from (y3, x3) to the previous border pixel
  for (;;) {
    xy.insert(xy.end(), {static_cast<int32_t>(x3 + w.x0), static_cast<int32_t>(y3 + w.y0)});
    int d = back;
    bool east_open = false;
    for (int k = 1; k <= 8; ++k) {
      d = (back + k) % 8;
      if (SetAt(w, y3, x3, d)) break;
      if (d == kEast) east_open = true;
    }
    int8_t& mark = MarkAt(w, y3, x3);
    if (east_open)
      mark = kFollowedEastOpen;
    else if (mark == 1)
      mark = kFollowed;
    const int64_t y4 = y3 + kDy[d], x4 = x3 + kDx[d];
    if (y4 == y && x4 == x && y3 == y1 && x3 == x1) break;
    back = (d + 4) % 8;
    y3 = y4;
    x3 = x4;
  }
  return xy;
}

// The outer contour, then the holes, the last one the raster scan meets
// first (cv2.findContours' order); each a list of (x, y) image coordinates.
std::vector<std::vector<int32_t>> CentreContoursOf(const std::vector<RLEItem>& runs) {
  CentreWindow w = WindowOf(runs);
  std::vector<std::vector<int32_t>> contours;
  for (int64_t y = 1; y + 1 < w.height; ++y) {
    for (int64_t x = 1; x + 1 < w.width; ++x) {
      const int8_t here = MarkAt(w, y, x);
      if (here == 1 && MarkAt(w, y, x - 1) == 0)
        contours.push_back(FollowBorder(w, y, x, kWest));
      else if (here >= 1 && MarkAt(w, y, x + 1) == 0)
        contours.push_back(FollowBorder(w, y, x, kEast));
    }
  }
  if (!contours.empty()) std::reverse(contours.begin() + 1, contours.end());
  return contours;
}

// Per region [outer, hole, ...], each a (P, 1, 2) int32 array of (x, y)
// pixel centres, the shape cv2.findContours gives.
py::list CentreContours(const IntArray& runs, const OffsetArray& offsets) {
  const ItemsIn in(runs, offsets, 3, "runs");
  std::vector<std::vector<std::vector<int32_t>>> traced(in.regions);
  {
    py::gil_scoped_release unlocked;
    for (size_t i = 0; i < in.regions; ++i) traced[i] = CentreContoursOf(RunsOf(in, i));
  }
  py::list out;
  for (std::vector<std::vector<int32_t>>& region : traced) {
    py::list contours;
    for (std::vector<int32_t>& xy : region) {
      const auto n = static_cast<py::ssize_t>(xy.size() / 2);
      contours.append(ArrayOf(std::move(xy), {n, 1, 2}));
    }
    out.append(contours);
  }
  return out;
}

// ---- Runs and extended boundaries from each other --------------------------------

py::tuple RunsFromBoundary(const IntArray& points, const OffsetArray& offsets) {
  const ItemsIn in(points, offsets, 2, "boundary");
  FlatItems out;
  {
    py::gil_scoped_release unlocked;
    std::vector<RLEItem> runs;
    for (size_t i = 0; i < in.regions; ++i) {
      runs.clear();
      if (!peaklet::RunsFromBoundary(PointsOf(in, i), runs))
        throw std::invalid_argument("the contour of a region does not close");
      Append(out, runs);
    }
  }
  return ArraysOf(std::move(out), 3);
}

py::tuple BoundaryFromRunsAll(const IntArray& runs, const OffsetArray& offsets) {
  const ItemsIn in(runs, offsets, 3, "runs");
  FlatItems out;
  {
    py::gil_scoped_release unlocked;
    std::vector<BoundaryPoint> ext;
    for (size_t i = 0; i < in.regions; ++i) {
      ext.clear();
      peaklet::BoundaryFromRuns(RunsOf(in, i), ext);
      Append(out, ext);
    }
  }
  return ArraysOf(std::move(out), 2);
}

// ---- Text exports ------------------------------------------------------------------

// Collects what a FILE* export writes.
class MemoryFile {
 public:
  MemoryFile() : file_(open_memstream(&buffer_, &size_)) {
    if (!file_) throw std::bad_alloc();
  }
  ~MemoryFile() {
    if (file_) std::fclose(file_);
    std::free(buffer_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  FILE* get() { return file_; }
  py::bytes Close() {
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) throw std::bad_alloc();
    return py::bytes(buffer_ ? buffer_ : "", size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

template <class Record>
std::vector<Record> Records(const StatsArray& stats, int width) {
  if (stats.ndim() != 1) throw py::value_error("stats: expected one row per region");
  if (width < 0)
    throw py::value_error("width: expected a width >= 0, got " + std::to_string(width));
  std::vector<Record> records(static_cast<size_t>(stats.shape(0)));
  for (size_t i = 0; i < records.size(); ++i)
    static_cast<peaklet::Region&>(records[i]) = RegionOf(stats.data()[i], width);
  return records;
}

void CheckCount(const StatsArray& stats, const ItemsIn& in) {
  if (stats.ndim() != 1 || static_cast<size_t>(stats.shape(0)) != in.regions)
    throw py::value_error("stats: expected one row per region");
}

// Throws ValueError unless every region's ellipse at `scale` is finite; aff's
// and ell's matrices are finite then, too.
void CheckEllipses(const std::vector<peaklet::RLERegion>& regions, double scale) {
  if (const peaklet::RLERegion* bad = peaklet::FirstNonFiniteEllipse(regions, scale))
    throw py::value_error("the ellipse of region " + std::to_string(bad->id) + " is not finite");
}

// The library's text export `format` of a type's regions, as the tool writes
// it (peaklet::exportNamed): "gf" and "boundary" from extended boundaries,
// "rle", "aff" and "ell" from runs.
py::bytes ExportText(const std::string& format, const StatsArray& stats, const IntArray& items,
                     const OffsetArray& offsets, int width, double scale) {
  const peaklet::ExportSource source = peaklet::ExportSourceOf(format);
  if (source == peaklet::ExportSource::Unknown)
    throw py::value_error("format: expected 'gf', 'boundary', 'rle', 'aff' or 'ell', got '" +
                          format + "'");
  const bool from_boundary = source == peaklet::ExportSource::Boundary;
  const ItemsIn in(items, offsets, from_boundary ? 2 : 3, from_boundary ? "boundary" : "runs");
  CheckCount(stats, in);
  std::vector<peaklet::BoundaryRegion> boundary;
  std::vector<peaklet::RLERegion> runs;
  if (from_boundary) {
    boundary = Records<peaklet::BoundaryRegion>(stats, width);
    for (size_t i = 0; i < boundary.size(); ++i) boundary[i].extboundary = PointsOf(in, i);
  } else {
    runs = Records<peaklet::RLERegion>(stats, width);
    for (size_t i = 0; i < runs.size(); ++i) runs[i].rle = RunsOf(in, i);
  }
  MemoryFile file;
  std::string error;
  int status = 0;
  {
    py::gil_scoped_release unlocked;
    // The stats rows hold no statistics level: the plain "gf" columns.
    status = peaklet::exportNamed(file.get(), format, boundary, runs, scale, error, 0);
  }
  if (status == -2) throw py::value_error(error);
  if (status != 0) throw std::bad_alloc();
  return file.Close();
}

// The affine-region file of the regions of several types, in order, under
// one count: the tool's oxford format.
py::bytes ExportOxford(const std::vector<StatsArray>& parts, int width, double scale) {
  std::vector<std::vector<peaklet::RLERegion>> records;
  for (const StatsArray& stats : parts) {
    records.push_back(Records<peaklet::RLERegion>(stats, width));
    CheckEllipses(records.back(), scale);
  }
  std::vector<std::vector<peaklet::RLERegion>*> pointers;
  for (std::vector<peaklet::RLERegion>& r : records) pointers.push_back(&r);
  MemoryFile file;
  if (peaklet::exportOxfordVectors(file.get(), pointers, scale) != 0) throw std::bad_alloc();
  return file.Close();
}

// Rows u v a b c of the regions' ellipses (peaklet::OxfordEllipse).
py::array_t<double> OxfordEllipses(const StatsArray& stats, double scale) {
  const std::vector<peaklet::RLERegion> records = Records<peaklet::RLERegion>(stats, 0);
  std::vector<double> values(5 * records.size());
  for (size_t i = 0; i < records.size(); ++i)
    peaklet::OxfordEllipse(records[i], scale, &values[5 * i]);
  return ArrayOf(std::move(values), {static_cast<py::ssize_t>(records.size()), 5});
}

py::list RegionTypes() {
  py::list out;
  for (int i = 0; i < peaklet::REGION_TYPE_COUNT; ++i) {
    const peaklet::s_region_type& t = peaklet::region_types[i];
    out.append(py::make_tuple(i + 1, t.name, t.preprocess, t.invert == 1, t.stability_method));
  }
  return out;
}

peaklet::PeakletParams ParamsOf(int min_size, double max_area, double min_margin,
                                double min_areadiff, bool relative, bool replace_ext,
                                int nms_method, bool suppress, int delta, double max_variation,
                                double min_diversity) {
  peaklet::PeakletParams p;
  p.min_size = min_size;
  p.max_area = max_area;
  p.min_margin = min_margin;
  p.min_areadiff = min_areadiff;
  p.relative = relative;
  p.replace_with_ext = replace_ext;
  p.nms_method = nms_method;
  p.suppress_multiple_thresholds = suppress;
  p.delta = delta;
  p.max_variation = max_variation;
  p.min_diversity = min_diversity;
  return p;
}

}  // namespace

PYBIND11_MODULE(_peaklet, m) {
  m.doc() = "Compiled part of the peaklet package; use the functions of the package itself.";
  m.attr("__version__") = PEAKLET_VERSION;
  PYBIND11_NUMPY_DTYPE(StatsRow, id, label, parent_label, minimum_int, maximum_int, margin,
                       threshold, area, border, cx, cy, sxx, sxy, syy, root_x, root_y, octave,
                       variation);
  m.attr("stats_dtype") = py::dtype::of<StatsRow>();

  static py::exception<peaklet::PeakletError> refused(m, "PeakletError", PyExc_ValueError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const peaklet::PeakletError& e) {
      refused(e.what());
    } catch (const utls::ConditionViolation& e) {
      std::string text = e.what();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      PyErr_SetString(PyExc_RuntimeError, text.c_str());
    }
  });

  m.def(
      "detect",
      [](const py::array& image, const std::vector<int>& types, int min_size, double max_area,
         double min_margin, double min_areadiff, bool relative, bool replace_ext, int nms_method,
         bool suppress, bool boundary, bool bgr, int threads, const py::object& mask,
         const std::vector<int>& roi, int delta, double max_variation, double min_diversity,
         int octaves) {
        return Detect(image, types,
                      ParamsOf(min_size, max_area, min_margin, min_areadiff, relative, replace_ext,
                               nms_method, suppress, delta, max_variation, min_diversity),
                      boundary, bgr, threads, mask, roi, octaves);
      },
      py::arg("image"), py::arg("types"), py::arg("min_size"), py::arg("max_area"),
      py::arg("min_margin"), py::arg("min_areadiff"), py::arg("relative"), py::arg("replace_ext"),
      py::arg("nms_method"), py::arg("suppress"), py::arg("boundary"), py::arg("bgr"),
      py::arg("threads") = 0, py::arg("mask") = py::none(), py::arg("roi") = std::vector<int>(),
      py::arg("delta") = 5, py::arg("max_variation") = 0.25, py::arg("min_diversity") = 0.2,
      py::arg("octaves") = 1,
      "Per type (type, bright, stats, items, offsets): runs (n, 3) or, with boundary, "
      "extended boundary points (n, 2).");
  m.def(
      "cancelled_detections", [] { return g_cancelled_detections.load(); },
      "How many detect calls stopped early because a signal handler raised.");
  m.def(
      "readable_in_place",
      [](const py::array& image) {
        CheckImage(image);
        return ReadableInPlace(image);
      },
      py::arg("image"), "True when detect reads the image without copying it.");
  m.def("contours", &Contours, py::arg("points"), py::arg("offsets"));
  m.def("centre_contours", &CentreContours, py::arg("runs"), py::arg("offsets"));
  m.def("check_frame", &CheckFrameable, py::arg("height"), py::arg("width"));
  m.def("smoothed_contours", &SmoothedContours, py::arg("points"), py::arg("offsets"),
        py::arg("areas"), py::arg("simplify"));
  m.def("runs_from_boundary", &RunsFromBoundary, py::arg("points"), py::arg("offsets"));
  m.def("boundary_from_runs", &BoundaryFromRunsAll, py::arg("runs"), py::arg("offsets"));
  m.def("export_text", &ExportText, py::arg("format"), py::arg("stats"), py::arg("items"),
        py::arg("offsets"), py::arg("width"), py::arg("scale") = 1.0);
  m.def("export_oxford", &ExportOxford, py::arg("parts"), py::arg("width"), py::arg("scale") = 1.0);
  m.def("oxford_ellipses", &OxfordEllipses, py::arg("stats"), py::arg("scale") = 1.0);
  m.def("region_types", &RegionTypes);
  m.def("set_num_threads", &peaklet::setNumThreads, py::arg("n"));
  m.def("get_num_threads", &peaklet::getNumThreads);
}
