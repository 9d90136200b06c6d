## The function's regions are the detection library's own regions
## (peaklet_reference prints those for the same image and region type).

%!shared box, photo, spots_ppm, spots, rle
%! box = peaklet_test_photo ("box.pgm");
%! photo = imread (box);
%! spots_ppm = fullfile (getenv ("PEAKLET_TEST_OUTPUT"), "spots.ppm");
%! imwrite (imread (peaklet_test_photo ("spots.jpg")), spots_ppm);
%! spots = imread (spots_ppm);
%! rle = @(img, params, types) peaklet (img, setfield (setfield (params, "verbose", 0),
%!                                                     "output_type", 1), types);

%!test  # grey photograph, bright and dark regions
%! m = rle (photo, struct (), [1 2]);
%! for type = 1:2
%!   expected = reference_regions (box, type);
%!   assert (numel (expected) > 50);
%!   same_regions (m{type}, expected);
%! endfor

%!test  # the boundary output's statistics are the library's as well
%! m = peaklet (photo, struct ("verbose", 0), [2 1]);
%! expected = reference_regions (box, 1);
%! stats = [m{2}{2, :}];
%! same_regions (stats, rmfield (expected, "rle"));

%!test  # RGB photograph, all fourteen region types
%! assert (size (spots, 3), 3);
%! m = rle (spots, struct (), 1:14);
%! for type = 1:14
%!   same_regions (m{type}, reference_regions (spots_ppm, type));
%! endfor

%!test  # a relative margin reaches threshold selection divided by 10000
%! m = rle (photo, struct ("relative", 1, "min_margin", 10), 1);
%! same_regions (m{1}, reference_regions (box, 1, "relative=1", "min_margin=0.1"));
%! other = reference_regions (box, 1, "relative=1", "min_margin=10");
%! assert (numel (other) != numel (m{1}));

%!test  # the other settings reach the library unchanged
%! settings = struct ("min_size", 12, "max_area", 0.05, "min_areadiff", 0.7, "min_margin", 7,
%!                    "replace_with_ext", 1);
%! m = rle (photo, settings, [1 13 14]);
%! options = {"min_size=12", "max_area=0.05", "min_areadiff=0.7", "min_margin=7", ...
%!            "replace_with_ext=1"};
%! types = [1 13 14];
%! for k = 1:3
%!   same_regions (m{k}, reference_regions (box, types(k), options{:}));
%! endfor
%! assert (numel (m{1}) != numel (reference_regions (box, 1)));
