// Opening the password file named on the command line.
#pragma once

#include <string>

namespace qar {

// Opens the password file at `path` for reading and returns its descriptor (close-on-exec, blocking),
// which the caller owns. The name may lie in a folder that others can write to, where another user
// could put a file of his own at it (he would then hold whatever is written into it, or choose the
// password), a FIFO that holds start-up until he writes, or a symbolic link to a file that the
// client's user may read and he may not (the client would then send its first line to the master
// as the password). So the name is resolved one component at a time, and:
// - a symbolic link is followed only when it belongs to root or to the user the client runs as, and,
//   in a folder that all may write to and that has the sticky bit, only when it belongs to that user
//   or to the folder's owner (whether or not the kernel is set to refuse such links itself);
// - the file reached must belong to root or to that user when it is a regular file or a FIFO; a
//   FIFO of theirs is waited for until a writer comes. Devices (a terminal) are taken as given.
// The links of /proc (such as /dev/fd/N) are followed by the kernel, once their own owner passed.
//
// A plain function of any thread. Throws Exception ("error opening password file '<path>': <why>")
// when the file cannot be opened or is refused; std::bad_alloc when memory runs out.
int openPasswordFile(const std::string& path);

}  // namespace qar
