## The user-facing MATLAB files: the demo and the build script.

%!shared output
%! output = getenv ("PEAKLET_TEST_OUTPUT");

%!test  # the demo draws the outlines into a PNG without a display
%! png = fullfile (output, "peaklet_demo.png");
%! if (exist (png, "file"))
%!   delete (png);
%! endif
%! photo = peaklet_test_photo ("spots.jpg");
%! evalc ("canvas = demo_peaklet (photo, png);");
%! drawn = imread (png);
%! assert (drawn, canvas);
%! original = imread (photo);
%! assert (size (drawn), size (original));
%! changed = any (drawn != original, 3);
%! assert (nnz (changed) > 50);
%! yellow = drawn(:, :, 1) == 255 & drawn(:, :, 2) == 255 & drawn(:, :, 3) == 0;
%! cyan = drawn(:, :, 1) == 0 & drawn(:, :, 2) == 255 & drawn(:, :, 3) == 255;
%! assert (nnz (yellow) > 0 && nnz (cyan) > 0);
%! assert (all (yellow(changed) | cyan(changed)));

%!test  # build_peaklet builds the same function with mex
%! built = fullfile (output, "build_peaklet");
%! if (! exist (built, "dir"))
%!   mkdir (built);
%! endif
%! evalc ("build_peaklet (built);");
%! copyfile (fullfile (built, "peaklet.mex"), fullfile (built, "peaklet_fresh.mex"));
%! addpath (built);
%! img = imread (peaklet_test_photo ("spots.jpg"));
%! quiet = struct ("verbose", 0);
%! assert (isequal (peaklet_fresh (img, quiet, 1:14), peaklet (img, quiet, 1:14)));
%! rle = struct ("verbose", 0, "output_type", 1);
%! assert (isequal (peaklet_fresh (img, rle, [1 2]), peaklet (img, rle, [1 2])));
%! rmpath (built);
