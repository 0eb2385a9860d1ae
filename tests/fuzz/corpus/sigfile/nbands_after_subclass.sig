nbands: 1
class:
 subclass:
  means: 1
  covar: 2
 endsubclass:
nbands: 400
 subclass:
  means: 1 2 3
 endsubclass:
endclass:
nbands: 3
class:
 subclass:
  means: 4 5 6
 endsubclass:
endclass:
