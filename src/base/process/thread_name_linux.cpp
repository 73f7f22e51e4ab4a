/*
 * Sets and reads the calling thread's name through pthreads, cutting it to 15 bytes so the
 * terminating NUL still fits the 16-byte buffer.
 */
#include "base/process/thread_name.h"

#include <pthread.h>

namespace corvel {

void setCurrentThreadName(std::string_view name) {
  char buf[16] = {};
  const size_t n = name.size() < sizeof buf - 1 ? name.size() : sizeof buf - 1;
  name.copy(buf, n);
  (void)pthread_setname_np(pthread_self(), buf);
}

std::string currentThreadName() {
  char buf[16] = {};
  // A failed read yields an empty name.
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace corvel
