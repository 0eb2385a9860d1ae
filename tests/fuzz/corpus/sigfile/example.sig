title: signature set for unsupervised clustering
nbands: 2
class:
 classnum: 0
 classtitle: Single Model Class
 classtype: 1
 subclass:
  pi: 1
  means: 10 20.5
  covar:
    4 1
    1 9
 endsubclass:
endclass:
