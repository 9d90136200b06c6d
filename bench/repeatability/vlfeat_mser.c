/* VLFeat's MSER filter behind one plain function, for the repeatability
   benchmark's ctypes: VLFeat sets its parameters through inline functions,
   which a shared library does not export. */
#include <vl/mser.h>

/* Detects the dark maximally stable regions of a width x height 8-bit image
   (rows one after the other) with VLFeat's defaults except delta and the
   area limits (fractions of the image), and writes VLFeat's ellipse of each
   region, five values: the mean column and row of its pixels and their
   covariance s_cc, s_cr, s_rr, to ellipses, as far as capacity regions go.
   Returns the number of regions, or -1 when the filter cannot be made. */
int peaklet_vlfeat_mser(const unsigned char* image, int width, int height, int delta,
                        double min_area, double max_area, double* ellipses, int capacity) {
  /* VLFeat's first dimension is the one that varies fastest: the column. */
  int dims[2];
  dims[0] = width;
  dims[1] = height;
  VlMserFilt* filter = vl_mser_new(2, dims);
  if (!filter) return -1;
  vl_mser_set_delta(filter, (vl_mser_pix)delta);
  vl_mser_set_min_area(filter, min_area);
  vl_mser_set_max_area(filter, max_area);
  vl_mser_process(filter, image);
  vl_mser_ell_fit(filter);
  int count = (int)vl_mser_get_ell_num(filter);
  int dof = (int)vl_mser_get_ell_dof(filter);
  const float* ell = vl_mser_get_ell(filter);
  for (int i = 0; i < count && i < capacity; ++i)
    for (int k = 0; k < 5; ++k) ellipses[5 * i + k] = ell[dof * i + k];
  vl_mser_delete(filter);
  return count;
}
