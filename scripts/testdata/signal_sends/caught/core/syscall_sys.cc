// The system call by its other name.
long end(pid_t tgid, pid_t tid) { return syscall(SYS_tgkill, tgid, tid, SIGTERM); }  // sends
