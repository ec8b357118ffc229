/*
 * Runs a caller's function on a pthread with its own stack size and blocks until it returns.
 */
#include <pthread.h>

#include <cstring>
#include <string>

#include "src/context_thread.hpp"

namespace qm::app {
namespace {

void* trampoline(void* arg) {
    // The kernel keeps 15 bytes of a thread's name; debuggers show that prefix.
    std::string name(kContextThreadName, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

bool run_on_big_stack(const std::function<void()>& work, std::string& error) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Pthread calls return their error number instead of setting errno, so `rc` is what
        // strerror gets.
        error = std::strerror(rc);
        return false;
    }
    // The thread uses `work` through a pointer, so the caller's function must outlive it.
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace qm::app
