// Every test program runs engine code as the vorn process does, and vorn ignores
// SIGPIPE process-wide: a write to a socket or pipe whose other end has just closed
// (a jump host's channel pump at the end of a test) is an error to handle, not a
// signal that ends the program.

#include <csignal>

namespace {

const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
