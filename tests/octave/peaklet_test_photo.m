function path = peaklet_test_photo (name)
  % Path of a test photograph (tests/data).
  path = fullfile (getenv ("PEAKLET_SOURCE_DIR"), "tests", "data", name);
endfunction
