function same_regions (actual, expected)
  % Asserts that two run-length structure arrays hold the same regions:
  % every field of EXPECTED equal in every element of ACTUAL.
  assert (numel (actual), numel (expected));
  names = fieldnames (expected);
  for i = 1:numel (expected)
    for k = 1:numel (names)
      if (! isequal (actual(i).(names{k}), expected(i).(names{k})))
        error ("same_regions: region %d differs in field %s", i, names{k});
      endif
    endfor
  endfor
endfunction
