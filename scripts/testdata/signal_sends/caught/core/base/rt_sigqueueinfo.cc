// A queued signal by its system call, beside the sender's module.
long send(pid_t pid, siginfo_t* info) { return syscall(SYS_rt_sigqueueinfo, pid, SIGUSR1, info); }  // sends
