// The MATLAB/Octave function peaklet:
//   [MSERS IMGS] = peaklet(IMAGE, PARAMS, REGION_TYPES)
// IMAGE is a uint8 intensity (M x N) or RGB (M x N x 3) image, PARAMS a
// structure of detection settings or [], REGION_TYPES the wanted region type
// ids 1..14 (default [1, 2]).
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "mex.h"

#include "detect.h"
#include "libPeaklet.h"
#include "matlabpeaklet.h"
#include "preprocess.h"
#include "regionTypes.h"

namespace peaklet {

void show_usage();
void ProcessParams(const mxArray* params, PeakletMEXParams& p);
void GenerateRegions(const mxArray* image, PeakletMEXParams& p, int nlhs, mxArray** plhs);
// Converts IMAGE into a new framed channel image in `out` (passed as null);
// a two-dimensional image (or one of a single plane) is copied as it is.
void preprocess_image_plan_mex(const mxArray* image, int type, BAry*& out);
// A uint8 height x width array of the bytes at first[r * stride + c].
mxArray* image_to_matlab(const unsigned char* first, int width, int height, int stride);

namespace {

const char kUsage[] =
    "Usage: [MSERS IMGS] = peaklet(IMAGE, PARAMS, REGION_TYPES)\n"
    "\n"
    "Input parameters:\n"
    "\n"
    "  IMAGE - RGB or intensity image, array (HEIGHTxWIDTHxCHANNELS) of\n"
    "          type uint8 (mandatory)\n"
    "\n"
    "  PARAMS - structure with the fields of type DOUBLE or empty matrix\n"
    "           to keep the default settings:\n"
    "\n"
    "    max_area     (0,1> size of the biggest region accepted in % of\n"
    "                       image (default 0.01)\n"
    "    min_margin <1,255) minimum margin, the smallest number of intensity levels\n"
    "                       an accepted region needs, to be 'stable' (default 10)\n"
    "    min_size    <1...> smallest region accepted in pixels (default 30)\n"
    "    preprocess_ext{0,1} speedup detection by preprocessing local peaklet (default 1)\n"
    "    export_image {0,1} turns off/on export of a preprocessed (intensity)\n"
    "    relative     {0,1} turns off/on relative margins (default 0)\n"
    "    verbose      {0,1} turns off/on more messages\n"
    "    mask         logical or uint8 (HEIGHTxWIDTH): detect only where it is\n"
    "                       true (nonzero); other pixels belong to no region\n"
    "    roi          [x y width height] detect only in this rectangle, x the\n"
    "                       column and y the row of its top-left pixel, 1-based as\n"
    "                       MATLAB's ROI; all coordinates returned are the image's\n"
    "\n"
    "  REGION_TYPES - array(1xN), list of region types requested (default [1,2]):\n"
    "\n"
    "    Region type:    Id:\n"
    "      MSER+ inten.    1\n"
    "      MSER- inten.    2\n"
    "\n"
    "Output:\n"
    "\n"
    "  MSERS - MSERs cell array, contains for each of the requested region types\n"
    "            a following (3xN) cell array:\n"
    "            detected:\n"
    "              {1,i} cell array(1xB) of arrays(2xY), where first cell is region\n"
    "                    boundary, and the rest of cells contain holes of the region.\n"
    "                    All arrays are in format [x;y].\n"
    "\n"
    "              {2,i} structure of region stats\n"
    "\n"
    "              {3,i} array(2xR) a simplified boundary [x;y]\n"
    "\n"
    "            where N is the number of regions, B is number of region's holes+1,\n"
    "            Y number of points in region's boundary and R is the length of\n"
    "            simplified boundary.\n"
    "\n"
    "\n"
    "  IMGS - cell array of images used in detection of given region types\n";

const int kTimingRows = 7;

// ---- Arguments ------------------------------------------------------------

bool IsSinglePlane(const mxArray* image) {
  return mxGetNumberOfDimensions(image) == 2 || mxGetDimensions(image)[2] == 1;
}

bool AcceptableImage(const mxArray* image) {
  if (mxGetClassID(image) != mxUINT8_CLASS || mxIsComplex(image) || mxIsSparse(image)) return false;
  const mwSize ndims = mxGetNumberOfDimensions(image);
  if (ndims == 2) return true;
  const mwSize planes = mxGetDimensions(image)[2];
  return ndims == 3 && (planes == 1 || planes == 3);
}

// Element i of a real numeric or logical array as a double.
double ElementAsDouble(const mxArray* a, size_t i) {
  const void* data = mxGetData(a);
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS:
      return static_cast<const double*>(data)[i];
    case mxSINGLE_CLASS:
      return static_cast<const float*>(data)[i];
    case mxINT8_CLASS:
      return static_cast<const int8_t*>(data)[i];
    case mxUINT8_CLASS:
      return static_cast<const uint8_t*>(data)[i];
    case mxINT16_CLASS:
      return static_cast<const int16_t*>(data)[i];
    case mxUINT16_CLASS:
      return static_cast<const uint16_t*>(data)[i];
    case mxINT32_CLASS:
      return static_cast<const int32_t*>(data)[i];
    case mxUINT32_CLASS:
      return static_cast<const uint32_t*>(data)[i];
    case mxINT64_CLASS:
      return static_cast<double>(static_cast<const int64_t*>(data)[i]);
    case mxUINT64_CLASS:
      return static_cast<double>(static_cast<const uint64_t*>(data)[i]);
    case mxLOGICAL_CLASS:
      return static_cast<const mxLogical*>(data)[i] ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

bool NumericValues(const mxArray* a) {
  return (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsComplex(a) && !mxIsSparse(a);
}

// Reads REGION_TYPES into region_type_list; false when it holds no numbers.
// Every element counts, in storage order: a column vector is read like a row.
bool ReadRegionTypes(const mxArray* types, PeakletMEXParams& p) {
  if (!NumericValues(types)) return false;
  size_t count = mxGetNumberOfElements(types);
  if (count > INT_MAX) count = INT_MAX;
  p.region_type_list = static_cast<int*>(mxCalloc(count > 0 ? count : 1, sizeof(int)));
  p.region_type_count = 0;
  for (size_t i = 0; i < count; ++i) {
    int t = TruncatedInt(ElementAsDouble(types, i));
    if (IsRegionType(t))
      p.region_type_list[p.region_type_count++] = t - 1;
    else
      mexPrintf("Invalid region type %d\n", t);
  }
  return true;
}

void UseDefaultRegionTypes(PeakletMEXParams& p) {
  p.region_type_list = static_cast<int*>(mxCalloc(2, sizeof(int)));
  p.region_type_list[0] = 0;
  p.region_type_list[1] = 1;
  p.region_type_count = 2;
}

// A PARAMS field as a double; false when it is absent, empty or not numeric.
bool ParamValue(const mxArray* params, const char* name, double& value) {
  const mxArray* f = mxGetField(params, 0, name);
  if (!f || mxGetNumberOfElements(f) == 0 || !NumericValues(f)) return false;
  value = mxGetScalar(f);
  return true;
}

// Truncated toward zero and saturated to the int range; NaN keeps the field.
void ReadTruncated(const mxArray* params, const char* name, int& field) {
  double v;
  if (ParamValue(params, name, v) && !std::isnan(v)) field = TruncatedInt(v);
}

template <class Flag>
void ReadFlag(const mxArray* params, const char* name, Flag& field) {
  double v;
  if (ParamValue(params, name, v)) field = v > 0;
}

void ReadDouble(const mxArray* params, const char* name, double& field) {
  double v;
  if (ParamValue(params, name, v)) field = v;
}

// Every PARAMS field the function reads.
const char* const kParamNames[] = {
    "min_size",
    "min_margin",
    "min_areadiff",
    "max_area",
    "relative",
    "replace_with_ext",
    "preprocess_ext",
    "export_image",
    "verbose",
    "simplify_contour",
    "precise_border",
    "preprocess",
    "suppress_multiple_thresholds",
    "output_type",
    "stability_method",
    "nms_method",
    "threads",
    "mask",
    "roi",
    "delta",
    "max_variation",
    "min_diversity",
    "octaves",
};

bool KnownParam(const char* name) {
  for (const char* known : kParamNames)
    if (std::strcmp(name, known) == 0) return true;
  return false;
}

// A field the function does not read (a misspelt name, say) is named in a
// warning; the call goes on without it.
void WarnUnknownParams(const mxArray* params) {
  const int fields = mxGetNumberOfFields(params);
  for (int k = 0; k < fields; ++k) {
    const char* name = mxGetFieldNameByNumber(params, k);
    if (name && !KnownParam(name))
      mexWarnMsgIdAndTxt("peaklet:unknownParam", "PARAMS field '%s' is not known and is ignored.",
                         name);
  }
}

// ---- Results ----------------------------------------------------------------

void ReleaseAttachedImage() {
  if (g_preprocessed_image) peakletCleanup(false);
}

// IMAGE's pixels as planes, read on the calling thread so that the
// conversions need no host call.
PeakletImage PlanesOf(const mxArray* image) {
  const mwSize* dims = mxGetDimensions(image);
  if (dims[0] > INT_MAX || dims[1] > INT_MAX) throw PeakletError("Image too large to be framed.");
  PeakletImage planes;
  planes.width = static_cast<unsigned int>(dims[1]);
  planes.height = static_cast<unsigned int>(dims[0]);
  planes.channels = IsSinglePlane(image) ? 1 : 3;
  planes.data = static_cast<const unsigned char*>(mxGetData(image));
  return planes;
}

// A two-dimensional image (or one of a single plane) is copied as it is.
BAry* ConvertPlanes(const PeakletImage& planes, int type) {
  BAry* out = nullptr;
  CPreprocessRGBPlanes().preprocess(planes, planes.channels == 1 ? 0 : type, 1, out);
  return out;
}

// PARAMS.roi [x y width height] (1-based) as a 0-based rectangle of a
// width x height image.
ImageRect RoiOf(const mxArray* roi, unsigned width, unsigned height) {
  const bool numeric = (mxIsNumeric(roi) || mxIsLogical(roi)) && !mxIsComplex(roi) &&
                       !mxIsSparse(roi) && mxGetNumberOfElements(roi) == 4;
  double v[4] = {0, 0, 0, 0};
  bool whole = numeric;
  for (size_t i = 0; numeric && i < 4; ++i) {
    v[i] = ElementAsDouble(roi, i);
    whole = whole && std::floor(v[i]) == v[i] && std::fabs(v[i]) < 1e9;
  }
  if (!whole) throw PeakletError("PARAMS.roi must be [x y width height] of whole numbers.");
  const ImageRect r = {static_cast<int>(v[0]) - 1, static_cast<int>(v[1]) - 1,
                       static_cast<int>(v[2]), static_cast<int>(v[3])};
  const bool within = r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 &&
                      r.x + r.width <= static_cast<double>(width) &&
                      r.y + r.height <= static_cast<double>(height);
  if (!within) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "PARAMS.roi [%d %d %d %d] is not within the image of %u x %u pixels "
                  "(x 1..%u, y 1..%u).",
                  r.x + 1, r.y + 1, r.width, r.height, width, height, width, height);
    throw PeakletError(text);
  }
  return r;
}

// The rectangle `r` of column-major planes, column-major.
std::vector<unsigned char> CropPlanes(const PeakletImage& planes, const ImageRect& r) {
  std::vector<unsigned char> out;
  out.reserve(static_cast<size_t>(r.width) * r.height * planes.channels);
  for (unsigned k = 0; k < planes.channels; ++k)
    for (int c = r.x; c < r.x + r.width; ++c) {
      const unsigned char* column =
          planes.data + (static_cast<size_t>(k) * planes.width + c) * planes.height;
      out.insert(out.end(), column + r.y, column + r.y + r.height);
    }
  return out;
}

// PARAMS.mask within `r`, row after row (the library's layout).
std::vector<unsigned char> MaskRows(const mxArray* mask, const PeakletImage& planes,
                                    const ImageRect& r) {
  const bool typed = (mxIsLogical(mask) || mxGetClassID(mask) == mxUINT8_CLASS) &&
                     !mxIsComplex(mask) && !mxIsSparse(mask);
  const mwSize* dims = mxGetDimensions(mask);
  if (!typed || mxGetNumberOfDimensions(mask) != 2 || dims[0] != planes.height ||
      dims[1] != planes.width) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "PARAMS.mask must be a logical or uint8 matrix of the image's size "
                  "(%u x %u).",
                  planes.height, planes.width);
    throw PeakletError(text);
  }
  // A logical element is one byte, as a uint8 one.
  const unsigned char* data = static_cast<const unsigned char*>(mxGetData(mask));
  std::vector<unsigned char> rows(static_cast<size_t>(r.width) * r.height);
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      rows[static_cast<size_t>(y) * r.width + x] =
          data[static_cast<size_t>(r.x + x) * planes.height + r.y + y] != 0;
  return rows;
}

std::vector<int> RequestedTypes(const PeakletMEXParams& p) {
  std::vector<int> types;
  for (int i = 0; i < p.region_type_count; ++i) types.push_back(p.region_type_list[i] + 1);
  return types;
}

DetectSettings SettingsOf(const PeakletMEXParams& p) {
  DetectSettings settings;
  settings.output = p.output_type == 1 ? RegionOutput::RLE : RegionOutput::BoundaryEll;
  settings.find_regions = p.output_type == 0 || p.output_type == 1;
  settings.keep_channels = p.export_image != 0;
  settings.threads = p.threads > 0 ? p.threads : 0;
  settings.octaves = p.octaves;
  return settings;
}

void FillTimingColumn(double* column, const TypeRegions& t) {
  const PeakletStats& s = t.stats;
  column[0] = t.seconds;
  if (t.fresh_channel) {
    column[1] = s.t_preprocess - s.t_start;
    column[2] = s.t_replace - s.t_preprocess;
    column[3] = s.t_histogram - s.t_replace;
    column[4] = s.t_sort - s.t_histogram;
    column[5] = s.t_regions - s.t_sort;
  } else {
    column[1] = column[2] = column[3] = 0;
    column[4] = t.inverted_channel ? s.t_invert - t.t_begin : 0;
    column[5] = t.inverted_channel ? s.t_regions - s.t_invert : s.t_regions - t.t_begin;
  }
  column[6] = s.t_output - s.t_regions;
}

// The type's cell of MSERS, or null when the output type asks for none.
mxArray* ConvertRegions(TypeRegions& t, PeakletMEXParams& p) {
  if (p.output_type == 0) return ConvertResult(t.boundary, p);
  if (p.output_type == 1) {
    mxArray* s = ExportRLEPeaklet(t.rle);
    if (p.octaves > 1) {
      mxAddField(s, "octave");
      for (size_t i = 0; i < t.rle.size(); ++i)
        mxSetField(s, i, "octave", mxCreateDoubleScalar(t.rle[i].octave));
    }
    return s;
  }
  return nullptr;
}

void ReportType(const PeakletMEXParams& p, const TypeRegions& t) {
  if (!p.verbose) return;
  mexPrintf("  %-15s :", region_types[t.type - 1].name);
  if (p.output_type == 0 || p.output_type == 1)
    mexPrintf(" OK, %d regions in %.2g sec", static_cast<int>(t.boundary.size() + t.rle.size()),
              t.seconds);
  mexEvalString("fprintf('\\n');");
}

// Hands out the outputs the caller asked for: MSERS always, then IMGS (with
// export_image) and the timing matrix as far as nlhs reaches.
void HandOut(int nlhs, mxArray** plhs, mxArray* msers, mxArray* imgs, mxArray* timing) {
  mxArray* outputs[3] = {msers, imgs ? imgs : timing, imgs ? timing : nullptr};
  plhs[0] = outputs[0];
  for (int k = 1; k < 3; ++k) {
    if (!outputs[k]) continue;
    if (k < nlhs)
      plhs[k] = outputs[k];
    else
      mxDestroyArray(outputs[k]);
  }
}

// ---- Failures ---------------------------------------------------------------

char failure_message[1024];

void DescribeFailure(const char* what, const char* detail) {
  std::snprintf(failure_message, sizeof failure_message, "%s%s", what, detail);
}

void RunPeaklet(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  ReleaseAttachedImage();  // left behind by a call the host aborted
  PeakletMEXParams params;
  if (nrhs < 1 || !AcceptableImage(prhs[0])) {
    show_usage();
    return;
  }
  if (nrhs > 1) ProcessParams(prhs[1], params);
  if (nrhs < 3) {
    UseDefaultRegionTypes(params);
  } else if (!ReadRegionTypes(prhs[2], params)) {
    show_usage();
    return;
  }
  if (params.relative) params.min_margin /= 100.0;
  try {
    GenerateRegions(prhs[0], params, nlhs, plhs);
  } catch (...) {
    mxFree(params.region_type_list);
    throw;
  }
  mxFree(params.region_type_list);
}

}  // namespace

void show_usage() {
  mexPrintf("%s", kUsage);
}

void ProcessParams(const mxArray* params, PeakletMEXParams& p) {
  // Octave's mxGetField reads past an empty structure array.
  if (!params || !mxIsStruct(params) || mxGetNumberOfElements(params) == 0) return;
  ReadTruncated(params, "min_size", p.min_size);
  ReadDouble(params, "min_margin", p.min_margin);
  ReadDouble(params, "min_areadiff", p.min_areadiff);
  ReadDouble(params, "max_area", p.max_area);
  ReadFlag(params, "relative", p.relative);
  ReadFlag(params,
           mxGetField(params, 0, "replace_with_ext") ? "replace_with_ext" : "preprocess_ext",
           p.replace_with_ext);
  ReadFlag(params, "export_image", p.export_image);
  ReadFlag(params, "verbose", p.verbose);
  ReadFlag(params, "simplify_contour", p.simplify_contour);
  ReadTruncated(params, "precise_border", p.precise_border);
  ReadTruncated(params, "preprocess", p.preprocess);
  ReadFlag(params, "suppress_multiple_thresholds", p.suppress_multiple_thresholds);
  ReadTruncated(params, "output_type", p.output_type);
  ReadTruncated(params, "stability_method", p.stability_method);
  ReadTruncated(params, "nms_method", p.nms_method);
  ReadTruncated(params, "threads", p.threads);
  const mxArray* mask = mxGetField(params, 0, "mask");
  if (mask && !mxIsEmpty(mask)) p.mask = mask;
  const mxArray* roi = mxGetField(params, 0, "roi");
  if (roi && !mxIsEmpty(roi)) p.roi = roi;
  ReadTruncated(params, "delta", p.delta);
  ReadDouble(params, "max_variation", p.max_variation);
  ReadDouble(params, "min_diversity", p.min_diversity);
  ReadTruncated(params, "octaves", p.octaves);
  WarnUnknownParams(params);
}

void preprocess_image_plan_mex(const mxArray* image, int type, BAry*& out) {
  out = ConvertPlanes(PlanesOf(image), type);
  if (!out) mexErrMsgTxt("Cannot preprocess image.\n");
}

mxArray* image_to_matlab(const unsigned char* first, int width, int height, int stride) {
  if (stride == 0) stride = width;
  mxArray* m = mxCreateNumericMatrix(height, width, mxUINT8_CLASS, mxREAL);
  unsigned char* out = static_cast<unsigned char*>(mxGetData(m));
  for (int c = 0; c < width; ++c)
    for (int r = 0; r < height; ++r)
      out[r + static_cast<size_t>(c) * height] = first[static_cast<size_t>(r) * stride + c];
  return m;
}

// Every type is detected first, on worker threads when there are more than
// one (the PARAMS field threads); the host's arrays, messages and errors
// come afterwards, on the calling thread, once the workers have ended.
// The detection is not cancelled (DetectSettings::cancel stays null): the
// MEX interface has no documented way to learn of a pending Ctrl-C. MATLAB's
// utIsInterruptPending is undocumented and MATLAB's alone, Octave offers no
// query to a MEX file, and an interrupt during mexCallMATLAB ("drawnow")
// waits in Octave until the MEX file returns. Ctrl-C thus takes effect when
// the call returns.
// PARAMS.roi crops the planes (and the mask) before detection; the records
// are then moved into the image's frame.
void GenerateRegions(const mxArray* image, PeakletMEXParams& p, int nlhs, mxArray** plhs) {
  const PeakletImage full = PlanesOf(image);
  ImageRect area = {0, 0, static_cast<int>(full.width), static_cast<int>(full.height)};
  if (p.roi) area = RoiOf(p.roi, full.width, full.height);
  std::vector<unsigned char> cropped;
  PeakletImage planes = full;
  if (p.roi) {
    cropped = CropPlanes(full, area);
    planes = {static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), full.channels,
              cropped.data()};
  }
  DetectSettings settings = SettingsOf(p);
  std::vector<unsigned char> mask;
  if (p.mask) {
    mask = MaskRows(p.mask, full, area);
    settings.mask = {mask.data(), area.width, area.height, 0};
  }
  std::vector<TypeRegions> detected = detectChannels(
      [&planes](int type) {
        BAry* channel = ConvertPlanes(planes, type);
        if (!channel) throw PeakletError("Cannot preprocess image.\n");
        return channel;
      },
      planes.channels == 1, RequestedTypes(p), p, settings,
      static_cast<double>(planes.width) * planes.height);
  if (p.roi) MoveToImageFrame(detected, settings.output, area, static_cast<int>(full.width));
  const int n = p.region_type_count;
  mxArray* msers = mxCreateCellMatrix(1, n);
  mxArray* imgs = p.export_image ? mxCreateCellMatrix(1, n) : nullptr;
  mxArray* timing = mxCreateDoubleMatrix(kTimingRows, n, mxREAL);
  int result_index = 0;
  for (int i = 0; i < n; ++i) {
    TypeRegions& t = detected[i];
    mxArray* cell = ConvertRegions(t, p);
    if (cell) mxSetCell(msers, result_index++, cell);
    ReportType(p, t);
    FillTimingColumn(mxGetPr(timing) + static_cast<size_t>(i) * kTimingRows, t);
    if (imgs)
      mxSetCell(imgs, i,
                image_to_matlab(t.channel.data(), static_cast<int>(planes.width),
                                static_cast<int>(planes.height), 0));
    t = TypeRegions();  // converted: its records are released at once
  }
  HandOut(nlhs, plhs, msers, imgs, timing);
}

}  // namespace peaklet

// No C++ exception of the detection leaves the function: the detection state
// is released first, then the failure is reported through the host. Errors
// raised by the host itself pass through after the same release.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace peaklet;
  failure_message[0] = '\0';
  try {
    RunPeaklet(nlhs, plhs, nrhs, prhs);
  } catch (const PeakletError& e) {
    DescribeFailure("", e.what());
  } catch (const std::bad_alloc&) {
    DescribeFailure("Out of memory.", "");
  } catch (const std::logic_error& e) {
    DescribeFailure("Detection failed: ", e.what());
  } catch (...) {
    ReleaseAttachedImage();
    throw;
  }
  if (failure_message[0] == '\0') return;
  ReleaseAttachedImage();
  mexErrMsgTxt(failure_message);
}
