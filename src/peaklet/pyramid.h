// Multi-resolution detection: a channel's scale pyramid, the regions of a
// coarse level in the full image's frame, and the coarse regions that repeat
// a finer one. After P.-E. Forssen and D. G. Lowe, "Shape descriptors for
// maximally stable extremal regions", ICCV 2007: MSER detected on every
// level of a pyramid, the duplicates across levels removed.
//
// Levels. Level 0 is the channel; level k + 1 is level k blurred and halved:
// its pixel (r, c) covers the 2 x 2 pixels 2r..2r+1, 2c..2c+1 of level k and
// holds the separable binomial filter [1 5 10 10 5 1] / 32 of level k along
// each axis, centred on that 2 x 2 block. The filter is the binomial
// [1 4 6 4 1] / 16 (a Gaussian of sigma 1) followed by the mean of the block
// ([1 1] / 2): variance 5/4 per axis, and no shift of the block's centre.
// Integer arithmetic, one rounding (half up) per output pixel: exact and the
// same on every platform. Samples beyond the level's edge repeat the edge
// pixel. An odd width or height drops the last column or row of level k as
// a block of its own (floor(n / 2)); it still enters the filter of its
// neighbours. So every block of every level lies inside the image.
//
// Levels run while both sides of the next level are at least
// MIN_LEVEL_SIDE pixels: a request for more octaves than that gets the levels
// there are (level 0 always runs).
//
// Scaling. Pixel (r, c) of level k covers the full image's pixels
// s r .. s r + s - 1, s c .. s c + s - 1 with s = 2^k. A region of level k
// is reported as the union of the blocks of its pixels: the centroid (in
// corner coordinates, pixel x spanning x..x+1) times s, which in
// pixel-centre coordinates is s (u + 1/2) - 1/2; the second moments times
// s^2, the area times s^2, the border (crack count) times s; each run as s
// runs of s times its columns; the extended boundary as the outside pixels
// of the blocks, once per full-resolution crack, in raster order; the root
// pixel's framed index as that of its block's top-left pixel.
#ifndef PEAKLET_PYRAMID_H
#define PEAKLET_PYRAMID_H

#include <vector>

#include "libPeaklet.h"

namespace peaklet {

struct s_pass_mask;  // pass.h

const int MIN_LEVEL_SIDE = 16;

// The levels of a width x height channel for `octaves` requested (>= 1).
int PyramidLevels(int width, int height, int octaves);

// Level k + 1 of the framed channel `level` (a new framed image; the caller
// owns it). The level must be at least 2 x 2.
BAry* HalveChannel(const BAry* level);

// The mask of level k + 1 from that of level k (framed, pass.h): a pixel
// of the coarse level is inside when every pixel of level k that its filter
// reads (the 6 x 6 pixels around its block, edge pixels repeated as
// HalveChannel repeats them) is inside. So a coarse level's masked values
// come from masked pixels alone, as a one-level detection reads nothing
// outside its mask, and every block of a coarse region lies inside the
// caller's mask.
void HalveMask(const s_pass_mask& level, s_pass_mask& out);

// The records of level `octave` in the frame of a full image of
// `image_width` columns; `level_width` is the level's width. Sets octave.
void ScaleToImage(RLERegion& region, int octave, int level_width, int image_width);
void ScaleToImage(BoundaryRegion& region, int octave, int level_width, int image_width);

// The overlap error of the ellipses of the moments of `coarse` and `fine`
// (in one frame), as K. Mikolajczyk et al., "A comparison of affine region
// detectors", IJCV 2005, define it: 1 - area of the intersection / area of
// the union, the ellipses being those whose own second moments are the
// regions'. Unlike their protocol, the ellipses are not first scaled to a
// radius of 30 pixels: that scaling keeps the centres, and would make a
// small region a duplicate of a neighbour a diameter away. So the error
// depends on position, size and shape alone, whatever the scale. 1 when a
// region's moments give no ellipse.
double OverlapError(const Region& coarse, const Region& fine);

// A region of a coarser level repeats a finer one below this error: the
// error below which the repeatability protocol counts two regions as one
// correspondence. A region whose moments give no ellipse (Boundary output)
// repeats none.
const double MAX_DUPLICATE_ERROR = 0.4;

// Appends to `out` (the regions of the finer levels) the regions of
// `coarse` (one coarser level, in the full frame) that repeat none of the
// regions `out` held before.
void AppendNewRegions(std::vector<RLERegion>& out, std::vector<RLERegion>& coarse);
void AppendNewRegions(std::vector<BoundaryRegion>& out, std::vector<BoundaryRegion>& coarse);

}  // namespace peaklet

#endif
