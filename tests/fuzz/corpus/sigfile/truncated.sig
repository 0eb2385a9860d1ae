title: cut
nbands: 2
class:
 classtitle: no end tags
 subclass:
  pi: 0.5
  means: 1 2
  covar:
    1 0
    0