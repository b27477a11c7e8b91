// A process group.
void end(pid_t group) { killpg(group, SIGTERM); }  // sends
