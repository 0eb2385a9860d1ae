title: exact	numbers
nbands: 2
class:
 classnum: 3
 classtitle: one  two
 classtype: 1
 subclass:
  pi: 0.1
  means: 100000.00000000004 -0
  covar:
    5e-324 -1.7976931348623157e+308
    inf -nan
 endsubclass:
endclass:
