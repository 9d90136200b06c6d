## Hostile calls: IMAGE of every class, empty and huge sizes, REGION_TYPES
## and PARAMS of every class with NaN, infinite and huge values, 0 to 3
## outputs. Every call prints the usage text, ends with an error that says
## why, or returns well-formed results; none takes Octave down, and the next
## ordinary call returns what it returned before.

%!shared usage, img, quiet, expected, classes
%! usage = peaklet_usage_text ();
%! img = imread (peaklet_test_photo ("box.pgm"));
%! quiet = struct ("verbose", 0);
%! expected = peaklet (img, quiet);
%! classes = {"double", "single", "logical", "char", "int8", "int16", "int32", "int64", ...
%!            "uint16", "uint32", "uint64"};

## Evaluates CODE (which may use a and params) with its output captured:
## kind is "done" or "error", text the printed text or the error message.
%!function [kind, text] = attempt (code, a, params)
%!  try
%!    text = evalc (code);
%!    kind = "done";
%!  catch e
%!    text = e.message;
%!    kind = "error";
%!  end_try_catch
%!endfunction

%!function a = filled (dims, cls)
%!  switch (cls)
%!    case "logical"
%!      a = false (dims);
%!    case "char"
%!      a = char (zeros (dims));
%!    otherwise
%!      a = zeros (dims, cls);
%!  endswitch
%!endfunction

%!function next_call_works (img, quiet, expected)
%!  assert (isequal (peaklet (img, quiet), expected));
%!endfunction

## A result cell of one type: boundary output (3 x N cells), run-length
## output (1 x N structures) or nothing (output_type without detection).
%!function well_formed (m, count)
%!  assert (iscell (m) && isequal (size (m), [1 count]));
%!  for k = 1:count
%!    c = m{k};
%!    assert ((iscell (c) && rows (c) == 3) || (isstruct (c) && rows (c) <= 1) || isempty (c));
%!  endfor
%!endfunction

## The id that REGION_TYPES entry v stands for: truncated and saturated to
## the int range, NaN as 0.
%!function t = type_id (v)
%!  v = double (v);
%!  if (isnan (v))
%!    t = 0;
%!  else
%!    t = max (min (fix (v), 2147483647), -2147483648);
%!  endif
%!endfunction

%!test  # IMAGE of every class but uint8, in every shape: the usage text
%! for k = 1:numel (classes)
%!   for dims = {[8 8], [8 8 3], [0 0], [1 1]}
%!     a = filled (dims{1}, classes{k});
%!     [kind, text] = attempt ("peaklet (a, params);", a, quiet);
%!     assert (kind, "done");
%!     assert (text, usage, sprintf ("%s %s", classes{k}, mat2str (dims{1})));
%!     [kind, text] = attempt ("m = peaklet (a, params);", a, quiet);
%!     assert (kind, "error");  # no output was created
%!   endfor
%! endfor
%! others = {{uint8(1)}, struct("a", uint8 (1)), @sin, complex(zeros (4), ones (4)), ...
%!           sparse(zeros (4)), sparse(true (4)), "text", {}, int8([])};
%! for k = 1:numel (others)
%!   [kind, text] = attempt ("peaklet (a, params);", others{k}, quiet);
%!   assert (text, usage, class (others{k}));
%! endfor
%! next_call_works (img, quiet, expected);

%!test  # uint8 IMAGE: empty, single pixels, single rows and columns, planes
%! for dims = {[0 0], [0 5], [5 0 3], [1 1], [1 1 3], [1 300000], [300000 1], [5 5 1], ...
%!             [7 1 3], [1 7 3]}
%!   a = 200 * ones (dims{1}, "uint8");
%!   a(1:3:end) = 10;
%!   [m, t] = peaklet (a, quiet, [1 2 9 14]);
%!   well_formed (m, 4);
%!   assert (size (t), [7 4]);
%! endfor
%! for dims = {[5 5 2], [5 5 4], [5 5 0], [5 5 3 2], [2 2 2 2]}
%!   [kind, text] = attempt ("peaklet (a, params);", zeros (dims{1}, "uint8"), quiet);
%!   assert (text, usage, mat2str (dims{1}));
%! endfor
%! next_call_works (img, quiet, expected);

%!test  # images too large to frame: an error that says so, then the next call works
%! for dims = {[46341 46341], [1 2^31]}
%!   a = zeros (dims{1}, "uint8");
%!   [kind, text] = attempt ("peaklet (a, params);", a, quiet);
%!   clear a;
%!   assert (kind, "error");
%!   assert (! isempty (regexp (text, "too large", "once")), text);
%!   next_call_works (img, quiet, expected);
%! endfor

%!test  # REGION_TYPES of every numeric class with NaN, infinite and huge values
%! specials = [NaN Inf -Inf 1e300 -1e300 -0 0.5 14.99 2^31 -2^31-1 2 1];
%! for k = [1 2 5:numel(classes)]  # double, single, the integer classes
%!   if (any (strcmp (classes{k}, {"double", "single"})))
%!     types = cast (specials, classes{k});
%!   else
%!     types = [intmin(classes{k}) intmax(classes{k}) cast([0 15 2 1], classes{k})];
%!   endif
%!   ids = arrayfun (@type_id, types);
%!   valid = ids(ids >= 1 & ids <= 14);
%!   want = sprintf ("Invalid region type %d\n", ids(ids < 1 | ids > 14));
%!   text = evalc ("m = peaklet (img, quiet, types);");
%!   if (isempty (want))
%!     assert (isempty (text), classes{k});
%!   else
%!     assert (text, want, classes{k});
%!   endif
%!   assert (isequal (m, peaklet (img, quiet, valid)), classes{k});
%! endfor
%! assert (isequal (peaklet (img, quiet, [true true]), peaklet (img, quiet, [1 1])));
%! next_call_works (img, quiet, expected);

%!test  # REGION_TYPES that hold no numbers: the usage text
%! for types = {"12", {1, 2}, struct("t", 1), @sin, complex([1 2], [0 0]), sparse([1 2])}
%!   [kind, text] = attempt ("peaklet (a, struct ('verbose', 0), params);", img, types{1});
%!   assert (text, usage);
%! endfor
%! next_call_works (img, quiet, expected);

%!test  # many region types, and more dimensions than two
%! [m, t] = peaklet (img, quiet, repmat (1:14, 1, 10));
%! well_formed (m, 140);
%! assert (size (t), [7 140]);
%! assert (isequal (m(15:28), m(1:14)));
%! text = evalc ("m = peaklet (img, quiet, zeros (1, 2, 2));");  # four columns, all 0
%! assert (text, repmat ("Invalid region type 0\n", 1, 4));
%! well_formed (m, 0);
%! next_call_works (img, quiet, expected);

%!test  # PARAMS of every class: defaults, with the progress lines
%! progress = "^(  MSER[+-] inten\\.    : OK, \\d+ regions in \\S+ sec\n){2}$";
%! for params = {[], 5, "verbose", {quiet}, @sin, true, int8(3), struct("verbose", {}), ...
%!               complex(1, 2), sparse(1)}
%!   [kind, text] = attempt ("m = peaklet (a, params{1});", img, params);
%!   assert (kind, "done");
%!   assert (! isempty (regexp (text, progress, "once")), text);
%! endfor
%! assert (isequal (peaklet (img, struct ("verbose", {0, 1})), expected));  # the first element
%! next_call_works (img, quiet, expected);

%!test  # every PARAMS field with values of every class, NaN, infinities, huge numbers
%! fields = {"min_size", "min_margin", "min_areadiff", "max_area", "relative", ...
%!           "replace_with_ext", "preprocess_ext", "export_image", "verbose", ...
%!           "simplify_contour", "precise_border", "preprocess", ...
%!           "suppress_multiple_thresholds", "output_type", "stability_method", "nms_method"};
%! values = {NaN, Inf, -Inf, 1e300, -1e300, -0, 2^31, -2^31-1, [], zeros(0, 3), 1:1000, ...
%!           "abc", {1}, struct("a", 1), @sin, true, single(NaN), single(-Inf), ...
%!           intmax("int64"), intmin("int64"), intmax("uint64"), int8(-128), complex(1, 2), ...
%!           sparse(1)};
%! small = img(60:99, 110:159);  # some regions, quickly
%! for f = 1:numel (fields)
%!   for v = 1:numel (values)
%!     params = struct ("verbose", 0);
%!     params.(fields{f}) = values{v};
%!     [kind, text] = attempt ("[m, x, y] = peaklet (a, params, [1 2 12]);", small, params);
%!     if (strcmp (kind, "error"))  # only a missing third output, without export_image
%!       assert (! isempty (regexp (text, "element number 3 undefined", "once")), text);
%!       [kind, text] = attempt ("[m, x] = peaklet (a, params, [1 2 12]);", small, params);
%!     endif
%!     assert (kind, "done", sprintf ("%s = %s: %s", fields{f}, disp (values{v}), text));
%!   endfor
%!   next_call_works (img, quiet, expected);
%! endfor

%!test  # 0 to 3 outputs
%! peaklet (img, quiet);
%! assert (isequal (ans, expected));
%! m = peaklet (img, quiet);
%! assert (isequal (m, expected));
%! [m, t] = peaklet (img, quiet);
%! assert (size (t), [7 2]);
%! [m, imgs, t] = peaklet (img, struct ("verbose", 0, "export_image", 1));
%! assert (isequal (m, expected));
%! assert (size (imgs), [1 2]);
%! assert (size (t), [7 2]);
%! [m, imgs] = peaklet (img, struct ("verbose", 0, "export_image", 1));
%! assert (size (imgs), [1 2]);

%!test  # outputs the function does not have: an error, then the next call works
%! for k = 1:20
%!   [kind, text] = attempt ("[m, t, x] = peaklet (a, params);", img, quiet);
%!   assert (kind, "error");
%!   [kind, text] = attempt ("[m, i, t, x] = peaklet (a, params);", img,
%!                           struct ("verbose", 0, "export_image", 1));
%!   assert (kind, "error");
%!   next_call_works (img, quiet, expected);
%! endfor
