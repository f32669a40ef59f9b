// qar-client: mounts one volume of the file system through FUSE.
#include <cstdio>

int main() {
  std::fputs("qar-client: start-up is not built yet\n", stderr);
  return 1;
}
