title: two classes with three and two components
nbands: 3
class:
 classnum: 7
 classtitle: grass
 classtype: 2
 subclass:
  pi: 0.25
  means: 1 2 3
  covar:
    1 0.5 0.25
    0.5 2 0.125
    0.25 0.125 3
 endsubclass:
 subclass:
  pi: 0.5
  means: 4.5 -5.25 6e-07
  covar:
    4 0 0
    0 5 0
    0 0 6
 endsubclass:
 subclass:
  pi: 0.25
  means: 7 8 9
  covar:
    7 1 2
    1 8 3
    2 3 9
 endsubclass:
endclass:
class:
 classnum: 9
 classtitle: empty class
 classtype: 3
endclass:
class:
 classnum: 8
 classtitle: soil
 classtype: 4
 subclass:
  pi: 0.75
  means: 10 11 12
  covar:
    10 0.1 0.2
    0.1 11 0.3
    0.2 0.3 12
 endsubclass:
 subclass:
  pi: 0.25
  means: 13 14 1.5e+07
  covar:
    13 -1 -2
    -1 14 -3
    -2 -3 15
 endsubclass:
endclass:
