// Stands for a library that the machine running the program lacks.
int sorn_absent_library(void) {
  return 1;
}
