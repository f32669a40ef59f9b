// qar-client: mounts one volume of the file system through FUSE.
#include "mount/qar_client_main.h"

int main(int argc, char** argv) { return qar::qarClientMain(argc, argv); }
