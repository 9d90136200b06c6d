function [img, params] = peaklet_test_scene ()
  % A 12 x 14 grey image with dark shapes (value 0) on a background of 200,
  % and the settings that report each shape as one region: a 2 x 2 block in
  % the top-left corner, a 3 x 3 ring around one background pixel, and a
  % 3 x 3 shape whose pocket (row 10, column 3) meets the background at a
  % corner. A lone pixel (row 5, column 5) is too small to be a region.
  img = 200 * ones (12, 14, "uint8");
  img(1:2, 1:2) = 0;
  img(5, 5) = 0;
  img(4:6, 9:11) = 0;
  img(5, 10) = 200;
  img(9:11, 2:4) = 0;
  img(10, 3) = 200;
  img(11, 4) = 200;
  params = struct ("verbose", 0, "min_size", 0, "max_area", 0.5);
endfunction
