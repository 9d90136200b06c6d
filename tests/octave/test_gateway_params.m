## PARAMS: field conversions and defaults.

%!shared photo, quiet, blobs, small
%! photo = imread (peaklet_test_photo ("box.pgm"));
%! quiet = struct ("verbose", 0);
%! ## A 3-pixel and a 6-pixel region: min_size 2 keeps both, 3 only the larger.
%! blobs = 200 * ones (10, 10, "uint8");
%! blobs(3, 3:5) = 0;
%! blobs(7:8, 6:8) = 0;
%! small = @(min_size) struct ("verbose", 0, "max_area", 0.5, "min_size", min_size);

%!function m = regions (img, params, types)
%!  evalc ("m = peaklet (img, params, types);");
%!endfunction

%!test  # [] and structures without known fields keep every default
%! expected = regions (photo, [], [1 2]);
%! assert (numel (expected{1}) > 0);
%! for params = {[], struct(), struct("unknown", 5), struct("min_size", [], "verbose", "no"), ...
%!               zeros(0, 1), 7, struct("min_size", {})}
%!   assert (isequal (regions (photo, params{1}, [1 2]), expected));
%! endfor

%!test  # a field the function does not know is named in a warning; the others still apply
%! lastwarn ("");
%! m = peaklet (blobs, setfield (small (3), "min_sise", 2), 1);
%! [msg, id] = lastwarn ();
%! assert (id, "peaklet:unknownParam");
%! assert (! isempty (strfind (msg, "'min_sise'")));
%! assert (isequal (m, peaklet (blobs, small (3), 1)));
%! lastwarn ("");
%! peaklet (blobs, struct ("verbose", 0, "preprocess_ext", 0, "precise_border", 1), 1);
%! assert (lastwarn (), "");

%!test  # min_size is truncated toward zero
%! assert (columns (getfield (peaklet (blobs, small (2), 1), {1}){1}), 2);
%! assert (columns (getfield (peaklet (blobs, small (3), 1), {1}){1}), 1);
%! assert (isequal (peaklet (blobs, small (2.9), 1), peaklet (blobs, small (2), 1)));
%! assert (isequal (peaklet (blobs, small (-0.5), 1), peaklet (blobs, small (0), 1)));
%! assert (isequal (peaklet (blobs, small (int32 (2)), 1), peaklet (blobs, small (2), 1)));

%!test  # int fields: NaN keeps the default, infinities saturate
%! expected = peaklet (photo, quiet, 1);
%! assert (isequal (peaklet (photo, struct ("verbose", 0, "min_size", NaN), 1), expected));
%! assert (size (getfield (peaklet (photo, struct ("verbose", 0, "min_size", Inf), 1), {1}){1}), [3 0]);
%! assert (isequal (peaklet (photo, struct ("verbose", 0, "min_size", -Inf), 1),
%!                  peaklet (photo, struct ("verbose", 0, "min_size", 0), 1)));
%! assert (isequal (peaklet (photo, struct ("verbose", 0, "output_type", NaN), 1), expected));

%!test  # output_type is truncated: 1.7 is the run-length output, -0.3 boundaries
%! rle = peaklet (photo, struct ("verbose", 0, "output_type", 1.7), 1);
%! assert (isstruct (rle{1}));
%! assert (isequal (rle, peaklet (photo, struct ("verbose", 0, "output_type", 1), 1)));
%! assert (isequal (peaklet (photo, struct ("verbose", 0, "output_type", -0.3), 1),
%!                  peaklet (photo, quiet, 1)));
%! for other = [2, Inf, -1]
%!   m = peaklet (photo, struct ("verbose", 0, "output_type", other), [1 2]);
%!   assert (isequal (m, {[], []}));
%! endfor

%!test  # flags are on for values above 0 only
%! line = "  MSER+ inten.    : OK, ";
%! for on = {1, 0.5, true, int8(3), Inf}
%!   text = evalc ("peaklet (photo, struct ('verbose', on{1}), 1);");
%!   assert (strncmp (text, line, numel (line)));
%! endfor
%! for off = {0, -1, false, NaN, -Inf}
%!   assert (evalc ("peaklet (photo, struct ('verbose', off{1}), 1);"), "");
%! endfor
%! [m, imgs, t] = peaklet (photo, struct ("verbose", 0, "export_image", 0.1), 1);
%! assert (iscell (imgs));
%! assert (size (t), [7 1]);
%! [m, t] = peaklet (photo, struct ("verbose", 0, "export_image", NaN), 1);
%! assert (size (t), [7 1]);

%!test  # preprocess_ext stands in for replace_with_ext only when that is absent
%! off = peaklet (photo, quiet, [1 2]);
%! on = peaklet (photo, struct ("verbose", 0, "replace_with_ext", 1), [1 2]);
%! assert (! isequal (on, off));
%! assert (isequal (peaklet (photo, struct ("verbose", 0, "preprocess_ext", 1), [1 2]), on));
%! assert (isequal (peaklet (photo, struct ("verbose", 0, "replace_with_ext", 0,
%!                                          "preprocess_ext", 1), [1 2]), off));
%! [m, imgs] = peaklet (photo, struct ("verbose", 0, "preprocess_ext", 1, "export_image", 1), 1);
%! assert (! isequal (imgs{1}, photo));  # the replacement changed the channel

%!test  # only the first element of a structure array counts
%! assert (isequal (peaklet (blobs, struct ("verbose", 0, "max_area", 0.5, "min_size", {3, 0}), 1),
%!                  peaklet (blobs, small (3), 1)));

%!test  # preprocess and stability_method are overridden by the region type
%! assert (isequal (peaklet (photo, struct ("verbose", 0, "preprocess", 5,
%!                                          "stability_method", 2), [1 2 9]),
%!                  peaklet (photo, quiet, [1 2 9])));

%!test  # simplify_contour 0 returns the smoothed contour itself
%! m = peaklet (photo, struct ("verbose", 0, "simplify_contour", 0), 1);
%! r = m{1};
%! for i = 1:columns (r)
%!   assert (columns (r{3, i}), columns (r{1, i}{1}));
%! endfor
%! s = peaklet (photo, quiet, 1){1};
%! assert (sum (cellfun (@columns, s(3, :))) < sum (cellfun (@columns, r(3, :))));
%! assert (isequal (s(1, :), r(1, :)));

%!test  # NaN margins and areas select nothing
%! for params = {struct("verbose", 0, "min_margin", NaN), struct("verbose", 0, "max_area", NaN)}
%!   m = peaklet (photo, params{1}, [1 2]);
%!   assert (size (m{1}), [3 0]);
%!   assert (size (m{2}), [3 0]);
%! endfor

%!test  # threads: types detected at once give what one thread gives
%! rgb = imread (peaklet_test_photo ("roofs1.ppm"))(1:200, 1:260, :);
%! for output_type = [0 1]
%!   base = struct ("verbose", 0, "output_type", output_type, "export_image", 1,
%!                  "replace_with_ext", output_type);
%!   [m1, i1, t1] = peaklet (rgb, setfield (base, "threads", 1), [2 1 9 3 4 14 5]);
%!   assert (numel (m1{1}) > 0);
%!   for threads = {2, 3, 0, -1, 2.9, NaN, []}
%!     [m, i, t] = peaklet (rgb, setfield (base, "threads", threads{1}), [2 1 9 3 4 14 5]);
%!     assert (isequal (m, m1));
%!     assert (isequal (i, i1));
%!     assert (size (t), size (t1));
%!     ## A re-used channel has no conversion stages, whatever thread ran it.
%!     assert (t(2:4, [2 3 5]), zeros (3, 3));
%!   endfor
%!   [m, i] = peaklet (rgb, base, [2 1 9 3 4 14 5]);  # the default: every core
%!   assert (isequal (m, m1));
%!   assert (isequal (i, i1));
%! endfor

%!test  # threads: progress lines in type order
%! text = evalc ("m = peaklet (photo, struct ('threads', 4), [14 2 1 13]);");
%! lines = strsplit (text, "\n");
%! names = {"MSER(SQ2)- inten.", "MSER- inten.", "MSER+ inten.", "MSER(SQ2)+ inten."};
%! assert (numel (lines), 5);
%! for k = 1:4
%!   prefix = sprintf ("  %-15s : OK, %d regions in ", names{k}, columns (m{k}));
%!   assert (strncmp (lines{k}, prefix, numel (prefix)), lines{k});
%! endfor
