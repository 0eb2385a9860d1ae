title: odd values
nbands: 2
class:
 subclass:
  pi: nan
  means: inf -inf
  covar: nan 1e308 1e-320 -0
 endsubclass:
 subclass:
  pi: x
  means: 1 oops 3
 endsubclass:
endclass:
