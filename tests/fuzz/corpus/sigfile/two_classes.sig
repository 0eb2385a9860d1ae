title: two classes
nbands: 3
class:
 classnum: 7
 classtitle: forest
 classtype: 2
 subclass:
  pi: 0.25
  means: 1 2 3
  covar:
    1 0.5 0
    0.5 2 0
    0 0 3
 endsubclass:
 subclass:
  pi: 0.5
  means: -1e-05 1e+10 3.5
  covar:
    1 0 0
    0 1 0
    0 0 1
 endsubclass:
 subclass:
  pi: 0.25
  means: 0 0 0
  covar:
    2 0 0
    0 2 0
    0 0 2
 endsubclass:
endclass:
class:
 classnum: 9
 classtitle:
 classtype: 1
 subclass:
  pi: 0.75
  means: 4 5 6
  covar: 1 0 0 0 1 0 0 0 1
 endsubclass:
 subclass:
  pi: 0.25
  means: 7
  8 9
  covar:
    1 0 0
    0 1 0
    0 0 1
 endsubclass:
endclass:
class:
 classnum: 10
 classtitle: empty class
endclass:
