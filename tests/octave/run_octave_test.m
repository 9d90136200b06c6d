function run_octave_test (file)
  % Runs the test blocks of FILE against the built MEX files and ends Octave
  % with status 0 only when every block passed (CTest reads the status).
  addpath (fullfile (getenv ("PEAKLET_SOURCE_DIR"), "mex"));
  addpath (getenv ("PEAKLET_TESTHOOKS_DIR"));
  addpath (getenv ("PEAKLET_MEX_DIR"));  % first on the path
  output = getenv ("PEAKLET_TEST_OUTPUT");
  % Each test has its own output folder; asking for the status keeps mkdir
  % from failing on a folder that already exists.
  if (! isempty (output) && ! mkdir (output))
    error ("run_octave_test: cannot create the output folder %s", output);
  endif
  [passed, total] = test (file, "normal", stdout);
  ok = total > 0 && passed == total;
  if (! ok)
    printf ("%s: %d of %d test blocks passed\n", file, passed, total);
  endif
  exit (! ok);
endfunction
