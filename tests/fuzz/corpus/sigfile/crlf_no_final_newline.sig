title:
nbands: 1
class:
 classtitle: x
 subclass:
  means: 1
  covar: 1
 endsubclass:
endclass: