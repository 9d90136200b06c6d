## Failures in the middle of a call: an allocation that fails, an error
## raised by the host, a refusal of the library. Each ends the call with an
## error, leaves no image attached and lets the next call work. The
## peaklet_testhooks MEX file holds its own copy of the function with fault
## injection.

%!shared scene, scene_params, crop
%! [scene, scene_params] = peaklet_test_scene ();
%! photo = imread (peaklet_test_photo ("box.pgm"));
%! crop = photo(70:89, 120:144);

%!function sweep (kind, message, img, params, types)
%!  [expected, expected_t] = peaklet_testhooks (img, params, types);  # also a warm-up
%!  peaklet_testhooks ("arm", kind, 0);
%!  peaklet_testhooks (img, params, types);
%!  events = peaklet_testhooks ("events");
%!  assert (events > 10);
%!  for k = 1:events
%!    peaklet_testhooks ("arm", kind, k);
%!    err = "";
%!    try
%!      peaklet_testhooks (img, params, types);
%!    catch e
%!      err = e.message;
%!    end_try_catch
%!    peaklet_testhooks ("disarm");
%!    assert (! isempty (strfind (err, message)), sprintf ("%s %d: '%s'", kind, k, err));
%!    assert (! peaklet_testhooks ("attached"));
%!    [m, t] = peaklet_testhooks (img, params, types);
%!    assert (isequal (m, expected), sprintf ("%s %d: next call differs", kind, k));
%!    assert (size (t), size (expected_t));
%!  endfor
%!endfunction

%!test  # boundary output: shapes with a hole and a corner pocket
%! m = peaklet_testhooks (scene, scene_params, [1 2]);
%! assert (any (cellfun (@numel, m{1}(1, :)) > 1));
%! sweep ("allocation", "Out of memory.", scene, scene_params, [1 2]);
%! sweep ("host", "Injected host error.", scene, scene_params, [1 2]);
%! sweep ("refusal", "Injected refusal.", scene, scene_params, [1 2]);

%!test  # run-length output of a photograph with replacement and channel images
%! params = struct ("verbose", 0, "min_size", 3, "max_area", 0.5, "replace_with_ext", 1,
%!                  "output_type", 1, "export_image", 1);
%! sweep ("allocation", "Out of memory.", crop, params, [2 1 3]);
%! sweep ("host", "Injected host error.", crop, params, [2 1 3]);
