title: t
nbands: 2
class:
 classtitle: fitted-bands 2 1 2
endclass:
fitted-bands 2 1=a%20b 2
