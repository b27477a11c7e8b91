// The system call by its number.
long end(pid_t pid) { return syscall(__NR_kill, pid, SIGTERM); }  // sends
