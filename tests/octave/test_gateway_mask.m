## PARAMS.mask (logical or uint8) and PARAMS.roi ([x y width height], 1-based).

%!shared photo, params, mask
%! photo = imread (peaklet_test_photo ("box.pgm"));
%! params = struct ("verbose", 0, "output_type", 1, "min_size", 10, "max_area", 0.2);
%! [h, w] = size (photo);
%! [xx, yy] = meshgrid (1:w, 1:h);
%! mask = (xx - w / 2) .^ 2 + (yy - h / 2) .^ 2 < (h / 3) ^ 2 & mod (xx, 9) != 0;

%!function m = regions (img, params, types)
%!  evalc ("m = peaklet (img, params, types);");
%!endfunction

%!function inside = region_pixels (r, h, w)
%!  inside = false (h, w);
%!  for k = 1:columns (r.rle)
%!    inside(r.rle(1, k) + 1, (r.rle(2, k):r.rle(3, k)) + 1) = true;
%!  endfor
%!endfunction

%!test  # each region is a component of the masked pixels at its threshold: within the
%! ## mask, on the right side of the threshold, and no masked 4-neighbour could join it
%! m = regions (photo, setfield (params, "mask", mask), [1 2]);
%! [h, w] = size (photo);
%! for k = 1:2
%!   assert (numel (m{k}) > 5);
%!   for i = 1:numel (m{k})
%!     r = m{k}(i);
%!     inside = region_pixels (r, h, w);
%!     if (k == 1)
%!       level = photo <= r.threshold;
%!     else
%!       level = photo >= r.threshold;
%!     endif
%!     assert (sum (inside(:)), r.area);
%!     assert (all (mask(inside)) && all (level(inside)));
%!     grown = inside;
%!     grown(2:end, :) |= inside(1:end-1, :);
%!     grown(1:end-1, :) |= inside(2:end, :);
%!     grown(:, 2:end) |= inside(:, 1:end-1);
%!     grown(:, 1:end-1) |= inside(:, 2:end);
%!     assert (! any ((grown & ! inside & mask & level)(:)));
%!   endfor
%! endfor
%! assert (! isequal (m, regions (photo, params, [1 2])));

%!test  # logical and uint8 masks agree; all ones is no mask; all zeros finds nothing
%! m = regions (photo, setfield (params, "mask", mask), [1 2]);
%! assert (isequal (regions (photo, setfield (params, "mask", uint8 (mask) * 9), [1 2]), m));
%! assert (isequal (regions (photo, setfield (params, "mask", true (size (photo))), [1 2]), ...
%!                  regions (photo, params, [1 2])));
%! z = regions (photo, setfield (params, "mask", zeros (size (photo), "uint8")), [1 2]);
%! assert (numel (z{1}) + numel (z{2}), 0);
%! b = regions (photo, struct ("verbose", 0, "mask", mask), [1 2]);
%! assert (isequal (b, regions (photo, struct ("verbose", 0, "mask", uint8 (mask)), [1 2])));

%!test  # roi: the crop's regions, in the image's coordinates
%! x = 21; y = 11; rw = 150; rh = 120;
%! [h, w] = size (photo);
%! for use_mask = [false true]
%!   p = params;
%!   q = params;
%!   if (use_mask)
%!     p.mask = mask;
%!     q.mask = mask(y:y+rh-1, x:x+rw-1);
%!   endif
%!   got = regions (photo, setfield (p, "roi", [x y rw rh]), [1 2]);
%!   crop = regions (photo(y:y+rh-1, x:x+rw-1), q, [1 2]);
%!   for k = 1:2
%!     assert (numel (got{k}), numel (crop{k}));
%!     assert (numel (got{k}) > 5);
%!     for i = 1:numel (got{k})
%!       g = got{k}(i);
%!       c = crop{k}(i);
%!       assert ([g.area g.threshold g.margin g.border], [c.area c.threshold c.margin c.border]);
%!       assert (g.rle, c.rle + [y - 1; x - 1; x - 1]);
%!       assert ([g.cx g.cy], [c.cx + x - 1, c.cy + y - 1], 1e-9);
%!       assert ([g.sxx g.sxy g.syy], [c.sxx c.sxy c.syy], 1e-9);
%!       row = floor (c.minimum_pos_x / (rw + 2)) - 1;
%!       col = mod (c.minimum_pos_x, rw + 2) - 1;
%!       assert (g.minimum_pos_x, (row + y) * (w + 2) + col + x);
%!     endfor
%!   endfor
%! endfor
%! b = regions (photo, struct ("verbose", 0, "roi", [x y rw rh]), [1 2]);
%! assert (numel (b{1}) > 0);

%!test  # bad masks and rectangles are refused with the reason
%! [h, w] = size (photo);
%! size_text = sprintf ("of the image's size (%d x %d)", h, w);
%! cases = {struct("mask", true (h, w - 1)), size_text;
%!          struct("mask", double (mask)), size_text;
%!          struct("mask", true (h, w, 2)), size_text;
%!          struct("roi", [0 1 5 5]), "is not within the image";
%!          struct("roi", [w - 3 1 5 5]), sprintf("of %d x %d pixels", w, h);
%!          struct("roi", [1 2 3]), "must be [x y width height]";
%!          struct("roi", [1 2 3.5 4]), "must be [x y width height]"};
%! for i = 1:rows (cases)
%!   p = cases{i, 1};
%!   p.verbose = 0;
%!   try
%!     peaklet (photo, p, [1 2]);
%!     error ("case %d: not refused", i);
%!   catch err
%!     assert (! isempty (strfind (err.message, cases{i, 2})), err.message);
%!   end_try_catch
%! endfor
