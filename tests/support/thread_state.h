// What another thread of this process is doing, as the kernel tells it: lets a test wait
// until a thread has gone to sleep on a lock or a condition variable (the state a test
// otherwise can only guess with a sleep), and then check what it has not done.
#pragma once

#include <sys/types.h>

#include <functional>

namespace vesk::test_support {

// The kernel's id of the calling thread.
pid_t current_thread_id();

// Whether thread `tid` of this process sleeps in system call `number` (a SYS_ constant
// of <sys/syscall.h>), e.g. blocked in a read(2) of an empty pipe.
bool thread_sleeps_in_syscall(pid_t tid, long number);

// Whether thread `tid` of this process sleeps in a futex wait (a mutex, a condition
// variable or a semaphore waiting).
bool thread_sleeps_on_futex(pid_t tid);

// Waits until `done()` holds or thread `tid` sleeps in a futex wait; fails the test when
// neither comes within a bound far beyond any ordinary delay.
void wait_until_done_or_asleep(pid_t tid, const std::function<bool()>& done);

}  // namespace vesk::test_support
