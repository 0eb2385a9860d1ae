title: training classes of a 4-band scene
nbands: 4
class:
 classnum: 1
 classtitle: water
 classtype: 1
 subclass:
  pi: 0.52
  means: 41.3 28.7 19.2 7.85
  covar:
    6.1 3.2 1.4 0.35
    3.2 5.4 1.9 0.42
    1.4 1.9 4.8 0.61
    0.35 0.42 0.61 2.2
 endsubclass:
 subclass:
  pi: 0.31
  means: 47.9 33.1 24.6 11.4
  covar:
    9.7 5.1 2.8 1.1
    5.1 8.3 3.4 1.3
    2.8 3.4 7.6 1.9
    1.1 1.3 1.9 3.9
 endsubclass:
 subclass:
  pi: 0.17
  means: 55.2 39.8 31.5 15.7
  covar:
    14.2 7.9 4.6 2.3
    7.9 12.6 5.2 2.7
    4.6 5.2 11.8 3.1
    2.3 2.7 3.1 6.4
 endsubclass:
endclass:
class:
 classnum: 2
 classtitle: forest
 classtype: 1
 subclass:
  pi: 0.64
  means: 38.6 31.2 27.4 96.3
  covar:
    4.9 2.6 2.1 3.8
    2.6 5.7 3.3 4.4
    2.1 3.3 8.2 6.9
    3.8 4.4 6.9 71.5
 endsubclass:
 subclass:
  pi: 0.36
  means: 42.1 35.7 33.9 78.4
  covar:
    7.3 3.9 3.1 4.6
    3.9 7.8 4.2 5.3
    3.1 4.2 10.4 8.1
    4.6 5.3 8.1 58.2
 endsubclass:
endclass:
