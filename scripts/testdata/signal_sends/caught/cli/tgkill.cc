// A thread of another process.
void end(pid_t tgid, pid_t tid) { tgkill(tgid, tid, SIGTERM); }  // sends
