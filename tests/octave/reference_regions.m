function regions = reference_regions (image_file, type, varargin)
  % The detection library's own run-length regions of region TYPE on a
  % binary PGM/PPM file, printed by the peaklet_reference program, in the
  % layout of the function's run-length output (id and labels 1-based).
  % VARARGIN: settings "name=value" handed to the program.
  command = sprintf ('"%s" "%s" %d', getenv ("PEAKLET_REFERENCE"), image_file, type);
  for k = 1:numel (varargin)
    command = [command, " ", varargin{k}];
  endfor
  [status, text] = system (command);
  if (status != 0)
    error ("reference_regions: '%s' failed: %s", command, text);
  endif
  names = {"id", "label", "parent_label", "minimum_int", "maximum_int", "margin", ...
           "threshold", "minimum_pos_x", "minimum_pos_y", "area", "border", ...
           "cx", "cy", "sxx", "sxy", "syy"};
  lines = strsplit (strtrim (text), "\n");
  lines = lines(! cellfun (@isempty, lines));
  regions = struct ([]);
  for i = 1:numel (lines)
    v = sscanf (lines{i}, "%f")';
    r = struct ();
    for k = 1:numel (names)
      r.(names{k}) = v(k);
    endfor
    r.id += 1;
    r.label += 1;
    r.parent_label += 1;
    r.rle = reshape (v(18:end), 3, v(17));
    if (isempty (regions))
      regions = r;
    else
      regions(end+1) = r;
    endif
  endfor
endfunction
