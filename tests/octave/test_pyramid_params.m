## PARAMS octaves: the regions of a scale pyramid, each with its octave.

%!shared photo, quiet
%! photo = imread (peaklet_test_photo ("roofs1.ppm"));
%! quiet = struct ("verbose", 0);

%!test  # octaves 1 is the default detection, without an octave field
%! one = peaklet (photo, setfield (quiet, "octaves", 1), [1 2]);
%! assert (isequal (one, peaklet (photo, quiet, [1 2])));
%! assert (! isfield (one{1}{2, 1}, "octave"));

%!test  # more octaves: the image's regions first, then coarse ones with their octave
%! for output_type = [0 1]
%!   base = setfield (quiet, "output_type", output_type);
%!   one = peaklet (photo, base, [1 2]);
%!   three = peaklet (photo, setfield (base, "octaves", 3), [1 2]);
%!   for k = 1:2
%!     if (output_type == 0)
%!       n = columns (one{k});
%!       octaves = cellfun (@(s) s.octave, three{k}(2, :));
%!       assert (isequal (three{k}(1, 1:n), one{k}(1, :)));
%!       assert (isequal (three{k}(3, 1:n), one{k}(3, :)));
%!       stats = cellfun (@(s) rmfield (s, "octave"), three{k}(2, 1:n), "UniformOutput", false);
%!       assert (isequal (stats, one{k}(2, :)));
%!       ids = cellfun (@(s) s.id, three{k}(2, :));
%!     else
%!       n = numel (one{k});
%!       octaves = [three{k}.octave];
%!       assert (isequal (rmfield (three{k}(1:n), "octave"), one{k}));
%!       ids = [three{k}.id];
%!     endif
%!     assert (octaves(1:n), zeros (1, n));
%!     assert (numel (octaves) > n);
%!     assert (all (ismember (octaves(n+1:end), [1 2])));
%!     assert (ids, 1:numel (ids));
%!   endfor
%! endfor

%!test  # a coarse region's runs are blocks of its level inside the image
%! m = peaklet (photo, struct ("verbose", 0, "output_type", 1, "octaves", 2), 1);
%! coarse = m{1}([m{1}.octave] == 1);
%! assert (numel (coarse) > 0);
%! for r = coarse
%!   assert (all (mod (r.rle(2, :), 2) == 0) && all (mod (r.rle(3, :), 2) == 1));
%!   assert (all (r.rle(1, :) >= 0 & r.rle(1, :) < rows (photo)));
%!   assert (all (r.rle(3, :) < columns (photo)));
%!   assert (sum (r.rle(3, :) - r.rle(2, :) + 1), r.area);
%! endfor

%!error <Octaves 0 is not a level count of 1 or more> peaklet (photo, struct ("verbose", 0, "octaves", 0), 1);
%!error <Octaves -2 is not a level count of 1 or more> peaklet (photo, struct ("verbose", 0, "octaves", -2), 1);

%!test  # a mask is halved with the levels: no region reaches outside it
%! [h, w, ~] = size (photo);
%! [x, y] = meshgrid (1:w, 1:h);
%! mask = (x - w * 0.45) .^ 2 + (y - h / 2) .^ 2 <= (min (w, h) * 0.4) ^ 2;
%! m = peaklet (photo, struct ("verbose", 0, "output_type", 1, "octaves", 3, "mask", mask), [1 2]);
%! for k = 1:2
%!   assert (any ([m{k}.octave] > 0));
%!   for r = m{k}
%!     for j = 1:columns (r.rle)
%!       assert (all (mask(r.rle(1, j) + 1, (r.rle(2, j):r.rle(3, j)) + 1)));
%!     endfor
%!   endfor
%! endfor
%! all_ones = struct ("verbose", 0, "octaves", 3, "mask", true (h, w));
%! assert (isequal (peaklet (photo, all_ones, [1 2]),
%!                  peaklet (photo, struct ("verbose", 0, "octaves", 3), [1 2])));
