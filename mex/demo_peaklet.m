function varargout = demo_peaklet (image_file, png_file)
  % DEMO_PEAKLET  Detects MSER regions on a photograph and draws their outlines.
  %   demo_peaklet () detects on the bundled photograph
  %   tests/data/spots.jpg and writes peaklet_demo.png into the
  %   current directory. demo_peaklet (IMAGE_FILE, PNG_FILE) uses the given
  %   files. CANVAS = demo_peaklet (...) also returns the drawn image.
  %
  %   The regions darker than their surroundings (region type 1) are
  %   outlined in yellow, the brighter ones (type 2) in cyan; the outline is
  %   the smoothed, simplified boundary
  %   MSERS{type}{3, i}. The outlines are drawn into the image itself, so
  %   the demo needs no display (it runs in octave-cli). peaklet must be on
  %   the path (see build_peaklet).
  if nargin < 1 || isempty (image_file)
    here = fileparts (mfilename ('fullpath'));
    image_file = fullfile (here, '..', 'tests', 'data', 'spots.jpg');
  end
  if nargin < 2
    png_file = 'peaklet_demo.png';
  end
  img = imread (image_file);
  if size (img, 3) == 1
    canvas = repmat (img, [1 1 3]);
  else
    canvas = img;
  end
  msers = peaklet (img, struct ('verbose', 0), [1 2]);
  colours = uint8 ([255 255 0; 0 255 255]);
  for type = 1:2
    regions = msers{type};
    for i = 1:size (regions, 2)
      canvas = draw_outline (canvas, regions{3, i}, colours(type, :));
    end
  end
  imwrite (canvas, png_file);
  fprintf ('%d dark and %d bright regions drawn into %s\n', size (msers{1}, 2), ...
           size (msers{2}, 2), png_file);
  if nargout > 0
    varargout{1} = canvas;
  end
end

function canvas = draw_outline (canvas, xy, colour)
  % Burns the closed polygon XY ([x; y], pixel-corner coordinates) into CANVAS.
  [h, w, planes] = size (canvas);
  rows = [];
  cols = [];
  for j = 1:size (xy, 2) - 1
    a = xy(:, j);
    b = xy(:, j + 1);
    steps = max (1, ceil (2 * max (abs (b - a))));  % half-pixel steps
    t = (0:steps) / steps;
    cols = [cols, floor(a(1) + (b(1) - a(1)) * t) + 1];
    rows = [rows, floor(a(2) + (b(2) - a(2)) * t) + 1];
  end
  pixels = sub2ind ([h w], min (max (rows, 1), h), min (max (cols, 1), w));
  for p = 1:planes
    plane = canvas(:, :, p);
    plane(pixels) = colour(p);
    canvas(:, :, p) = plane;
  end
end
