#include "common/fork.hpp"

#include <omp.h>
#include <pthread.h>

namespace tavi::detail {
namespace {

// Runs in the child, on the only thread it has (a copy of the one that
// called fork). Setting the team size of that thread is enough: threads the
// child starts later have no pool yet and make a working one of their own.
void run_single_threaded() { omp_set_num_threads(1); }

}  // namespace

void install_fork_handler() {
    static const bool installed = pthread_atfork(nullptr, nullptr, &run_single_threaded) == 0;
    (void)installed;
}

}  // namespace tavi::detail
