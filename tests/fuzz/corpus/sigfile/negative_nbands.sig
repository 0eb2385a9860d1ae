nbands: -3
class:
 subclass:
  means: 1 2 3
 endsubclass:
endclass:
