// A plain call.
void end(pid_t pid) { ::kill(pid, SIGTERM); }  // sends
