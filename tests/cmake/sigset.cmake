gmmsig_add_test(sigmodel_test SOURCES sigmodel_test.cpp LIBS gmmsig::sigmodel)
gmmsig_add_test(sigfile_test SOURCES sigfile_test.cpp LIBS gmmsig::sigfile)
gmmsig_add_test(band_record_test SOURCES band_record_test.cpp band_record_c_header.c LIBS gmmsig::band_record gmmsig::sigfile)
