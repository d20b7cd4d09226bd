// Needs a library that is not there, so the system's loader refuses to start it.
int sorn_absent_library(void);

int main(void) {
  return sorn_absent_library();
}
