## Run-length conversions: export, import, scaled export.

%!shared photo, names
%! photo = imread (peaklet_test_photo ("box.pgm"));
%! names = {"id", "label", "parent_label", "minimum_int", "maximum_int", "minimum_pos_x", ...
%!          "minimum_pos_y", "margin", "threshold", "area", "border", "cx", "cy", "sxx", ...
%!          "sxy", "syy", "bbminx", "bbmaxx", "bbminy", "bbmaxy", "rle", "extboundary", ...
%!          "boundary", "holes"};

%!test  # importing the function's output and exporting it again changes nothing
%! m = peaklet (photo, struct ("verbose", 0, "output_type", 1), [1 2]);
%! for k = 1:2
%!   assert (numel (m{k}) > 10);
%!   assert (isequal (peaklet_testhooks ("import_regions", m{k}), m{k}));
%! endfor

%!test  # no regions: a 1 x 0 structure array with the 24 fields
%! s = peaklet_testhooks ("import_regions", struct ("id", {}));
%! assert (size (s), [1 0]);
%! assert (fieldnames (s), names');

%!test  # missing fields import as zero, the parent as none
%! s = peaklet_testhooks ("import_regions", struct ("id", {4, 7}, "cx", {2.5, -1}));
%! assert (size (s), [1 2]);
%! assert ([s.id], [4 7]);
%! assert ([s.cx], [2.5 -1]);
%! assert ([s.label], [1 1]);
%! assert ([s.parent_label], [0 0]);
%! assert ([s.area s.threshold s.sxy], zeros (1, 6));
%! assert (size (s(1).rle), [3 0]);

%!test  # imported values are truncated toward zero
%! s = peaklet_testhooks ("import_regions", struct ("id", 3.9, "area", -2.5, "margin", 2.9,
%!                                                  "rle", [2.9; -0.5; 4.99]));
%! assert ([s.id s.area s.margin], [3 -2 2]);
%! assert (s.rle, [2; 0; 4]);
%! assert (peaklet_testhooks ("import_rle", [2.9 1; -0.5 -1.7; 7 NaN]), [2 1; 0 -1; 7 0]);
%! assert (size (peaklet_testhooks ("import_rle", zeros (3, 0))), [3 0]);
%! assert (size (peaklet_testhooks ("import_rle", [])), [3 0]);

%!test  # a run-length matrix needs three rows of doubles
%! for bad = {zeros(2, 4), ones(4, 1), int32(ones (3, 2)), "abc"}
%!   failed = false;
%!   try
%!     peaklet_testhooks ("import_rle", bad{1});
%!   catch
%!     failed = true;
%!   end_try_catch
%!   assert (failed);
%! endfor

%!test  # scaled export: columns scaled by sx, each row repeated sy times per group
%! rle = [0 0 1; 1 3 0; 1 4 0];
%! assert (peaklet_testhooks ("export_rle", rle, 2, 2),
%!         [0 0 1 1 2 3; 2 6 2 6 0 0; 3 9 3 9 1 1]);
%! assert (peaklet_testhooks ("export_rle", rle, 1, 1), rle);
%! assert (peaklet_testhooks ("export_rle", rle, 3, 1), [0 0 1; 3 9 0; 5 14 2]);
%! assert (size (peaklet_testhooks ("export_rle", zeros (3, 0), 2, 3)), [3 0]);
%! failed = false;
%! try
%!   peaklet_testhooks ("export_rle", rle, 1, 0);
%! catch
%!   failed = true;
%! end_try_catch
%! assert (failed);

%!test  # the scaled runs cover the enlarged pixel set exactly
%! m = peaklet (photo, struct ("verbose", 0, "output_type", 1), 1);
%! rle = m{1}(1).rle;
%! mask = false (300, 400);
%! for k = 1:columns (rle)
%!   mask(rle(1, k) + 1, rle(2, k) + 1:rle(3, k) + 1) = true;
%! endfor
%! scaled = peaklet_testhooks ("export_rle", rle, 3, 2);
%! big = false (600, 1200);
%! for k = 1:columns (scaled)
%!   big(scaled(1, k) + 1, scaled(2, k) + 1:scaled(3, k) + 1) = true;
%! endfor
%! assert (big, logical (kron (mask, ones (2, 3))));
%! assert (columns (scaled), 2 * columns (rle));
