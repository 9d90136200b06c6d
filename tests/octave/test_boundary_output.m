## Boundary output: contours with holes, smoothed boundary, bounding box.

%!shared one_pixel, smoothed
%! one_pixel = [-1 0 0 1; 0 -1 1 0];  # [row; col] of the four outside pixels
%! a = 0.6455195546;
%! b = 0.3544804454;
%! smoothed = [a b b a a; b b a a b];

%!function check_contour (c, height, width)
%!  assert (rows (c), 2);
%!  assert (c(:, 1), c(:, end));
%!  assert (all (sum (abs (diff (c, 1, 2)), 1) == 1));  # one pixel edge per step
%!  assert (all (c(1, :) >= 0 & c(1, :) <= width & c(2, :) >= 0 & c(2, :) <= height));
%!endfunction

%!function a = enclosed (contours)
%!  a = polyarea (contours{1}(1, :), contours{1}(2, :));
%!  for k = 2:numel (contours)
%!    a -= polyarea (contours{k}(1, :), contours{k}(2, :));
%!  endfor
%!endfunction

%!test  # one pixel at row 0, column 0
%! for simplify = [0 1]
%!   r = peaklet_testhooks ("convert", one_pixel, 1, simplify);
%!   assert (size (r), [3 1]);
%!   assert (size (r{1}), [1 1]);
%!   assert (r{1}{1}, [1 0 0 1 1; 0 0 1 1 0]);
%!   assert (r{3}, smoothed, 1e-7);
%!   s = r{2};
%!   assert ([s.bbminx s.bbmaxx s.bbminy s.bbmaxy], [0.3544804454 0.6455195546 0.3544804454 0.6455195546], 1e-7);
%!   assert (s.id, 1);
%!   assert (s.parent_label, 0);
%! endfor

%!test  # 2 x 2 block, ring with a hole, pocket open at a corner
%! block = peaklet_testhooks ("convert", mask_extboundary (true (2)), 4, 1);
%! assert (block{1}, {[1 0 0 0 1 2 2 2 1; 0 0 1 2 2 2 1 0 0]});
%! ring = true (3);
%! ring(2, 2) = false;
%! r = peaklet_testhooks ("convert", mask_extboundary (ring), 8, 1);
%! assert (size (r{1}), [1 2]);
%! assert (columns (r{1}{1}), 13);
%! assert (r{1}{2}, [1 2 2 1 1; 1 1 2 2 1]);
%! pocket = ring;
%! pocket(3, 3) = false;
%! r = peaklet_testhooks ("convert", mask_extboundary (pocket), 7, 1);
%! assert (size (r{1}), [1 1]);
%! c = r{1}{1};
%! assert (columns (c), 17);
%! assert (sum (c(1, :) == 2 & c(2, :) == 2), 2);
%! assert (enclosed (r{1}), 7);

%!test  # empty extended boundary
%! r = peaklet_testhooks ("convert", zeros (2, 0), 0, 1);
%! assert (size (r{1}), [1 1]);
%! assert (size (r{1}{1}), [2 0]);
%! assert (size (r{3}), [2 0]);
%! s = r{2};
%! assert ([s.bbminx s.bbmaxx s.bbminy s.bbmaxy], [realmax 0 realmax 0]);

%!test  # a contour that does not close: what was traced, and a clean bitmap
%! ext = mask_extboundary (true (2, 3));
%! ext(:, 5) = [];
%! r = peaklet_testhooks ("convert", ext, 6, 1);
%! assert (size (r{1}), [1 1]);
%! assert (r{1}{1}(:, 1) != r{1}{1}(:, end));
%! r = peaklet_testhooks ("convert", mask_extboundary (true (2)), 4, 1);
%! assert (r{1}, {[1 0 0 0 1 2 2 2 1; 0 0 1 2 2 2 1 0 0]});

%!test  # detected shapes: edge block, ring with hole, pocket
%! [img, params] = peaklet_test_scene ();
%! m = peaklet (img, params, 1);
%! r = m{1};
%! assert (columns (r), 3);
%! areas = cellfun (@(s) s.area, r(2, :));
%! holes = cellfun (@(c) numel (c) - 1, r(1, :));
%! assert (sort (areas), [4 7 8]);
%! assert (holes(areas == 8), 1);
%! assert (holes(areas != 8), [0 0]);
%! edge = r{1, areas == 4}{1};
%! assert (edge, [1 0 0 0 1 2 2 2 1; 0 0 1 2 2 2 1 0 0]);
%! for i = 1:3
%!   assert (enclosed (r{1, i}), areas(i));
%! endfor

%!test  # contours of a photograph enclose the regions' pixels
%! img = imread (peaklet_test_photo ("box.pgm"));
%! [h, w] = size (img);
%! m = peaklet (img, struct ("verbose", 0, "simplify_contour", 0), [1 2]);
%! found_hole = false;
%! for k = 1:2
%!   for i = 1:columns (m{k})
%!     contours = m{k}{1, i};
%!     cellfun (@(c) check_contour (c, h, w), contours);
%!     assert (enclosed (contours), m{k}{2, i}.area);
%!     assert (columns (m{k}{3, i}), columns (contours{1}));
%!     found_hole |= numel (contours) > 1;
%!   endfor
%! endfor
%! assert (found_hole);

%!test  # regions wider and taller than the first contour window
%! params = struct ("verbose", 0, "min_size", 0, "max_area", 0.9);
%! for shape = {[8 1998], [1498 3], [2 2]}
%!   h = shape{1}(1);
%!   w = shape{1}(2);
%!   img = 200 * ones (h + 2, w + 2, "uint8");
%!   img(2:h+1, 2:w+1) = 0;
%!   m = peaklet (img, params, 1);
%!   r = m{1};
%!   assert (columns (r), 1);
%!   c = r{1, 1}{1};
%!   check_contour (c, h + 2, w + 2);
%!   assert (columns (c), 2 * (h + w) + 1);
%!   assert ([min(c, [], 2), max(c, [], 2)], [1 w+1; 1 h+1]);
%! endfor
