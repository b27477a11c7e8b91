// A call after a string that holds what would start a comment.
void end(pid_t pid) { log("a;b // [c] 'd"); kill(pid, SIGTERM); }  // sends
