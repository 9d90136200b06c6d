## Outputs of peaklet: boundary and run-length results, images, timings,
## progress lines.

%!shared photo, rgb, quiet, stats_names, rle_names, type_names
%! photo = imread (peaklet_test_photo ("box.pgm"));
%! rgb = imread (peaklet_test_photo ("spots.jpg"));
%! quiet = struct ("verbose", 0);
%! stats_names = {"id"; "label"; "parent_label"; "minimum_int"; "maximum_int"; ...
%!                "minimum_pos_x"; "minimum_pos_y"; "margin"; "threshold"; "area"; ...
%!                "border"; "cx"; "cy"; "sxx"; "sxy"; "syy"; "bbminx"; "bbmaxx"; ...
%!                "bbminy"; "bbmaxy"};
%! rle_names = [stats_names; {"rle"; "extboundary"; "boundary"; "holes"}];
%! type_names = {"MSER+ inten.", "MSER- inten.", "MSER+ redblue", "MSER- redblue", ...
%!               "MSER+ sat.", "MSER- sat.", "MSER+ hue", "MSER- hue", ...
%!               "MSER(BD)+ inten.", "MSER(BD)- inten.", "MSER(SQ)+ inten.", ...
%!               "MSER(SQ)- inten.", "MSER(SQ2)+ inten.", "MSER(SQ2)- inten."};

%!test  # output type 0: contours, statistics, simplified boundary per region
%! m = peaklet (photo, quiet, [1 2]);
%! for k = 1:2
%!   r = m{k};
%!   assert (rows (r), 3);
%!   assert (columns (r) > 10);
%!   for i = 1:columns (r)
%!     contours = r{1, i};
%!     assert (iscell (contours) && rows (contours) == 1);
%!     assert (all (cellfun (@(c) isa (c, "double") && rows (c) == 2, contours)));
%!     s = r{2, i};
%!     assert (size (s), [1 1]);
%!     assert (fieldnames (s), stats_names);
%!     assert (s.id, i);
%!     b = r{3, i};
%!     assert (rows (b), 2);
%!     assert (b(:, 1), b(:, end));
%!     assert ([s.bbminx, s.bbmaxx, s.bbminy, s.bbmaxy],
%!             [min(b(1, :)), max(b(1, :)), min(b(2, :)), max(b(2, :))]);
%!   endfor
%!   assert (any (cellfun (@(s) s.parent_label == 0, r(2, :))));
%! endfor

%!test  # output type 1: run-length structures with the same statistics
%! m0 = peaklet (photo, quiet, [1 2]);
%! m1 = peaklet (photo, struct ("verbose", 0, "output_type", 1), [1 2]);
%! for k = 1:2
%!   s = m1{k};
%!   assert (size (s), [1 columns(m0{k})]);
%!   assert (fieldnames (s), rle_names);
%!   for i = 1:numel (s)
%!     for name = stats_names(1:16)'
%!       assert (s(i).(name{1}), m0{k}{2, i}.(name{1}));
%!     endfor
%!     rle = s(i).rle;
%!     assert (rows (rle), 3);
%!     assert (sum (rle(3, :) - rle(2, :) + 1), s(i).area);
%!     for name = rle_names([17:20, 22:24])'
%!       assert (isempty (s(i).(name{1})));
%!     endfor
%!   endfor
%! endfor

%!test  # no regions: empty results of the right shape
%! flat = 100 * ones (20, 20, "uint8");
%! m = peaklet (flat, quiet, 1);
%! assert (size (m{1}), [3 0]);
%! m = peaklet (flat, struct ("verbose", 0, "output_type", 1), 1);
%! assert (size (m{1}), [1 0]);
%! assert (fieldnames (m{1}), rle_names);

%!test  # output type 2: no regions and no message, but images and timings
%! [m, imgs, t] = peaklet (photo, struct ("verbose", 0, "output_type", 2, "export_image", 1),
%!                         [1 2]);
%! assert (isequal (m, {[], []}));
%! assert (imgs{1}, photo);
%! assert (size (t), [7 2]);
%! assert (all (isfinite (t(:))));
%! text = evalc ("peaklet (photo, struct ('output_type', 2), [1 2]);");
%! assert (text, "  MSER+ inten.    :\n  MSER- inten.    :\n");

%!test  # export_image: uint8 channel images as detection saw them
%! [m, imgs, t] = peaklet (photo, struct ("verbose", 0, "export_image", 1), [1 2]);
%! assert (size (imgs), [1 2]);
%! assert (imgs{1}, photo);
%! assert (imgs{2}, 255 - photo);
%! assert (size (t), [7 2]);
%! [m, imgs] = peaklet (rgb, struct ("verbose", 0, "export_image", 1), [1 2]);
%! intensity = uint8 (floor (sum (double (rgb), 3) / 3));
%! assert (imgs{1}, intensity);
%! assert (imgs{2}, 255 - intensity);

%!test  # outputs only as far as the caller asks
%! with_images = struct ("verbose", 0, "export_image", 1);
%! m = peaklet (photo, with_images, 1);
%! assert (iscell (m));
%! [m, imgs] = peaklet (photo, with_images, 1);
%! assert (isa (imgs{1}, "uint8"));
%! [m, t] = peaklet (photo, quiet, 1);
%! assert (size (t), [7 1]);
%! failed = false;
%! try
%!   [m, t, extra] = peaklet (photo, quiet, 1);
%! catch
%!   failed = true;
%! end_try_catch
%! assert (failed);

%!test  # timing matrix: a re-used image has no conversion stages
%! [m, t] = peaklet (photo, quiet);
%! assert (t(2:4, 2), zeros (3, 1));
%! assert (all (t(:) >= 0));
%! assert (t(5, 2) <= t(1, 2));
%! assert (t(6, 2) <= t(1, 2));
%! [m, t] = peaklet (photo, quiet, [2 2 1]);
%! assert (t(2:5, 2), zeros (4, 1));  # re-used, no inversion
%! assert (t(2:4, 3), zeros (3, 1));  # re-used and inverted back
%! assert (all (t(:) >= 0));

%!test  # progress lines: name, region count and the type's duration
%! text = evalc ("[m, t] = peaklet (rgb, [], 1:14);");
%! lines = strsplit (text, "\n");
%! assert (numel (lines), 15);
%! assert (lines{15}, "");
%! for k = 1:14
%!   prefix = sprintf ("  %-15s : OK, %d regions in ", type_names{k}, columns (m{k}));
%!   assert (strncmp (lines{k}, prefix, numel (prefix)));
%!   rest = lines{k}(numel (prefix) + 1:end);
%!   assert (rest(end-3:end), " sec");
%!   assert (rest(1:end-4), sprintf ("%.2g", t(1, k)));
%! endfor
