// A comment between the name and its parenthesis.
void end(pid_t pid) { kill /* now */ (pid, SIGTERM); }  // sends
