title: ab
nbands: 1
class:
 classtitle:  x
 subclass:
  pi: 1e-04
  means: nan
  covar:
    -inf
 endsubclass:
endclass:
