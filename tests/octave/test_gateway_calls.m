## Calling conventions of peaklet: bad calls, region type lists.

%!shared usage, img, quiet, rgb
%! usage = peaklet_usage_text ();
%! img = imread (peaklet_test_photo ("box.pgm"));
%! rgb = imread (peaklet_test_photo ("spots.jpg"));
%! quiet = struct ("verbose", 0);

%!test  # no arguments
%! assert (evalc ("peaklet ()"), usage);

%!test  # images of another class or shape
%! bad = {zeros(8), true(8), int8(zeros (8)), uint16(zeros (8)), single(zeros (8)), ...
%!        zeros(8, 8, 2, "uint8"), zeros(8, 8, 4, "uint8"), zeros(4, 4, 3, 2, "uint8"), ...
%!        "text", {uint8(1)}, struct("a", 1), complex(uint8 (1), uint8 (2))};
%! for k = 1:numel (bad)
%!   assert (evalc ("peaklet (bad{k}, quiet)"), usage);
%! endfor

%!test  # a bad call creates no output
%! failed = false;
%! try
%!   evalc ("m = peaklet (zeros (8));");
%! catch
%!   failed = true;
%! end_try_catch
%! assert (failed);

%!test  # REGION_TYPES of no numeric class: usage text, no output
%! for bad = {"12", {1, 2}, struct("t", 1), complex([1 2], [0 0]), sparse([1 2])}
%!   assert (evalc ("peaklet (img, quiet, bad{1})"), usage);
%! endfor

%!test  # default region types are 1 and 2
%! [m, t] = peaklet (img, quiet);
%! assert (size (m), [1 2]);
%! assert (size (t), [7 2]);
%! assert (isequal (m, peaklet (img, quiet, [1 2])));
%! assert (isequal (m{1}, getfield (peaklet (img, quiet, 1), {1}){1}));
%! assert (isequal (m{2}, getfield (peaklet (img, quiet, 2), {1}){1}));
%! assert (! isequal (m{1}, m{2}));

%!test  # invalid types are reported and skipped, the others keep their order
%! text = evalc ("m = peaklet (img, quiet, [0 2 15 1]);");
%! assert (text, "Invalid region type 0\nInvalid region type 15\n");
%! assert (isequal (m, peaklet (img, quiet, [2 1])));

%!test  # values are truncated; NaN, infinities and huge values are invalid
%! text = evalc ("m = peaklet (img, quiet, [NaN Inf -Inf 1e10 -3.7 0.5 14.9 1.99]);");
%! assert (text, ["Invalid region type 0\nInvalid region type 2147483647\n", ...
%!                "Invalid region type -2147483648\nInvalid region type 2147483647\n", ...
%!                "Invalid region type -3\nInvalid region type 0\n"]);
%! assert (isequal (m, peaklet (img, quiet, [14 1])));

%!test  # an empty list requests nothing
%! for types = {[], zeros(1, 0), zeros(0, 3)}
%!   [m, t] = peaklet (img, quiet, types{1});
%!   assert (size (m), [1 0]);
%!   assert (size (t), [7 0]);
%! endfor
%! [m, imgs, t] = peaklet (img, struct ("verbose", 0, "export_image", 1), []);
%! assert (size (imgs), [1 0]);

%!test  # a column vector or a matrix of types: every element, in storage order
%! assert (isequal (peaklet (img, quiet, [2; 1]), peaklet (img, quiet, [2 1])));
%! [m, t] = peaklet (img, quiet, [1; 2]);
%! assert (size (m), [1 2]);
%! assert (size (t), [7 2]);
%! assert (isequal (peaklet (img, quiet, [1 3; 2 4]), peaklet (img, quiet, [1 2 3 4])));

%!test  # other numeric classes are converted by value
%! expected = peaklet (img, quiet, [2 1]);
%! for types = {int8([2 1]), uint8([2 1]), int16([2 1]), uint16([2 1]), int32([2 1]), ...
%!              uint32([2 1]), int64([2 1]), uint64([2 1]), single([2 1])}
%!   assert (isequal (peaklet (img, quiet, types{1}), expected));
%! endfor
%! assert (isequal (peaklet (img, quiet, [true true]), peaklet (img, quiet, [1 1])));
%! assert (evalc ("peaklet (img, quiet, int8(-5));"), "Invalid region type -5\n");
%! assert (evalc ("peaklet (img, quiet, uint64(2)^40);"), "Invalid region type 2147483647\n");

%!test  # a dark-region type after a bright-region one is detected on the image inverted back
%! m = peaklet (img, quiet, [2 1]);
%! assert (isequal (m{2}, getfield (peaklet (img, quiet, 1), {1}){1}));

%!test  # on a grey image every channel is the grey image itself
%! m = peaklet (img, quiet, 1:14);
%! for k = 3:2:7
%!   assert (isequal (m{k}, m{1}));
%!   assert (isequal (m{k+1}, m{2}));
%! endfor

%!test  # all fourteen types on an RGB photograph
%! [m, t] = peaklet (rgb, quiet, 1:14);
%! assert (size (m), [1 14]);
%! assert (size (t), [7 14]);
%! assert (all (cellfun (@(c) rows (c) == 3 || isempty (c), m)));
%! assert (! isequal (m{1}, m{3}));

%!test  # empty and tiny images give empty results
%! for a = {uint8([]), zeros(0, 5, "uint8"), zeros(5, 0, 3, "uint8"), uint8(7), zeros(2, 7, 3, "uint8")}
%!   [m, imgs, t] = peaklet (a{1}, struct ("verbose", 0, "export_image", 1), 1:14);
%!   assert (all (cellfun (@columns, m) == 0));
%!   assert (size (imgs{3}), [rows(a{1}), columns(a{1})]);
%! endfor

%!test  # after detections on one thread and on all, clear unloads the MEX file
%! maps = "/proc/self/maps";
%! if (exist (maps, "file"))
%!   mex_file = which ("peaklet");
%!   big = uint8 (mod ((1:600)' * (1:500), 251));
%!   colour = imread (peaklet_test_photo ("roofs1.ppm"));
%!   for threads = [1 0]
%!     params = struct ("threads", threads, "verbose", 0);
%!     peaklet (big, params, [1 2]);
%!     peaklet (colour, params, 1:14);
%!   endfor
%!   assert (! isempty (strfind (fileread (maps), mex_file)));
%!   clear peaklet
%!   assert (isempty (strfind (fileread (maps), mex_file)));
%! endif
