function ext = mask_extboundary (mask)
  % Extended boundary of the region MASK (logical, 4-connected): for every
  % unit edge between a region pixel and a pixel outside it, the outside
  % pixel as [row; col], 0-based, in row-major order of the outside pixels.
  [h, w] = size (mask);
  framed = false (h + 2, w + 2);
  framed(2:end-1, 2:end-1) = mask;
  ext = zeros (2, 0);
  for r = 1:h + 2
    for c = 1:w + 2
      if (framed(r, c))
        continue;
      endif
      neighbours = [r-1, c; r+1, c; r, c-1; r, c+1];
      for k = 1:4
        nr = neighbours(k, 1);
        nc = neighbours(k, 2);
        if (nr >= 1 && nr <= h + 2 && nc >= 1 && nc <= w + 2 && framed(nr, nc))
          ext(:, end+1) = [r - 2; c - 2];
        endif
      endfor
    endfor
  endfor
endfunction
