title: class: nbands: 9 subclass:
nbands: 1
class:
 classtitle:   class: endclass:
 classnum: 99999999999999999999
 classtype: -7
 subclass:
  pi: 1 endclass: class:
  means: 3
  covar: 4
 endsubclass:
endclass:
CLASS: Class: class:x
