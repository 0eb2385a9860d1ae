nbands: 512
class:
 subclass:
  pi: 1
  means: 1 2 3
  covar: 4 5 6
 endsubclass:
endclass:
