title: signature set for unsupervised clustering
nbands: 2
