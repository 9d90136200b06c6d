## PARAMS of selection method 4: delta, max_variation, min_diversity.

%!shared nested, params
%! ## A 6x6 square at level 50 inside a 7x7 one at 60, on 255: at delta 5 the
%! ## 36-pixel and the 49-pixel regions both have variation 0 at their first
%! ## level, their areas differ by 13/49 = 0.27 of the larger.
%! nested = 255 * ones (30, 30, "uint8");
%! nested(10:16, 10:16) = 60;
%! nested(10:15, 10:15) = 50;
%! params = @(varargin) struct ("verbose", 0, "min_size", 10, "max_area", 0.5, ...
%!                              "nms_method", 4, varargin{:});

%!function [thresholds, areas, margins] = found (img, p)
%!  evalc ("m = peaklet (img, p, 1);");
%!  thresholds = areas = margins = [];
%!  if (isempty (m{1}))
%!    return;
%!  endif
%!  stats = [m{1}{2, :}];
%!  thresholds = sort ([stats.threshold]);
%!  areas = sort ([stats.area]);
%!  margins = unique ([stats.margin]);
%!endfunction

%!test  # both squares at their first level; the margin holds delta
%! [t, a, m] = found (nested, params ());
%! assert (t, [50 60]);
%! assert (a, [36 49]);
%! assert (m, 5);
%! [t, a, m] = found (nested, params ("delta", 8));
%! assert (m, 8);
%! [t, a, m] = found (nested, params ("delta", 8.9));
%! assert (m, 8);

%!test  # min_diversity: above 13/49 the larger of the nested squares goes
%! [t, a] = found (nested, params ("min_diversity", 0.3));
%! assert (t, 50);
%! assert (a, 36);
%! [t, a] = found (nested, params ("min_diversity", 0.26));
%! assert (a, [36 49]);

%!test  # max_variation: below 0 nothing is stable
%! [t, a] = found (nested, params ("max_variation", -0.01));
%! assert (isempty (a));
%! ## delta 12 reaches from 50 over the ring at 60: q(50) = 13/36 = 0.36
%! [t, a] = found (nested, params ("delta", 12, "max_variation", 0.3));
%! assert (a, 49);
%! [t, a] = found (nested, params ("delta", 12, "max_variation", 0.4));
%! assert (a, [36 49]);

%!test  # values that are no numbers keep the defaults; NaN keeps delta; delta 0 and method 5 find nothing
%! expected = peaklet (nested, params (), 1);
%! for bad = {struct("delta", "x"), struct("delta", NaN), struct("max_variation", "x"), ...
%!            struct("min_diversity", {{0.3}}), struct("delta", [])}
%!   p = params ();
%!   f = fieldnames (bad{1}){1};
%!   p.(f) = bad{1}.(f);
%!   assert (isequal (peaklet (nested, p, 1), expected));
%! endfor
%! [t, a] = found (nested, params ("delta", 0));
%! assert (isempty (a));
%! [t, a] = found (nested, setfield (params (), "nms_method", 5));
%! assert (isempty (a));
%! lastwarn ("");
%! peaklet (nested, params ("delta", 3, "max_variation", 1, "min_diversity", 0), 1);
%! assert (lastwarn (), "");
