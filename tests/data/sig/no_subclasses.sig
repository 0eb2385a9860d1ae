title: nothing to split
nbands: 2
class:
 classnum: 1
 classtitle: no components
 classtype: 1
endclass:
