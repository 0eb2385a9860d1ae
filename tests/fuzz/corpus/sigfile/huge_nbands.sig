title: huge
nbands: 2000000000
class:
 subclass:
  pi: 1
  means: 1 2
 endsubclass:
endclass:
