// The same library in an older version, without the function the program calls.
int sorn_older_library(void) {
  return 0;
}
