// Keeping the transforms usable in a child process made by fork().
// Internal to the library.
#pragma once

namespace tavi::detail {

// Registers, once per process, a fork handler after which the child runs every
// OpenMP region of the thread that forked on that thread alone. GNU OpenMP
// keeps the forking thread's worker pool, whose threads do not exist in the
// child, so its next parallel region would wait for them forever; one thread
// computes the same results, since no transform's result depends on the
// number of threads. Safe to call any number of times, from any thread.
void install_fork_handler();

}  // namespace tavi::detail
