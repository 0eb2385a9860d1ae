title: abc
nbands: 1