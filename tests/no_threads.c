/* Preloaded into a program under test: every thread creation fails as it does when the process
 * limit is reached, so that the program's fallback to the calling thread can be seen. */
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  (void)thread;
  (void)attr;
  (void)start;
  (void)arg;
  return EAGAIN;
}
