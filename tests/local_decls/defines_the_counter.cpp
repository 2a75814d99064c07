// The owner of the object tests/local_decls/prototypes_of_other_files.cpp
// declares for itself.
unsigned long copied_counter;
