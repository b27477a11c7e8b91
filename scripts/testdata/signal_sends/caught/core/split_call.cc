// A call split across lines: the name is on the first.
void end(pid_t pid) {
  kill  // sends
      (pid, SIGTERM);
}
