function build_peaklet (output_dir)
  % BUILD_PEAKLET  Builds the function peaklet from inside MATLAB or Octave.
  %   build_peaklet () compiles peaklet into the directory of this file;
  %   build_peaklet (OUTPUT_DIR) puts it into OUTPUT_DIR. Add that directory
  %   to the path, then call peaklet (IMAGE, PARAMS, REGION_TYPES).
  %
  %   It compiles the gateway and the detection library with mex: MATLAB
  %   needs a C++17 compiler set up for mex (mex -setup C++), Octave its
  %   development files (mkoctfile).
  here = fileparts (mfilename ('fullpath'));
  root = fileparts (here);
  if nargin < 1
    output_dir = here;
  end
  library = [sources_in(fullfile(root, 'src', 'peaklet')), sources_in(fullfile(root, 'utls'))];
  sources = [{fullfile(here, 'peaklet.mex.cpp'), fullfile(here, 'matlabpeaklet.cpp')}, library];
  includes = {['-I', here], ['-I', fullfile(root, 'src', 'peaklet')], ['-I', root]};
  if exist ('OCTAVE_VERSION', 'builtin')
    mex ('-o', fullfile (output_dir, 'peaklet.mex'), includes{:}, sources{:});
  else
    mex ('-outdir', output_dir, '-output', 'peaklet', 'CXXFLAGS=$CXXFLAGS -std=c++17', ...
         includes{:}, sources{:});
  end
end

function files = sources_in (dir_name)
  listing = dir (fullfile (dir_name, '*.cpp'));
  files = cellfun (@(name) fullfile (dir_name, name), {listing.name}, 'UniformOutput', false);
end
