gmmsig_add_test(textio_test SOURCES textio_test.cpp LIBS gmmsig::textio)
